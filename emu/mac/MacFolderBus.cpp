// The emulated macOS bus of a separately started program: linked into a test
// build of a tool (never into anything shipped), it plugs the devices of the
// folder named by VIREO_MAC_STANDIN_DEVICES into the process's emulated IOKit
// as the process starts, so that a test can run the real tool against them.
//
// The folder, as the Windows stand-ins keep theirs (emu/win/StandInBus.h):
//  - NAME.json, a device description: plugged in at the start, in the order
//    of the names, each into the next root port (location IDs 0x14100000,
//    0x14200000, ...); one that appears later is plugged in then, into the
//    next free port;
//  - NAME.unplugged: the device is unplugged as soon as this file appears,
//    and plugged in again into the same port once it is gone (its memory
//    kept, as a device's flash keeps it);
//  - NAME.transcript and NAME.rangeN.bin, written when the program ends: the
//    requests the device received, one line each as vireo-devemu lists them
//    ("1007 0004 FFFF 0000 ... status 1"), and what each range holds.
// A description that cannot be read stops the program with a message: the
// test is wrong.

#include "MacUsbBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

bool exists (const std::string& path)
{
    struct stat info = {};
    return ::stat (path.c_str(), &info) == 0;
}

std::vector<std::string> descriptionNames (const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* directory = ::opendir (folder.c_str()))
    {
        const std::string extension = ".json";
        while (const dirent* entry = ::readdir (directory))
        {
            const std::string file = entry->d_name;
            if (file.size() > extension.size()
                && file.compare (file.size() - extension.size(), extension.size(), extension) == 0)
                names.push_back (file.substr (0, file.size() - extension.size()));
        }
        ::closedir (directory);
    }
    std::sort (names.begin(), names.end());
    return names;
}

class FolderBus
{
public:
    FolderBus()
    {
        const char* named = std::getenv ("VIREO_MAC_STANDIN_DEVICES");
        if (named == nullptr || *named == 0)
            return;
        folder = named;
        plugNewDevices();
        watcher = std::thread ([this] { watchPlugs(); });
    }

    ~FolderBus()
    {
        if (watcher.joinable())
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                quitting = true;
            }
            woken.notify_all();
            watcher.join();
        }
        for (const auto& device : devices)
            writeResults (device);
    }

private:
    struct Device
    {
        std::string name;
        std::shared_ptr<emu::DeviceModel> model;
        emu::mac::DeviceOptions options; // where it sits
        std::shared_ptr<emu::mac::PluggedDevice> plugged;
        bool unpluggedByFile = false; // NAME.unplugged took it out (a device that went by a fault stays out)
    };

    std::string path (const std::string& name, const std::string& extension) const
    {
        return folder + "/" + name + extension;
    }

    // The descriptions not plugged in yet, each into the next root port.
    void plugNewDevices()
    {
        for (const auto& name : descriptionNames (folder))
        {
            if (std::any_of (devices.begin(), devices.end(), [&] (const Device& d) { return d.name == name; }))
                continue;
            emu::DeviceDescription description;
            std::string error;
            if (! emu::loadDeviceDescription (path (name, ".json"), description, error))
            {
                std::fprintf (stderr, "emulated macOS bus: %s: %s\n", path (name, ".json").c_str(), error.c_str());
                std::exit (70);
            }
            Device device { name, std::make_shared<emu::DeviceModel> (std::move (description)), {}, nullptr, false };
            device.options.locationID = 0x14000000u | ((uint32_t) (devices.size() + 1) << 20);
            device.plugged = emu::mac::Bus::plug (device.model, device.options);
            devices.push_back (std::move (device));
        }
    }

    // A test that plugs or unplugs a device makes or removes a file; the bus
    // looks for them every few milliseconds, as a hub reports a port's change.
    void watchPlugs()
    {
        std::unique_lock<std::mutex> lock (mutex);
        while (! quitting)
        {
            plugNewDevices();
            for (auto& device : devices)
            {
                const bool unplugged = exists (path (device.name, ".unplugged"));
                if (! device.unpluggedByFile && unplugged)
                {
                    device.plugged->unplug();
                    device.unpluggedByFile = true;
                }
                else if (device.unpluggedByFile && ! unplugged)
                {
                    device.unpluggedByFile = false;
                    {
                        const std::lock_guard<std::mutex> modelLock (device.model->getLock());
                        device.model->replug();
                    }
                    device.plugged = emu::mac::Bus::plug (device.model, device.options);
                }
            }
            woken.wait_for (lock, std::chrono::milliseconds (5));
        }
    }

    void writeResults (const Device& device) const
    {
        device.plugged->withModel ([&] (emu::DeviceModel& model) {
            std::ofstream transcript (path (device.name, ".transcript"));
            for (const auto& entry : model.getTranscript())
                transcript << emu::transcriptLine (entry) << '\n';
            for (size_t i = 0; i < model.getDescription().ranges.size(); ++i)
            {
                const auto& memory = model.getRangeMemory (i);
                std::ofstream (path (device.name, ".range" + std::to_string (i) + ".bin"), std::ios::binary)
                    .write (reinterpret_cast<const char*> (memory.data()), (std::streamsize) memory.size());
            }
        });
    }

    std::string folder;
    std::vector<Device> devices;
    std::mutex mutex;
    std::condition_variable woken;
    bool quitting = false;
    std::thread watcher;
};

// Made before main() runs, after the emulated bus it plugs into (whose
// registry its first plug makes), so that it is undone before that bus.
FolderBus folderBus;

} // namespace
