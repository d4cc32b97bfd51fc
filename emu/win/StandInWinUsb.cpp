// A stand-in WINUSB.DLL for the Windows tests: opens the emulated devices of
// the stand-in folder through the device model of emu/ and carries bulk
// transfers to it. Like WinUSB it takes only a device file opened through its
// device path with FILE_FLAG_OVERLAPPED (ERROR_INVALID_HANDLE otherwise); the
// stand-in SETUPAPI.DLL keeps the book of those files (StandInHandles.h) and
// is told of every WinUSB handle and of every event a transfer is given.
// Reads and writes given an OVERLAPPED really go pending
// (ERROR_IO_PENDING): each pipe queues them and its own thread carries them out
// in the order they were queued, each completing through the OVERLAPPED's event
// and WinUsb_GetOverlappedResult. A transfer that fails fails what is queued
// behind it and every later one on its pipe (the pipe halts, as after a stall
// or when the device went), and WinUsb_AbortPipe fails what is queued as
// aborted. Only what the program
// uses does something; the other functions of the table exist and fail with
// ERROR_NOT_SUPPORTED. Built with VIREO_STANDIN_WITHOUT_PARSE_DESCRIPTORS it
// lacks WinUsb_ParseDescriptors, as a WINUSB.DLL that is not the one expected.

#include "DeviceModel.h"
#include "StandInBus.h"
#include "StandInHandles.h"

#include <windows.h>
#include <winusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
// The interface's pipes, by index: the bulk IN pipe that carries the device's
// replies, the bulk OUT pipe, then (for a device with more endpoints) further
// bulk IN pipes 0x82, 0x83, ... that carry nothing.
constexpr UCHAR inPipe = 0x81;
constexpr UCHAR outPipe = 0x02;

UCHAR pipeAtIndex (unsigned index)
{
    return index == 0 ? inPipe : index == 1 ? outPipe : (UCHAR) (0x80 + index);
}

// One model per device and process, so that what a device holds survives
// closing and opening it again, and unplugging and plugging it in again, as on
// real hardware; its transcript goes on.
// Each plugging in counts, so that a handle opened before an unplug stays dead;
// so does each transfer the host tries while the device is gone.
struct PluggedModel
{
    std::shared_ptr<emu::DeviceModel> model;
    std::shared_ptr<std::atomic<unsigned>> pluggedIn = std::make_shared<std::atomic<unsigned>> (0);
    std::shared_ptr<std::atomic<unsigned>> refused = std::make_shared<std::atomic<unsigned>> (0);
};

std::mutex modelsMutex;
std::map<std::string, PluggedModel> models;

PluggedModel modelFor (const std::string& name)
{
    const std::lock_guard<std::mutex> lock (modelsMutex);
    auto& plugged = models[name];
    if (plugged.model == nullptr)
    {
        emu::DeviceDescription description;
        std::string error;
        if (! emu::loadDeviceDescription (StandIn::descriptionPath (name), description, error))
            return {};
        plugged.model = std::make_shared<emu::DeviceModel> (std::move (description));
    }
    else if (plugged.model->isUnplugged() && StandIn::isPlugged (name))
    {
        plugged.model->replug();
        ++*plugged.pluggedIn;
    }
    return plugged;
}

// An overlapped transfer queued on a pipe.
struct Queued
{
    UCHAR* buffer;
    ULONG length;
    LPOVERLAPPED overlapped;
};

struct PipeQueue
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Queued> waiting;
    bool halted = false;   // a transfer failed: what follows fails too
    bool stopping = false;
    std::thread worker;
};

struct Interface
{
    unsigned magic = 0x56555342;  // "VUSB"
    std::string name;
    HANDLE file = nullptr;        // the device file it was made from
    const StandIn::HandleBook* book = nullptr;
    std::shared_ptr<emu::DeviceModel> model;
    std::mutex transferMutex;     // one transfer reaches the model at a time
    std::atomic<bool> aborted { false };
    std::atomic<bool> gone { false };
    std::shared_ptr<std::atomic<unsigned>> pluggedIn;  // the device's count
    unsigned pluggedInAtOpen = 0;
    std::shared_ptr<std::atomic<unsigned>> refused;    // the device's count
    std::map<UCHAR, UCHAR> declaredLengths;  // string index -> bLength (NAME.strings)
    PipeQueue queues[2];                      // the IN pipe's, the OUT pipe's
    std::atomic<unsigned> underWay { 0 };     // overlapped transfers queued or running
    std::atomic<unsigned> mostUnderWay { 0 };
    bool recordingOut = false;                // NAME.record existed at the open

