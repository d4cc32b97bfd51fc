// A stand-in WINUSB.DLL for the Windows tests: opens the emulated devices of
// the stand-in folder through the device model of emu/ and carries bulk
// transfers to it, as strictly as WinUSB does:
// - Only a device file opened through its device path with
//   FILE_FLAG_OVERLAPPED is taken (ERROR_INVALID_HANDLE otherwise); the
//   stand-in SETUPAPI.DLL keeps the book of those files (StandInHandles.h),
//   and is told of every WinUSB handle and of every event a transfer is given.
// - Reads and writes given an OVERLAPPED go pending (ERROR_IO_PENDING): each
//   pipe queues them and its own thread carries them out in the order queued,
//   each completing through the OVERLAPPED's event and
//   WinUsb_GetOverlappedResult. Those NAME.immediate selects complete or fail
//   within the call instead, when they can.
// - A device that went fails what is under way and queued on its pipes, and
//   every later transfer. A stall (NAME.stall) halts its pipe: what is queued
//   behind it, and what is queued later, stays pending until
//   WinUsb_AbortPipe or WinUsb_ResetPipe.
// - WinUsb_AbortPipe cancels what is pending on that one pipe, and returns once
//   it has ended; transfers queued afterwards run normally. WinUsb_ResetPipe
//   does the same and clears a stall.
// Only what the program uses does something; the other functions of the table
// exist and fail with ERROR_NOT_SUPPORTED. Built with
// VIREO_STANDIN_WITHOUT_PARSE_DESCRIPTORS it lacks WinUsb_ParseDescriptors, as
// a WINUSB.DLL that is not the one expected.
//
// Files of the stand-in folder that a test writes before the device is opened
// (besides those StandInBus.h names):
//   NAME.stall      lines "out N" or "in N": the N-th transfer on that pipe
//                   since the open is answered with a stall (ERROR_GEN_FAILURE;
//                   an OUT transfer's bytes never reach the device)
//   NAME.immediate  N: every N-th transfer on each pipe since the open is
//                   tried within the call when nothing waits or runs ahead of
//                   it on its pipe: it returns TRUE completed, or FALSE with
//                   its error, when the device answers at once
//   NAME.hold       a command number (hexadecimal): the completion of the first
//                   request of that command, once the device has taken it,
//                   waits until the test deletes NAME.hold; NAME.held exists
//                   meanwhile
// and the stand-in writes, with NAME.out, NAME.calls: one line per call the
// program made on the pipes, in order ("WritePipe 02 pending", "ReadPipe 81
// at-once", "WritePipe 02 failed-at-once", "AbortPipe 81", "ResetPipe 02").

#include "DeviceModel.h"
#include "StandInBus.h"
#include "StandInHandles.h"

#include <windows.h>
#include <winusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// How a transfer ended.
enum class Outcome
{
    Done,
    Failed,   // the device is gone, or failed the transfer and went
    Stalled,  // the endpoint answered with a stall: the pipe halts
    Aborted,  // cut by WinUsb_AbortPipe, WinUsb_ResetPipe or WinUsb_Free
    Pending   // tried within the call, the device cannot answer yet
};

DWORD errorOf (Outcome outcome)
{
    return outcome == Outcome::Aborted ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE;
}

// An overlapped transfer queued on a pipe.
struct Queued
{
    UCHAR* buffer;
    ULONG length;
    LPOVERLAPPED overlapped;
    unsigned number;  // of the pipe's transfers since the open, from 1
    bool held;        // its completion waits for NAME.hold to go
};

