// The scenarios' bus for the Windows backend, run under Wine: the stand-in
// WINUSB.DLL and SETUPAPI.DLL (emu/win) in the system directory serve the
// devices of a folder (StandInBus.h). Plugging a device writes its
// description there as JSON and creates its node; the stand-in builds the
// device's model from that file. The harness reaches the live model, and the
// count of transfers under way, through the stand-in WINUSB.DLL's two test
// exports, which it holds loaded from a test's first device to its end, so
// that its devices live as long as the test. After every test nothing of the
// devices may be left open (the book of the program's handles that the
// stand-in SETUPAPI.DLL keeps, StandInHandles.h).

#include "BackendHarness.h"
#include "StandInChecks.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace backendtest
{
namespace
{

using WithModel = BOOL (WINAPI*) (const char*, void (*) (emu::DeviceModel&, void*), void*);
using TransfersUnderWay = BOOL (WINAPI*) (const char*, unsigned*, unsigned*);

template <typename Function>
Function lookUp (HMODULE module, const char* name)
{
    return reinterpret_cast<Function> (reinterpret_cast<void (*)()> (GetProcAddress (module, name)));
}

// The stand-in WINUSB.DLL, loaded as the backend loads it (from the system
// directory alone), and its test exports.
struct StandInWinUsb
{
    HMODULE module = nullptr;
    WithModel withModel = nullptr;
    TransfersUnderWay transfersUnderWay = nullptr;

    bool load()
    {
        if (module != nullptr)
            return true;
        module = LoadLibraryExA ("winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr)
            return false;
        withModel = lookUp<WithModel> (module, "VireoStandInWithModel");
        transfersUnderWay = lookUp<TransfersUnderWay> (module, "VireoStandInTransfersUnderWay");
        if (withModel != nullptr && transfersUnderWay != nullptr)
            return true;
        unload();
        return false;
    }

    // The library goes once the backend has let go of it too, and with it the
    // models of this test's devices.
    void unload()
    {
        if (module != nullptr)
            FreeLibrary (module);
        *this = {};
    }
};

StandInWinUsb winUsb;

// The devices' folder of this run, made here under a name no other run holds.
std::string folder()
{
    static const std::string path = StandIn::makeOwnFolder ("vireo-backend-scenarios-");
    return path;
}

void writeFile (const std::string& path, const std::string& text)
{
    std::ofstream (path, std::ios::binary) << text;
}

class WinDevice final : public PluggedDevice
{
public:
    explicit WinDevice (std::string n) : name (std::move (n)) {}

    void withModel (const std::function<void (emu::DeviceModel&)>& fn) override
    {
        ASSERT_TRUE (winUsb.load()) << "the stand-in WINUSB.DLL with its test exports";
        const auto call = [] (emu::DeviceModel& model, void* context) {
            (*static_cast<const std::function<void (emu::DeviceModel&)>*> (context)) (model);
        };
        ASSERT_TRUE (winUsb.withModel (name.c_str(), call, const_cast<std::function<void (emu::DeviceModel&)>*> (&fn)))
            << name << ": no such device";
    }

    // The node goes unless the program holds it open (Windows keeps an open
    // file); the marker unplugs the device either way.
    void unplug() override
    {
        writeFile (path (".unplugged"), "");
        DeleteFileA (path (".node").c_str());
    }

    // Its node is there and the device has not gone by a fault of its own.
    bool isPlugged() const override
    {
        if (GetFileAttributesA (path (".unplugged").c_str()) != INVALID_FILE_ATTRIBUTES
            || GetFileAttributesA (path (".node").c_str()) == INVALID_FILE_ATTRIBUTES)
            return false;
        bool present = false;
        const_cast<WinDevice*> (this)->withModel ([&present] (emu::DeviceModel& model) {
            present = ! model.isUnplugged();
        });
        return present;
    }

    size_t countTransfersUnderWay() const override { return counts().first; }
    std::optional<size_t> mostTransfersUnderWay() const override { return counts().second; }

    const std::string name;

private:
    std::string path (const char* extension) const { return folder() + "\\" + name + extension; }

    std::pair<size_t, size_t> counts() const
    {
        unsigned now = 0, most = 0;
        EXPECT_TRUE (winUsb.load() && winUsb.transfersUnderWay (name.c_str(), &now, &most)) << name;
        return { now, most };
    }
};

class WinBus final : public Bus
{
public:
    WinBus() { _putenv_s ("VIREO_STANDIN_DEVICES", folder().c_str()); }

    // The run's folder goes with whatever its devices left.
    ~WinBus()
    {
        removeFiles ("*");
        RemoveDirectoryA (folder().c_str());
    }

    std::shared_ptr<PluggedDevice> plug (const emu::DeviceDescription& description) override
    {
        // Names are never reused in a process: the stand-in keeps a device's
        // model under its name for as long as it stays loaded.
        char name[16];
        std::snprintf (name, sizeof (name), "d%04u", ++plugged);
        auto device = std::make_shared<WinDevice> (name);

        // The stand-in must serve exactly the device described.
        const auto json = emu::writeDeviceDescription (description);
        emu::DeviceDescription read;
        std::string error;
        EXPECT_TRUE (emu::parseDeviceDescription (json, read, error)) << error;
        EXPECT_TRUE (read == description) << "the description does not read back as written:\n" << json;
        writeFile (folder() + "\\" + device->name + ".json", json);
        writeFile (folder() + "\\" + device->name + ".node", "");
        EXPECT_TRUE (winUsb.load()) << "the stand-in WINUSB.DLL with its test exports";
        devices.push_back (device);
        return device;
    }

    void unplugAll() override
    {
        for (auto& device : devices)
            device->unplug();
    }

    bool readsWaitForTheDevice() const override { return true; }
    bool systemChoosesTheInterfaces() const override { return true; }

    // Every test ends with no device file, WinUSB handle, event or device
    // information list of the program left open. Then the devices' files go.
    void expectNothingLeftOpen() override
    {
        StandIn::expectNothingLeftOpen();
        winUsb.unload();
        for (const auto& device : devices)
            removeFiles (device->name + ".*");
        devices.clear();
    }

private:
    // The description, the node and what the stand-in wrote beside them.
    static void removeFiles (const std::string& pattern)
    {
        WIN32_FIND_DATAA found;
        const HANDLE search = FindFirstFileA ((folder() + "\\" + pattern).c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return;
        do
            DeleteFileA ((folder() + "\\" + found.cFileName).c_str());
        while (FindNextFileA (search, &found));
        FindClose (search);
    }

    unsigned plugged = 0;
    std::vector<std::shared_ptr<WinDevice>> devices;
};

} // namespace

Bus& bus()
{
    static WinBus instance;
    return instance;
}

} // namespace backendtest