    // False once the device's node is gone. A handle to a device that went
    // stays dead when the device is plugged in again: only a new open reaches it.
    bool present()
    {
        if (! gone && ! StandIn::isPlugged (name))
            model->unplug();
        const bool was = gone;
        gone = gone || model->isUnplugged() || *pluggedIn != pluggedInAtOpen;
        if (gone && ! was && book != nullptr)
            book->deviceWent (file);
        return ! gone;
    }

    // What the device holds, written when its interface is freed.
    void dumpMemory()
    {
        const auto base = StandIn::devicesFolder() + "\\" + name;
        const auto& description = model->getDescription();
        for (size_t i = 0; i < description.ranges.size(); ++i)
        {
            const auto& memory = model->getRangeMemory (i);
            std::ofstream (base + ".range" + std::to_string (i) + ".bin", std::ios::binary)
                .write (reinterpret_cast<const char*> (memory.data()), (std::streamsize) memory.size());
        }
    }

    // The requests the device received, written after every transfer from the
    // host: one line each, "command status parameter...", the command and the
    // parameters as four hexadecimal digits, the status in decimal; then
    // "refused N", the transfers to the device that the host tried while the
    // device was gone, over all its handles.
    void dumpTranscript()
    {
        std::ofstream transcript (StandIn::devicesFolder() + "\\" + name + ".transcript");
        char word[8];
        for (const auto& entry : model->getTranscript())
        {
            std::snprintf (word, sizeof (word), "%04x", entry.command);
            transcript << word << ' ' << entry.status;
            for (const auto parameter : entry.params)
            {
                std::snprintf (word, sizeof (word), "%04x", parameter);
                transcript << ' ' << word;
            }
            transcript << '\n';
        }
        transcript << "refused " << *refused << '\n';
        std::ofstream (StandIn::devicesFolder() + "\\" + name + ".underway") << mostUnderWay << '\n';
    }

    // The OUT transfers that reached the device, one line each: 1 when the
    // device took it, 0 when it failed it, then its bytes in hexadecimal.
    void dumpOutTransfers()
    {
        if (! recordingOut)
            return;
        std::ofstream out (StandIn::devicesFolder() + "\\" + name + ".out");
        char byte[4];
        for (const auto& transfer : model->getOutTransfers())
        {
            out << (transfer.accepted ? 1 : 0) << ' ';
            for (const auto b : transfer.bytes)
            {
                std::snprintf (byte, sizeof (byte), "%02x", b);
                out << byte;
            }
            out << '\n';
        }
    }
};

Interface* asInterface (WINUSB_INTERFACE_HANDLE handle)
{
    auto* i = static_cast<Interface*> (handle);
    return i != nullptr && i->magic == 0x56555342 ? i : nullptr;
}

BOOL fail (DWORD error)
{
    SetLastError (error);
    return FALSE;
}

// One bulk transfer, run to its end: true with the count, or false.
bool runTransfer (Interface& i, bool in, UCHAR* buffer, ULONG length, ULONG& done)
{
    done = 0;
    if (! in)
    {
        std::unique_lock<std::mutex> lock (i.transferMutex);
        if (i.aborted || ! i.present())
        {
            ++*i.refused;
            i.dumpTranscript();
            return false;
        }
        const auto result = i.model->receiveOut (buffer, length);
        if (result == emu::DeviceModel::OutResult::Pending)
        {
            // The device stopped answering: the write stays outstanding until it
            // is aborted or the device goes.
            i.dumpTranscript();
            while (! i.aborted && i.present())
            {
                lock.unlock();
                Sleep (2);
                lock.lock();
            }
            return false;
        }
        const bool received = result == emu::DeviceModel::OutResult::Accepted;
        // What the device holds is written whenever the host tells it where the
        // update stands, so a test can read it while the program runs on.
        const auto& transcript = i.model->getTranscript();
        if (received && ! transcript.empty() && transcript.back().command == 0x1007)
            i.dumpMemory();
        i.dumpTranscript();
        if (! received)
            return false;
        done = length;
        return true;
    }

    // A device with nothing to send yet leaves the read outstanding; the writes
    // queued before it reach the device meanwhile.
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (i.transferMutex);
            if (i.aborted || ! i.present())
                return false;
            size_t received = 0;
            switch (i.model->sendIn (buffer, length, received))
            {
                case emu::DeviceModel::InResult::Data: done = (ULONG) received; return true;
                case emu::DeviceModel::InResult::Failed: return false;
                case emu::DeviceModel::InResult::Pending: break;
            }
        }
        Sleep (2);
    }
}