// A pipe carries its transfers in order, one at a time, on its own thread.
struct PipeQueue
{
    std::mutex mutex;
    std::condition_variable wake;   // the pipe's thread has something to do
    std::condition_variable ended;  // the transfer under way ended
    std::deque<Queued> waiting;
    bool running = false;           // a transfer is under way at the device
    unsigned runningGeneration = 0;
    // AbortPipe, ResetPipe and WinUsb_Free cut what began before they were called.
    std::atomic<unsigned> generation { 0 };
    bool halted = false;            // stalled: what waits stays pending until AbortPipe or ResetPipe
    bool gone = false;              // the device went: what waits and what comes later fails
    bool stopping = false;
    unsigned transfers = 0;         // asked of this pipe since the open
    unsigned stallAt = 0;           // NAME.stall: the transfer of this number stalls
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
    std::atomic<bool> freeing { false };
    std::atomic<bool> gone { false };
    std::shared_ptr<std::atomic<unsigned>> pluggedIn;  // the device's count
    unsigned pluggedInAtOpen = 0;
    std::shared_ptr<std::atomic<unsigned>> refused;    // the device's count
    std::map<UCHAR, UCHAR> declaredLengths;  // string index -> bLength (NAME.strings)
    PipeQueue queues[2];                      // the IN pipe's, the OUT pipe's
    std::atomic<unsigned> underWay { 0 };     // overlapped transfers queued or running
    std::atomic<unsigned> mostUnderWay { 0 };
    bool recordingOut = false;                // NAME.record existed at the open
    unsigned immediateEvery = 0;              // NAME.immediate
    int holdCommand = -1;                     // NAME.hold
    std::atomic<bool> holdTaken { false };
    std::mutex callsMutex;
    std::vector<std::string> calls;           // NAME.calls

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

    bool stillPresent()
    {
        const std::lock_guard<std::mutex> lock (transferMutex);
        return present();
    }

    std::string path (const char* extension) const { return StandIn::devicesFolder() + "\\" + name + extension; }

    // One line of NAME.calls: what the program asked of the pipes, in order.
    void note (const char* call, UCHAR pipe, const char* how = nullptr)
    {
        char line[64];
        std::snprintf (line, sizeof (line), "%s %02x%s%s", call, pipe, how != nullptr ? " " : "", how != nullptr ? how : "");
        const std::lock_guard<std::mutex> lock (callsMutex);
        calls.push_back (line);
    }

    // What the device holds, written when its interface is freed.
    void dumpMemory()
    {
        const auto& description = model->getDescription();
        for (size_t i = 0; i < description.ranges.size(); ++i)
        {
            const auto& memory = model->getRangeMemory (i);
            std::ofstream (path (".range") + std::to_string (i) + ".bin", std::ios::binary)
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
        std::ofstream transcript (path (".transcript"));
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
        std::ofstream (path (".underway")) << mostUnderWay << '\n';
    }

    // The OUT transfers that reached the device, one line each: 1 when the
    // device took it, 0 when it failed it, then its bytes in hexadecimal; and
    // what the program asked of the pipes.
    void dumpOutTransfers()
    {
        if (! recordingOut)
            return;
        std::ofstream out (path (".out"));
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
        std::ofstream log (path (".calls"));
        const std::lock_guard<std::mutex> lock (callsMutex);
        for (const auto& call : calls)
            log << call << '\n';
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

// One bulk transfer at the device. Waits while the device has no answer yet,
// unless it is tried within the call (mayWait false: Pending then).
Outcome runTransfer (Interface& i, PipeQueue& queue, bool in, unsigned number, unsigned generation, UCHAR* buffer,
                     ULONG length, bool mayWait, ULONG& done)
{
    done = 0;
    const auto cut = [&] { return i.freeing || queue.generation != generation; };
    if (! in)
    {
        std::unique_lock<std::mutex> lock (i.transferMutex);
        if (cut())
            return Outcome::Aborted;
        if (! i.present())
        {
            ++*i.refused;
            i.dumpTranscript();
            return Outcome::Failed;
        }
        // The endpoint refuses the data with a stall: the device never takes it.
        if (number == queue.stallAt)
            return Outcome::Stalled;
        const auto result = i.model->receiveOut (buffer, length);
        if (result == emu::DeviceModel::OutResult::Pending)
        {
            // The device stopped answering: the write stays outstanding until it
            // is cut or the device goes. A device that stopped takes nothing
            // more, so trying the write again later changes nothing.
            i.dumpTranscript();
            if (! mayWait)
                return Outcome::Pending;
            while (! cut() && i.present())
            {
                lock.unlock();
                Sleep (2);
                lock.lock();
            }
            return cut() ? Outcome::Aborted : Outcome::Failed;
        }
        const bool received = result == emu::DeviceModel::OutResult::Accepted;
        // What the device holds is written whenever the host tells it where the
        // update stands, so a test can read it while the program runs on.
        const auto& transcript = i.model->getTranscript();
        if (received && ! transcript.empty() && transcript.back().command == 0x1007)
            i.dumpMemory();
        i.dumpTranscript();
        if (! received)
            return Outcome::Failed;
        done = length;
        return Outcome::Done;
    }

    // A device with nothing to send yet leaves the read outstanding; the writes
    // queued before it reach the device meanwhile.
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (i.transferMutex);
            if (cut())
                return Outcome::Aborted;
            if (! i.present())
                return Outcome::Failed;
            if (number == queue.stallAt)
                return Outcome::Stalled;
            size_t received = 0;
            switch (i.model->sendIn (buffer, length, received))
            {
                case emu::DeviceModel::InResult::Data: done = (ULONG) received; return Outcome::Done;
                case emu::DeviceModel::InResult::Failed: return Outcome::Failed;
                case emu::DeviceModel::InResult::Pending: break;
            }
        }
        if (! mayWait)
            return Outcome::Pending;
        Sleep (2);
    }
}

void complete (Interface& i, const Queued& queued, Outcome outcome, ULONG done)
{
    queued.overlapped->InternalHigh = done;
    queued.overlapped->Internal = outcome == Outcome::Done ? 0 : (ULONG_PTR) errorOf (outcome);
    --i.underWay;
    SetEvent (queued.overlapped->hEvent);
}

// The request held by NAME.hold has reached the device; its completion waits
// until the test deletes NAME.hold (NAME.held says it waits), a minute at most.
void hold (Interface& i)
{
    const auto holdFile = i.path (".hold");
    const auto heldFile = i.path (".held");
    std::ofstream (heldFile) << "held\n";
    for (int waited = 0; waited < 30000 && GetFileAttributesA (holdFile.c_str()) != INVALID_FILE_ATTRIBUTES; ++waited)
        Sleep (2);
    DeleteFileA (heldFile.c_str());
}

// The transfer under way on the pipe ended: a stall halts the pipe, a device
// that went fails what waits; then the transfer completes, and what failed with it.
void finish (Interface& i, PipeQueue& queue, const Queued& queued, Outcome outcome, ULONG done)
{
    std::deque<Queued> failed;
    {
        const std::lock_guard<std::mutex> lock (queue.mutex);
        queue.running = false;
        if (outcome == Outcome::Stalled)
            queue.halted = true;
        if (outcome == Outcome::Failed)
        {
            queue.gone = true;
            failed.swap (queue.waiting);
        }
    }
    queue.ended.notify_all();
    if (queued.held && outcome == Outcome::Done)
        hold (i);
    complete (i, queued, outcome, done);
    for (const auto& behind : failed)
        complete (i, behind, Outcome::Failed, 0);
}

// The pipe's thread: one transfer after another, in the order queued. A halted
// pipe keeps what waits on it until it is aborted or reset, or the device goes.
void runQueue (Interface& i, bool in)
{
    auto& queue = i.queues[in ? 0 : 1];
    std::unique_lock<std::mutex> lock (queue.mutex);
    for (;;)
    {
        if (queue.stopping)
            return;
        if (queue.waiting.empty())
        {
            queue.wake.wait (lock);
            continue;
        }
        if (queue.halted)
        {
            lock.unlock();
            const bool here = i.stillPresent();
            lock.lock();
            if (! here && queue.halted)
            {
                queue.halted = false;
                queue.gone = true;
                std::deque<Queued> failed;
                failed.swap (queue.waiting);
                lock.unlock();
                for (const auto& behind : failed)
                    complete (i, behind, Outcome::Failed, 0);
                lock.lock();
                continue;
            }
            queue.wake.wait_for (lock, std::chrono::milliseconds (5));
            continue;
        }

        const Queued queued = queue.waiting.front();
        queue.waiting.pop_front();
        queue.running = true;
        const unsigned generation = queue.runningGeneration = queue.generation;
        lock.unlock();
        ULONG done = 0;
        const auto outcome = runTransfer (i, queue, in, queued.number, generation, queued.buffer, queued.length, true, done);
        finish (i, queue, queued, outcome, done);
        lock.lock();
    }
}

// What AbortPipe, ResetPipe and WinUsb_Free do to a pipe: what waits on it
// fails as aborted and what is under way at the device is cut; returns once
// that has ended, as the real calls do. ResetPipe also clears a stall.
void cutPipe (Interface& i, PipeQueue& queue, bool clearStall)
{
    std::deque<Queued> aborted;
    {
        std::unique_lock<std::mutex> lock (queue.mutex);
        ++queue.generation;
        aborted.swap (queue.waiting);
        if (clearStall)
            queue.halted = false;
        queue.ended.wait (lock, [&queue] { return ! queue.running || queue.runningGeneration == queue.generation; });
    }
    queue.wake.notify_all();
    for (const auto& queued : aborted)
        complete (i, queued, Outcome::Aborted, 0);
}

// A request frame of the command NAME.hold names, the first one only.
bool isHeldRequest (Interface& i, bool in, const UCHAR* buffer, ULONG length)
{
    if (in || i.holdCommand < 0 || buffer == nullptr || length < 16 || std::memcmp (buffer, "BUbu", 4) != 0
        || (buffer[8] | (buffer[9] << 8)) != i.holdCommand)
        return false;
    return ! i.holdTaken.exchange (true);
}

// A transfer goes pending, to be carried out on its pipe's thread in turn. One
// that NAME.immediate selects is tried within the call when nothing waits or
// runs ahead of it on its pipe: it then completes or fails at once when the
// device answers at once (its OVERLAPPED filled in and, when it completed,
// its event set, as Windows does), and goes pending otherwise.
BOOL transfer (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer, ULONG length, PULONG transferred,
               LPOVERLAPPED overlapped)
{
    auto* i = asInterface (handle);
    if (i == nullptr || (pipe != inPipe && pipe != outPipe))
        return fail (ERROR_INVALID_HANDLE);
    const bool in = pipe == inPipe;
    auto& queue = i->queues[in ? 0 : 1];
    const char* call = in ? "ReadPipe" : "WritePipe";

    if (overlapped == nullptr)
    {
        unsigned number = 0;
        {
            const std::lock_guard<std::mutex> lock (queue.mutex);
            number = ++queue.transfers;
        }
        i->note (call, pipe, "waited");
        ULONG done = 0;
        const auto outcome = runTransfer (*i, queue, in, number, queue.generation, buffer, length, true, done);
        if (transferred != nullptr)
            *transferred = done;
        return outcome == Outcome::Done ? TRUE : fail (errorOf (outcome));
    }

    if (i->book != nullptr)
        i->book->transferEvent (overlapped->hEvent);
    ResetEvent (overlapped->hEvent);
    overlapped->Internal = (ULONG_PTR) STATUS_PENDING;
    overlapped->InternalHigh = 0;
    const unsigned now = ++i->underWay;
    for (unsigned most = i->mostUnderWay; now > most && ! i->mostUnderWay.compare_exchange_weak (most, now);)
    {
    }
    Queued queued { buffer, length, overlapped, 0, isHeldRequest (*i, in, buffer, length) };
    bool atOnce = false;
    bool gone = false;
    bool tryNow = false;
    unsigned generation = 0;
    {
        const std::lock_guard<std::mutex> lock (queue.mutex);
        queued.number = ++queue.transfers;
        atOnce = i->immediateEvery != 0 && queued.number % i->immediateEvery == 0 && ! queued.held;
        gone = queue.gone;
        tryNow = ! gone && atOnce && ! queue.halted && ! queue.running && queue.waiting.empty();
        if (tryNow)
        {
            queue.running = true;
            generation = queue.runningGeneration = queue.generation;
        }
        else if (! gone)
        {
            queue.waiting.push_back (queued);
        }
    }

    if (gone)
    {
        if (atOnce)
        {
            i->note (call, pipe, "failed-at-once");
            --i->underWay;
            overlapped->Internal = (ULONG_PTR) ERROR_GEN_FAILURE;
            return fail (ERROR_GEN_FAILURE);
        }
        i->note (call, pipe, "pending");
        complete (*i, queued, Outcome::Failed, 0);
        return fail (ERROR_IO_PENDING);
    }
    if (! tryNow)
    {
        i->note (call, pipe, "pending");
        queue.wake.notify_all();
        return fail (ERROR_IO_PENDING);
    }

    ULONG done = 0;
    const auto outcome = runTransfer (*i, queue, in, queued.number, generation, buffer, length, false, done);
    if (outcome == Outcome::Pending)
    {
        {
            const std::lock_guard<std::mutex> lock (queue.mutex);
            queue.running = false;
            queue.waiting.push_front (queued);
        }
        queue.ended.notify_all();
        queue.wake.notify_all();
        i->note (call, pipe, "pending");
        return fail (ERROR_IO_PENDING);
    }
    if (outcome == Outcome::Done)
    {
        {
            const std::lock_guard<std::mutex> lock (queue.mutex);
            queue.running = false;
        }
        queue.ended.notify_all();
        queue.wake.notify_all();
        i->note (call, pipe, "at-once");
        complete (*i, queued, outcome, done);
        if (transferred != nullptr)
            *transferred = done;
        // The last error is left undefined by a call that succeeds; one that
        // still said ERROR_IO_PENDING from an earlier call would hide a caller
        // that reads it without looking at the result.
        SetLastError (ERROR_SUCCESS);
        return TRUE;
    }

    // Failed at once: no completion is signalled; a stall halts the pipe, a
    // device that went fails what was queued behind meanwhile.
    std::deque<Queued> failed;
    {
        const std::lock_guard<std::mutex> lock (queue.mutex);
        queue.running = false;
        if (outcome == Outcome::Stalled)
            queue.halted = true;
        if (outcome == Outcome::Failed)
        {
            queue.gone = true;
            failed.swap (queue.waiting);
        }
    }
    queue.ended.notify_all();
    queue.wake.notify_all();
    i->note (call, pipe, "failed-at-once");
    --i->underWay;
    overlapped->Internal = (ULONG_PTR) errorOf (outcome);
    for (const auto& behind : failed)
        complete (*i, behind, Outcome::Failed, 0);
    return fail (errorOf (outcome));
}

// The small files of the stand-in folder that change how the pipes behave.
unsigned readNumber (const std::string& path)
{
    std::ifstream in (path);
    unsigned number = 0;
    return in >> number ? number : 0;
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
    i->recordingOut = GetFileAttributesA (i->path (".record").c_str()) != INVALID_FILE_ATTRIBUTES;
    if (i->recordingOut)
        i->model->recordOutTransfers (true);
    i->immediateEvery = readNumber (i->path (".immediate"));
    {
        std::ifstream stall (i->path (".stall"));
        std::string direction;
        unsigned number = 0;
        while (stall >> direction >> number)
            i->queues[direction == "in" ? 0 : 1].stallAt = number;
    }
    {
        std::ifstream held (i->path (".hold"));
        unsigned command = 0;
        if (held >> std::hex >> command)
            i->holdCommand = (int) command;
    }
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
    // What is queued fails as aborted; the transfer a pipe's thread carries out
    // ends before the interface goes.
    i->freeing = true;
    for (auto& queue : i->queues)
    {
        cutPipe (*i, queue, false);
        {
            const std::lock_guard<std::mutex> lock (queue.mutex);
            queue.stopping = true;
        }
        queue.wake.notify_all();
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

// Cancels what is pending on that pipe alone; later transfers run normally.
__declspec (dllexport) BOOL WINAPI WinUsb_AbortPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe)
{
    auto* i = asInterface (handle);
    if (i == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    if (pipe != inPipe && pipe != outPipe)
        return fail (ERROR_INVALID_PARAMETER);
    i->note ("AbortPipe", pipe);
    cutPipe (*i, i->queues[pipe == inPipe ? 0 : 1], false);
    return TRUE;
}

// Cancels what is pending on that pipe and clears its stall.
__declspec (dllexport) BOOL WINAPI WinUsb_ResetPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe)
{
    auto* i = asInterface (handle);
    if (i == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    if (pipe != inPipe && pipe != outPipe)
        return fail (ERROR_INVALID_PARAMETER);
    i->note ("ResetPipe", pipe);
    cutPipe (*i, i->queues[pipe == inPipe ? 0 : 1], true);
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
__declspec (dllexport) BOOL WINAPI WinUsb_SetPowerPolicy (WINUSB_INTERFACE_HANDLE, ULONG, ULONG, PVOID) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) BOOL WINAPI WinUsb_GetPowerPolicy (WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID) { return fail (ERROR_NOT_SUPPORTED); }
__declspec (dllexport) PUSB_INTERFACE_DESCRIPTOR WINAPI WinUsb_ParseConfigurationDescriptor (PUSB_CONFIGURATION_DESCRIPTOR, PVOID, LONG, LONG, LONG, LONG, LONG) { SetLastError (ERROR_NOT_SUPPORTED); return nullptr; }
#ifndef VIREO_STANDIN_WITHOUT_PARSE_DESCRIPTORS
__declspec (dllexport) PUSB_COMMON_DESCRIPTOR WINAPI WinUsb_ParseDescriptors (PVOID, ULONG, PVOID, LONG) { SetLastError (ERROR_NOT_SUPPORTED); return nullptr; }
#endif

} // extern "C"