void complete (Interface& i, const Queued& queued, bool ok, ULONG done, DWORD error)
{
    queued.overlapped->InternalHigh = done;
    queued.overlapped->Internal = ok ? 0 : (ULONG_PTR) error;
    --i.underWay;
    SetEvent (queued.overlapped->hEvent);
}

// Fails every transfer still waiting on the pipe, in order, and halts the
// pipe: what is queued later fails too, without reaching the device.
void failQueued (Interface& i, PipeQueue& queue, DWORD error)
{
    std::deque<Queued> failed;
    {
        const std::lock_guard<std::mutex> lock (queue.mutex);
        queue.halted = true;
        failed.swap (queue.waiting);
    }
    for (const auto& queued : failed)
        complete (i, queued, false, 0, error);
}

// The pipe's thread: one transfer after another, in the order queued.
void runQueue (Interface& i, bool in)
{
    auto& queue = i.queues[in ? 0 : 1];
    for (;;)
    {
        Queued queued;
        {
            std::unique_lock<std::mutex> lock (queue.mutex);
            queue.wake.wait (lock, [&queue] { return queue.stopping || ! queue.waiting.empty(); });
            if (queue.waiting.empty())
                return;
            queued = queue.waiting.front();
            queue.waiting.pop_front();
        }
        ULONG done = 0;
        const bool ok = runTransfer (i, in, queued.buffer, queued.length, done);
        const DWORD error = i.aborted ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE;
        complete (i, queued, ok, done, error);
        if (! ok)
            failQueued (i, queue, error);
    }
}

BOOL transfer (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length, PULONG transferred,
               LPOVERLAPPED overlapped)
{
    auto* i = asInterface (handle);
    if (i == nullptr || (pipe != inPipe && pipe != outPipe))
        return fail (ERROR_INVALID_HANDLE);
    const bool in = pipe == inPipe;

    if (overlapped == nullptr)
    {
        ULONG done = 0;
        const bool ok = runTransfer (*i, in, buffer, length, done);
        if (transferred != nullptr)
            *transferred = done;
        return ok ? TRUE : fail (ERROR_GEN_FAILURE);
    }

    if (i->book != nullptr)
        i->book->transferEvent (overlapped->hEvent);
    // Pending until the pipe's thread has carried it out.
    ResetEvent (overlapped->hEvent);
    overlapped->Internal = (ULONG_PTR) STATUS_PENDING;
    overlapped->InternalHigh = 0;
    const unsigned now = ++i->underWay;
    for (unsigned most = i->mostUnderWay; now > most && ! i->mostUnderWay.compare_exchange_weak (most, now);)
    {
    }
    auto& queue = i->queues[in ? 0 : 1];
    bool halted = false;
    {
        const std::lock_guard<std::mutex> lock (queue.mutex);
        halted = queue.halted;
        if (! halted)
            queue.waiting.push_back ({ buffer, length, overlapped });
    }
    if (halted)
        complete (*i, { buffer, length, overlapped }, false, 0, i->aborted ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE);
    else
        queue.wake.notify_one();
    return fail (ERROR_IO_PENDING);
}

// A device that miscounts its strings: NAME.strings, when it exists, holds
// lines "index bLength"; the string descriptor of that index then declares
// that bLength while its whole text still follows.
std::map<UCHAR, UCHAR> readDeclaredLengths (const std::string& name)
{
    std::map<UCHAR, UCHAR> lengths;
    std::ifstream in (StandIn::devicesFolder() + "\\" + name + ".strings");
    unsigned index = 0, length = 0;
    while (in >> index >> length)
        if (index < 256 && length < 256)
            lengths[(UCHAR) index] = (UCHAR) length;
    return lengths;
}

void putString (UCHAR* buffer, ULONG length, const std::string& text, int declaredLength, ULONG& written)
{
    UCHAR descriptor[255] = {};
    const size_t characters = std::min<size_t> (text.size(), 126);
    const auto whole = (UCHAR) (2 + 2 * characters);
    descriptor[0] = declaredLength >= 0 ? (UCHAR) declaredLength : whole;
    descriptor[1] = 3;
    for (size_t c = 0; c < characters; ++c)
        descriptor[2 + 2 * c] = (UCHAR) text[c];
    written = std::min<ULONG> (length, whole);
    std::memcpy (buffer, descriptor, written);
}
} // namespace

extern "C" {

__declspec (dllexport) BOOL WINAPI WinUsb_Initialize (HANDLE file, PWINUSB_INTERFACE_HANDLE handle)
{
    // WinUSB takes only a device file opened for overlapped I/O.
    const auto* book = StandIn::handleBook();
    char device[MAX_PATH] = {};
    bool overlapped = false;
    if (handle == nullptr || book == nullptr || ! book->deviceOfFile (file, device, sizeof (device), overlapped)
        || ! overlapped)
        return fail (ERROR_INVALID_HANDLE);
    const std::string name = device;
    auto plugged = modelFor (name);
    if (plugged.model == nullptr || ! StandIn::isPlugged (name))
        return fail (ERROR_DEVICE_NOT_CONNECTED);
    auto* i = new Interface;
    i->name = name;
    i->file = file;
    i->book = book;
    i->model = std::move (plugged.model);
    i->pluggedIn = std::move (plugged.pluggedIn);
    i->pluggedInAtOpen = *i->pluggedIn;
    i->refused = std::move (plugged.refused);
    i->declaredLengths = readDeclaredLengths (name);
    i->recordingOut = GetFileAttributesA ((StandIn::devicesFolder() + "\\" + name + ".record").c_str())
                      != INVALID_FILE_ATTRIBUTES;
    if (i->recordingOut)
        i->model->recordOutTransfers (true);
    i->queues[0].worker = std::thread (runQueue, std::ref (*i), true);
    i->queues[1].worker = std::thread (runQueue, std::ref (*i), false);
    book->winUsbHandle (1);
    *handle = i;
    return TRUE;
}

__declspec (dllexport) BOOL WINAPI WinUsb_Free (WINUSB_INTERFACE_HANDLE handle)
{
    auto* i = asInterface (handle);
    if (i == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    i->aborted = true;
    // What is queued fails; the transfer a pipe's thread carries out ends
    // before the interface goes.
    for (auto& queue : i->queues)
    {
        failQueued (*i, queue, ERROR_OPERATION_ABORTED);
        {
            const std::lock_guard<std::mutex> lock (queue.mutex);
            queue.stopping = true;
        }
        queue.wake.notify_one();
        queue.worker.join();
    }
    {
        const std::lock_guard<std::mutex> lock (i->transferMutex);
        i->dumpMemory();
        i->dumpTranscript();
        i->dumpOutTransfers();
        i->magic = 0;
    }
    if (i->book != nullptr)
        i->book->winUsbHandle (-1);
    delete i;
    return TRUE;
}

__declspec (dllexport) BOOL WINAPI WinUsb_GetDescriptor (WINUSB_INTERFACE_HANDLE handle, UCHAR type, UCHAR index,
                                                         USHORT, PUCHAR buffer, ULONG length, PULONG transferred)
{
    auto* i = asInterface (handle);
    if (i == nullptr || buffer == nullptr || transferred == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    if (! i->present())
        return fail (ERROR_DEVICE_NOT_CONNECTED);
    const auto& id = i->model->getDescription().usb;
    *transferred = 0;
    if (type == 1 && index == 0)
    {
        const UCHAR d[18] = { 18, 1, 0x00, 0x02, 0, 0, 0, 64,
                              (UCHAR) id.vendorID, (UCHAR) (id.vendorID >> 8),
                              (UCHAR) id.productID, (UCHAR) (id.productID >> 8),
                              (UCHAR) id.releaseNumber, (UCHAR) (id.releaseNumber >> 8),
                              (UCHAR) (id.manufacturer.empty() ? 0 : 1), (UCHAR) (id.product.empty() ? 0 : 2),
                              (UCHAR) (id.serial.empty() ? 0 : 3), 1 };
        *transferred = std::min<ULONG> (length, 18);
        std::memcpy (buffer, d, *transferred);
        return TRUE;
    }
    if (type == 3)
    {
        const std::string* texts[] = { nullptr, &id.manufacturer, &id.product, &id.serial, &id.interfaceName };
        if (index >= 1 && index <= 4 && ! texts[index]->empty())
        {
            const auto declared = i->declaredLengths.find (index);
            putString (buffer, length, *texts[index],
                       declared != i->declaredLengths.end() ? declared->second : -1, *transferred);
            return TRUE;
        }
    }
    return fail (ERROR_GEN_FAILURE);
}

__declspec (dllexport) BOOL WINAPI WinUsb_QueryInterfaceSettings (WINUSB_INTERFACE_HANDLE handle, UCHAR setting,
                                                                  PUSB_INTERFACE_DESCRIPTOR descriptor)
{
    auto* i = asInterface (handle);
    if (i == nullptr || descriptor == nullptr || setting != 0)
        return fail (ERROR_NO_MORE_ITEMS);
    const auto& id = i->model->getDescription().usb;
    std::memset (descriptor, 0, sizeof (*descriptor));
    descriptor->bLength = 9;
    descriptor->bDescriptorType = 4;
    descriptor->bNumEndpoints = (UCHAR) id.endpointCount;
    descriptor->bInterfaceClass = id.interfaceClass;
    descriptor->bInterfaceSubClass = id.interfaceSubClass;
    descriptor->bInterfaceProtocol = id.interfaceProtocol;
    descriptor->iInterface = id.interfaceName.empty() ? 0 : 4;
    return TRUE;
}

__declspec (dllexport) BOOL WINAPI WinUsb_QueryPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR setting, UCHAR index,
                                                     PWINUSB_PIPE_INFORMATION pipe)
{
    auto* i = asInterface (handle);
    if (i == nullptr || pipe == nullptr || setting != 0 || index >= i->model->getDescription().usb.endpointCount)
        return fail (ERROR_NO_MORE_ITEMS);
    pipe->PipeType = UsbdPipeTypeBulk;
    pipe->PipeId = pipeAtIndex (index);
    pipe->MaximumPacketSize = 512;
    pipe->Interval = 0;
    return TRUE;
}

__declspec (dllexport) BOOL WINAPI WinUsb_ReadPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer,
                                                    ULONG length, PULONG transferred, LPOVERLAPPED overlapped)
{
    return pipe == inPipe ? transfer (handle, pipe, buffer, length, transferred, overlapped) : fail (ERROR_INVALID_PARAMETER);
}

__declspec (dllexport) BOOL WINAPI WinUsb_WritePipe (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer,
                                                     ULONG length, PULONG transferred, LPOVERLAPPED overlapped)
{
    return pipe == outPipe ? transfer (handle, pipe, buffer, length, transferred, overlapped) : fail (ERROR_INVALID_PARAMETER);
}

__declspec (dllexport) BOOL WINAPI WinUsb_GetOverlappedResult (WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED overlapped,
                                                               LPDWORD transferred, BOOL wait)
{
    if (asInterface (handle) == nullptr || overlapped == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    if (WaitForSingleObject (overlapped->hEvent, wait ? INFINITE : 0) != WAIT_OBJECT_0)
        return fail (ERROR_IO_INCOMPLETE);
    if (transferred != nullptr)
        *transferred = (DWORD) overlapped->InternalHigh;
    return overlapped->Internal == 0 ? TRUE : fail ((DWORD) overlapped->Internal);
}

__declspec (dllexport) BOOL WINAPI WinUsb_AbortPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe)
{
    auto* i = asInterface (handle);
    if (i == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    // The interface stays aborted: the program only aborts a device it gives up.
    i->aborted = true;
    if (pipe == inPipe || pipe == outPipe)
        failQueued (*i, i->queues[pipe == inPipe ? 0 : 1], ERROR_OPERATION_ABORTED);
    return TRUE;
}

__declspec (dllexport) BOOL WINAPI WinUsb_FlushPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR)
{
    return asInterface (handle) != nullptr ? TRUE : fail (ERROR_INVALID_HANDLE);
}

// The rest of the table: present, never used by the program.
__declspec (dllexport) BOOL WINAPI WinUsb_GetAssociatedInterface (WINUSB_INTERFACE_HANDLE, UCHAR, PWINUSB_INTERFACE_HANDLE) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_QueryDeviceInformation (WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_SetCurrentAlternateSetting (WINUSB_INTERFACE_HANDLE, UCHAR) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_GetCurrentAlternateSetting (WINUSB_INTERFACE_HANDLE, PUCHAR) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_SetPipePolicy (WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_GetPipePolicy (WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, PULONG, PVOID) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_ControlTransfer (WINUSB_INTERFACE_HANDLE, WINUSB_SETUP_PACKET, PUCHAR, ULONG, PULONG, LPOVERLAPPED) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_ResetPipe (WINUSB_INTERFACE_HANDLE, UCHAR) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_SetPowerPolicy (WINUSB_INTERFACE_HANDLE, ULONG, ULONG, PVOID) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_GetPowerPolicy (WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) PUSB_INTERFACE_DESCRIPTOR WINAPI WinUsb_ParseConfigurationDescriptor (PUSB_CONFIGURATION_DESCRIPTOR, PVOID, LONG, LONG, LONG, LONG, LONG) { SetLastError (ERROR_NOT_SUPPORTED); return nullptr; }
#ifndef VIREO_STANDIN_WITHOUT_PARSE_DESCRIPTORS
__declspec (dllexport) PUSB_COMMON_DESCRIPTOR WINAPI WinUsb_ParseDescriptors (PVOID, ULONG, PVOID, LONG) { SetLastError (ERROR_NOT_SUPPORTED); return nullptr; }
#endif

} // extern "C"
