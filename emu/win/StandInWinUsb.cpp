// A stand-in WINUSB.DLL for the Windows tests: opens the emulated devices of
// the stand-in folder through the device model of emu/ and carries bulk
// transfers to it, as strictly as WinUSB does:
// - Only a device file opened through its device path with
//   FILE_FLAG_OVERLAPPED is taken (ERROR_INVALID_HANDLE otherwise); the
//   stand-in SETUPAPI.DLL keeps the book of those files (StandInHandles.h),
//   and is told of every WinUSB handle and of every event a transfer is given.
// - Reads and writes given an OVERLAPPED go pending (ERROR_IO_PENDING): each
//   pipe queues them (emu/PipeQueue.h, under WinUSB's rule) and its own thread
//   carries them out in the order queued, each completing through the
//   OVERLAPPED's event and
//   WinUsb_GetOverlappedResult. Those NAME.immediate selects complete or fail
//   within the call instead, when they can.
// - A device that went fails what is under way and queued on its pipes, and
//   every later transfer. A stall (NAME.stall, or the model's stallAtBlock)
//   halts its pipe: what is queued behind it, and what is queued later, stays
//   pending until WinUsb_AbortPipe or WinUsb_ResetPipe. The device's endpoint
//   stays halted too, also for a later handle, until WinUsb_ResetPipe clears
//   it: every transfer that reaches it stalls meanwhile.
// - WinUsb_AbortPipe cancels what is pending on that one pipe, and returns once
//   it has ended; transfers queued afterwards run normally. WinUsb_ResetPipe
//   does the same and clears the stall, on the pipe and on the device.
// - A pipe's policies (WinUsb_SetPipePolicy, WinUsb_GetPipePolicy) belong to
//   the device and start as another program might have left them, unlike the
//   ones this program relies on: a transfer on a pipe whose policies differ
//   from those (pipePolicies below) fails within the call with
//   ERROR_NOT_SUPPORTED, as one the stand-in does not emulate. Each policy set
//   is noted in NAME.calls ("SetPipePolicy 81 07 0").
// - String descriptors are answered in the languages the device answers in
//   (UsbIdentity::languages, onlyListedLanguages); string 0 lists them.
// Only what the program uses does something; the other functions of the table
// exist and fail with ERROR_NOT_SUPPORTED. Built with
// VIREO_STANDIN_WITHOUT_PARSE_DESCRIPTORS it lacks WinUsb_ParseDescriptors, as
// a WINUSB.DLL that is not the one expected.
//
// Files of the stand-in folder that a test writes before the device is opened
// (besides those StandInBus.h names):
//   NAME.stall      lines "out N" or "in N": the N-th transfer on that pipe
//                   since the open is answered with a stall (ERROR_GEN_FAILURE;
//                   an OUT transfer's bytes never reach the device), which
//                   halts the device's endpoint until WinUsb_ResetPipe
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
#include "PipeQueue.h"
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

// The pipe policies the program relies on, and the values another program
// might have left, which the stand-in starts every device's pipes with: each
// differs from the one relied on. (WinUSB documents that WinUsb_Initialize
// resets the policies to their defaults, which are the ones relied on; the
// stand-in holds the program to setting them itself.)
struct PipePolicy
{
    ULONG type;
    bool in;          // a policy of the IN pipe, else of the OUT pipe
    ULONG bytes;      // the size of its value: a ULONG, or a UCHAR
    ULONG reliedOn;   // the value transfers need
    ULONG leftBefore; // the value a previous program left
};
const PipePolicy pipePolicies[] = {
    { PIPE_TRANSFER_TIMEOUT, true, sizeof (ULONG), 0, 2000 },
    { PIPE_TRANSFER_TIMEOUT, false, sizeof (ULONG), 0, 2000 },
    { RAW_IO, true, sizeof (UCHAR), 0, 1 },
    { ALLOW_PARTIAL_READS, true, sizeof (UCHAR), 1, 0 },
    { AUTO_FLUSH, true, sizeof (UCHAR), 0, 1 },
    { IGNORE_SHORT_PACKETS, true, sizeof (UCHAR), 0, 1 },
    { AUTO_CLEAR_STALL, true, sizeof (UCHAR), 0, 1 },
    { SHORT_PACKET_TERMINATE, false, sizeof (UCHAR), 0, 1 },
};

// A device's pipe policies: (pipe, type) -> value.
using PolicyValues = std::map<std::pair<UCHAR, ULONG>, ULONG>;

// One model per device and process, so that what a device holds survives
// closing and opening it again, and unplugging and plugging it in again, as on
// real hardware; its transcript goes on. So do its pipe policies.
// Each plugging in counts, so that a handle opened before an unplug stays dead;
// so does each transfer the host tries while the device is gone.
struct PluggedModel
{
    std::shared_ptr<emu::DeviceModel> model;
    std::shared_ptr<std::atomic<unsigned>> pluggedIn = std::make_shared<std::atomic<unsigned>> (0);
    std::shared_ptr<std::atomic<unsigned>> refused = std::make_shared<std::atomic<unsigned>> (0);
    // The overlapped transfers the program submitted that have not completed.
    std::shared_ptr<emu::TransfersUnderWay> underWay = std::make_shared<emu::TransfersUnderWay>();
    std::shared_ptr<PolicyValues> policies = std::make_shared<PolicyValues>();
};

std::mutex modelsMutex;
std::map<std::string, PluggedModel> models;

// The device's model, made from its description at first use (null when it has
// none that reads); a test reaches it this way too (VireoStandInWithModel).
PluggedModel& existingModel (const std::string& name)
{
    auto& plugged = models[name];
    if (plugged.model == nullptr)
    {
        emu::DeviceDescription description;
        std::string error;
        if (emu::loadDeviceDescription (StandIn::descriptionPath (name), description, error))
            plugged.model = std::make_shared<emu::DeviceModel> (std::move (description));
        for (const auto& policy : pipePolicies)
            (*plugged.policies)[{ policy.in ? inPipe : outPipe, policy.type }] = policy.leftBefore;
    }
    return plugged;
}

// The model of a device being opened: plugged in again if it went and its node is back.
PluggedModel modelFor (const std::string& name)
{
    const std::lock_guard<std::mutex> lock (modelsMutex);
    auto& plugged = existingModel (name);
    if (plugged.model == nullptr)
        return {};
    if (plugged.model->isUnplugged() && StandIn::isPlugged (name))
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
    bool held; // its completion waits for NAME.hold to go
};

using Ended = emu::PipeQueue<Queued>::Ended;

DWORD errorOf (emu::PipeEnd end)
{
    return end == emu::PipeEnd::Aborted ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE;
}

// A pipe: its queue under WinUSB's rule (emu/PipeQueue.h: a stall halts the
// pipe and keeps what is queued pending until AbortPipe or ResetPipe; a device
// that went fails all of it and everything later), kept under the model's
// lock, and the thread that carries it to the device in turn.
struct Pipe
{
    explicit Pipe (emu::TransfersUnderWay& deviceCount) : queue (emu::AfterFailure::haltKeepingQueue, deviceCount) {}

    emu::PipeQueue<Queued> queue;
    std::condition_variable wake; // something was queued, or the thread is to stop
    bool stopping = false;
    unsigned stallAt = 0; // NAME.stall: the transfer of this number stalls
    std::thread worker;
};

struct Interface
{
    unsigned magic = 0x56555342; // "VUSB"
    std::string name;
    HANDLE file = nullptr; // the device file it was made from
    const StandIn::HandleBook* book = nullptr;
    std::shared_ptr<emu::DeviceModel> model;
    // One transfer reaches the model at a time, under the model's own lock,
    // which a test that reads the model holds too; the pipes' queues are kept
    // under it as well.
    std::mutex& transferMutex() { return model->getLock(); }
    std::atomic<bool> gone { false };
    std::shared_ptr<std::atomic<unsigned>> pluggedIn; // the device's count
    unsigned pluggedInAtOpen = 0;
    std::shared_ptr<std::atomic<unsigned>> refused;   // the device's count
    std::map<UCHAR, UCHAR> declaredLengths;           // string index -> bLength (NAME.strings)
    std::shared_ptr<emu::TransfersUnderWay> underWay; // the device's count
    std::shared_ptr<PolicyValues> policies;           // the device's, under the model's lock
    std::unique_ptr<Pipe> pipes[2];                   // the IN pipe's, the OUT pipe's
    bool recordingOut = false;                        // NAME.record existed at the open
    unsigned immediateEvery = 0;                      // NAME.immediate
    int holdCommand = -1;                             // NAME.hold
    std::atomic<bool> holdTaken { false };
    std::mutex callsMutex;
    std::vector<std::string> calls; // NAME.calls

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
        const std::lock_guard<std::mutex> lock (transferMutex());
        return present();
    }

    std::string path (const char* extension) const { return StandIn::devicesFolder() + "\\" + name + extension; }

    // One line of NAME.calls: what the program asked of the pipes, in order.
    void note (const char* call, UCHAR pipe, const char* how = nullptr)
    {
        char line[64];
        std::snprintf (line, sizeof (line), "%s %02x%s%s", call, pipe, how != nullptr ? " " : "",
                       how != nullptr ? how : "");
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
        std::ofstream (path (".underway")) << underWay->most() << '\n';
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

// One try of a transfer at the device, under the model's lock: a device that
// went fails it, the transfer NAME.stall names is answered with a stall (an
// OUT transfer's bytes never reach the device), anything else goes to the
// model; a write the device stopped answering in stays outstanding, and
// trying it again would change nothing.
emu::PipeAttempt tryTransfer (Interface& i, const Pipe& pipe, bool in, unsigned number, const Queued& queued)
{
    if (! i.present())
    {
        if (! in)
        {
            ++*i.refused;
            i.dumpTranscript();
        }
        return { emu::PipeAttempt::Failed };
    }
    if (number == pipe.stallAt)
    {
        // The device's endpoint answers with a stall and stays halted.
        i.model->halt (in);
        return { emu::PipeAttempt::Stalled };
    }
    const auto attempt = emu::tryAtModel (*i.model, in, queued.buffer, queued.length);
    if (in)
        return attempt;
    // What the device holds is written whenever the host tells it where the
    // update stands, so a test can read it while the program runs on.
    const auto& transcript = i.model->getTranscript();
    if (attempt.kind == emu::PipeAttempt::Done && ! transcript.empty() && transcript.back().command == 0x1007)
        i.dumpMemory();
    i.dumpTranscript();
    return attempt;
}

// Signals the end of a transfer through its OVERLAPPED and event.
void complete (Interface& i, const Ended& ended)
{
    ended.transfer.overlapped->InternalHigh = (ULONG_PTR) ended.bytes;
    ended.transfer.overlapped->Internal = ended.end == emu::PipeEnd::Done ? 0 : (ULONG_PTR) errorOf (ended.end);
    i.underWay->takenBack();
    SetEvent (ended.transfer.overlapped->hEvent);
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

// The pipe's thread: one transfer after another, in the order queued, the one
// in front tried again every 2 ms while the device has no answer for it. A
// halted pipe, or a write the device stopped answering in, keeps what waits
// until it is aborted or reset, or the device goes.
void runPipe (Interface& i, bool in)
{
    Pipe& pipe = *i.pipes[in ? 0 : 1];
    std::unique_lock<std::mutex> lock (i.transferMutex());
    for (;;)
    {
        if (pipe.stopping)
            return;
        if (pipe.queue.isEmpty())
        {
            pipe.wake.wait (lock);
            continue;
        }
        const bool tried = pipe.queue.serve ([&] (Queued& queued, unsigned number) {
            return tryTransfer (i, pipe, in, number, queued);
        });
        if (! tried && ! i.present())
            pipe.queue.deviceWent();
        const auto ended = pipe.queue.takeEnded();
        if (ended.empty())
        {
            pipe.wake.wait_for (lock, std::chrono::milliseconds (2));
            continue;
        }
        lock.unlock();
        for (const auto& transfer : ended)
        {
            if (transfer.transfer.held && transfer.end == emu::PipeEnd::Done)
                hold (i);
            complete (i, transfer);
        }
        lock.lock();
    }
}

// What AbortPipe, ResetPipe and WinUsb_Free do to a pipe: what is queued on it
// ends as aborted, the transfer in front too, whatever the device was doing
// with it; it returns once they have ended, as the real calls do. ResetPipe
// also clears a stall.
void cutPipe (Interface& i, Pipe& pipe, bool clearStall)
{
    std::vector<Ended> aborted;
    {
        const std::lock_guard<std::mutex> lock (i.transferMutex());
        pipe.queue.abort (clearStall);
        aborted = pipe.queue.takeEnded();
    }
    pipe.wake.notify_all();
    for (const auto& transfer : aborted)
        complete (i, transfer);
}

// Whether every policy of the pipe is the one the program relies on; with
// the model's lock held.
bool policiesReliedOn (const Interface& i, UCHAR pipeId)
{
    for (const auto& policy : pipePolicies)
        if ((policy.in ? inPipe : outPipe) == pipeId && i.policies->at ({ pipeId, policy.type }) != policy.reliedOn)
            return false;
    return true;
}

const PipePolicy* findPolicy (UCHAR pipeId, ULONG type)
{
    for (const auto& policy : pipePolicies)
        if ((policy.in ? inPipe : outPipe) == pipeId && policy.type == type)
            return &policy;
    return nullptr;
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
// that NAME.immediate selects is tried within the call when nothing waits on
// its pipe and the pipe is not halted: it then completes or fails at once when
// the device answers at once (its OVERLAPPED filled in and, when it completed,
// its event set, as Windows does), and goes pending otherwise. Without an
// OVERLAPPED the call waits for the transfer, queued like any other.
BOOL transfer (WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId, PUCHAR buffer, ULONG length, PULONG transferred,
               LPOVERLAPPED overlapped)
{
    auto* i = asInterface (handle);
    if (i == nullptr || (pipeId != inPipe && pipeId != outPipe))
        return fail (ERROR_INVALID_HANDLE);
    const bool in = pipeId == inPipe;
    Pipe& pipe = *i->pipes[in ? 0 : 1];
    const char* call = in ? "ReadPipe" : "WritePipe";
    // Checked where the transfer is queued, under the same lock.
    const auto refusedForPolicies = [&] {
        if (policiesReliedOn (*i, pipeId))
            return false;
        i->note (call, pipeId, "policy-not-emulated");
        return true;
    };

    if (overlapped == nullptr)
    {
        OVERLAPPED own {};
        own.hEvent = CreateEventA (nullptr, TRUE, FALSE, nullptr);
        if (own.hEvent == nullptr)
            return FALSE;
        i->note (call, pipeId, "waited");
        std::vector<Ended> failed;
        {
            const std::lock_guard<std::mutex> lock (i->transferMutex());
            if (refusedForPolicies())
            {
                CloseHandle (own.hEvent);
                return fail (ERROR_NOT_SUPPORTED);
            }
            pipe.queue.submit ({ buffer, length, &own, false });
            failed = pipe.queue.takeEnded(); // on arrival, when the device has gone
        }
        pipe.wake.notify_all();
        for (const auto& ended : failed)
            complete (*i, ended);
        WaitForSingleObject (own.hEvent, INFINITE);
        CloseHandle (own.hEvent);
        if (transferred != nullptr)
            *transferred = (ULONG) own.InternalHigh;
        return own.Internal == 0 ? TRUE : fail ((DWORD) own.Internal);
    }

    if (i->book != nullptr)
        i->book->transferEvent (overlapped->hEvent);
    ResetEvent (overlapped->hEvent);
    overlapped->Internal = (ULONG_PTR) STATUS_PENDING;
    overlapped->InternalHigh = 0;
    const Queued queued { buffer, length, overlapped, isHeldRequest (*i, in, buffer, length) };
    std::vector<Ended> ended;
    bool atOnce = false;
    {
        const std::lock_guard<std::mutex> lock (i->transferMutex());
        if (refusedForPolicies())
            return fail (ERROR_NOT_SUPPORTED);
        const bool idle = pipe.queue.isIdle();
        const unsigned number = pipe.queue.submit (queued);
        atOnce = i->immediateEvery != 0 && number % i->immediateEvery == 0 && ! queued.held;
        if (atOnce && idle)
            pipe.queue.serve ([&] (Queued& q, unsigned n) { return tryTransfer (*i, pipe, in, n, q); });
        // Only this transfer can have ended here: the pipe was idle, or its
        // device had gone and it failed on arrival.
        ended = pipe.queue.takeEnded();
        i->note (call, pipeId,
                 ended.empty() || ! atOnce                 ? "pending"
                 : ended.front().end == emu::PipeEnd::Done ? "at-once"
                                                           : "failed-at-once");
    }
    pipe.wake.notify_all();

    if (ended.empty())
        return fail (ERROR_IO_PENDING);
    const Ended& mine = ended.front();
    if (! atOnce)
    {
        // Pending as ever, and failed at once: its completion is signalled.
        complete (*i, mine);
        return fail (ERROR_IO_PENDING);
    }
    if (mine.end == emu::PipeEnd::Done)
    {
        complete (*i, mine);
        if (transferred != nullptr)
            *transferred = (ULONG) mine.bytes;
        // The last error is left undefined by a call that succeeds; one that
        // still said ERROR_IO_PENDING from an earlier call would hide a caller
        // that reads it without looking at the result.
        SetLastError (ERROR_SUCCESS);
        return TRUE;
    }
    // Failed at once: no completion is signalled.
    i->underWay->takenBack();
    overlapped->Internal = (ULONG_PTR) errorOf (mine.end);
    return fail (errorOf (mine.end));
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

__declspec(dllexport) BOOL WINAPI WinUsb_Initialize (HANDLE file, PWINUSB_INTERFACE_HANDLE handle)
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
    i->underWay = std::move (plugged.underWay);
    i->policies = std::move (plugged.policies);
    i->declaredLengths = readDeclaredLengths (name);
    i->recordingOut = GetFileAttributesA (i->path (".record").c_str()) != INVALID_FILE_ATTRIBUTES;
    if (i->recordingOut)
        i->model->recordOutTransfers (true);
    i->immediateEvery = readNumber (i->path (".immediate"));
    for (auto& pipe : i->pipes)
        pipe = std::make_unique<Pipe> (*i->underWay);
    {
        std::ifstream stall (i->path (".stall"));
        std::string direction;
        unsigned number = 0;
        while (stall >> direction >> number)
            i->pipes[direction == "in" ? 0 : 1]->stallAt = number;
    }
    {
        std::ifstream held (i->path (".hold"));
        unsigned command = 0;
        if (held >> std::hex >> command)
            i->holdCommand = (int) command;
    }
    i->pipes[0]->worker = std::thread (runPipe, std::ref (*i), true);
    i->pipes[1]->worker = std::thread (runPipe, std::ref (*i), false);
    book->winUsbHandle (1);
    *handle = i;
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinUsb_Free (WINUSB_INTERFACE_HANDLE handle)
{
    auto* i = asInterface (handle);
    if (i == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    // What is queued fails as aborted; a pipe's thread finishes handing back
    // what ended before the interface goes.
    for (auto& pipe : i->pipes)
    {
        cutPipe (*i, *pipe, false);
        {
            const std::lock_guard<std::mutex> lock (i->transferMutex());
            pipe->stopping = true;
        }
        pipe->wake.notify_all();
        pipe->worker.join();
    }
    {
        const std::lock_guard<std::mutex> lock (i->transferMutex());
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

__declspec(dllexport) BOOL WINAPI
    WinUsb_GetDescriptor (WINUSB_INTERFACE_HANDLE handle, UCHAR type, UCHAR index, USHORT language, PUCHAR buffer,
                          ULONG length, PULONG transferred)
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
        const UCHAR d[18] = { 18,
                              1,
                              0x00,
                              0x02,
                              0,
                              0,
                              0,
                              64,
                              (UCHAR) id.vendorID,
                              (UCHAR) (id.vendorID >> 8),
                              (UCHAR) id.productID,
                              (UCHAR) (id.productID >> 8),
                              (UCHAR) id.releaseNumber,
                              (UCHAR) (id.releaseNumber >> 8),
                              (UCHAR) (id.manufacturer.empty() ? 0 : 1),
                              (UCHAR) (id.product.empty() ? 0 : 2),
                              (UCHAR) (id.serial.empty() ? 0 : 3),
                              1 };
        *transferred = std::min<ULONG> (length, 18);
        std::memcpy (buffer, d, *transferred);
        return TRUE;
    }
    if (type == 3 && index == 0)
    {
        const auto languages = emu::languageDescriptor (id);
        *transferred = std::min<ULONG> (length, (ULONG) languages.size());
        std::memcpy (buffer, languages.data(), *transferred);
        return TRUE;
    }
    // A string the device has not, or not in that language: the device stalls the request.
    if (type == 3 && emu::answersStringsIn (id, language))
    {
        const std::string* texts[] = { nullptr, &id.manufacturer, &id.product, &id.serial, &id.interfaceName };
        if (index >= 1 && index <= 4 && ! texts[index]->empty())
        {
            const auto declared = i->declaredLengths.find (index);
            putString (buffer, length, *texts[index], declared != i->declaredLengths.end() ? declared->second : -1,
                       *transferred);
            return TRUE;
        }
    }
    return fail (ERROR_GEN_FAILURE);
}

__declspec(dllexport) BOOL WINAPI
    WinUsb_QueryInterfaceSettings (WINUSB_INTERFACE_HANDLE handle, UCHAR setting, PUSB_INTERFACE_DESCRIPTOR descriptor)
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

__declspec(dllexport) BOOL WINAPI
    WinUsb_QueryPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR setting, UCHAR index, PWINUSB_PIPE_INFORMATION pipe)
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

__declspec(dllexport) BOOL WINAPI WinUsb_ReadPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer,
                                                   ULONG length, PULONG transferred, LPOVERLAPPED overlapped)
{
    return pipe == inPipe ? transfer (handle, pipe, buffer, length, transferred, overlapped)
                          : fail (ERROR_INVALID_PARAMETER);
}

__declspec(dllexport) BOOL WINAPI WinUsb_WritePipe (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PUCHAR buffer,
                                                    ULONG length, PULONG transferred, LPOVERLAPPED overlapped)
{
    return pipe == outPipe ? transfer (handle, pipe, buffer, length, transferred, overlapped)
                           : fail (ERROR_INVALID_PARAMETER);
}

__declspec(dllexport) BOOL WINAPI
    WinUsb_GetOverlappedResult (WINUSB_INTERFACE_HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait)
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
__declspec(dllexport) BOOL WINAPI WinUsb_AbortPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe)
{
    auto* i = asInterface (handle);
    if (i == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    if (pipe != inPipe && pipe != outPipe)
        return fail (ERROR_INVALID_PARAMETER);
    i->note ("AbortPipe", pipe);
    cutPipe (*i, *i->pipes[pipe == inPipe ? 0 : 1], false);
    return TRUE;
}

// Cancels what is pending on that pipe and clears its stall.
__declspec(dllexport) BOOL WINAPI WinUsb_ResetPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe)
{
    auto* i = asInterface (handle);
    if (i == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    if (pipe != inPipe && pipe != outPipe)
        return fail (ERROR_INVALID_PARAMETER);
    i->note ("ResetPipe", pipe);
    cutPipe (*i, *i->pipes[pipe == inPipe ? 0 : 1], true);
    {
        // ClearFeature(ENDPOINT_HALT) to the device's endpoint.
        const std::lock_guard<std::mutex> lock (i->transferMutex());
        if (i->present())
            i->model->clearHalt (pipe == inPipe);
    }
    return TRUE;
}

// Sets a policy of the pipe, its value as wide as the policy's: a ULONG for
// PIPE_TRANSFER_TIMEOUT, a UCHAR for the others. Only the policies the
// stand-in knows (pipePolicies) are taken, each for its own pipe.
__declspec(dllexport) BOOL WINAPI
    WinUsb_SetPipePolicy (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, ULONG type, ULONG length, PVOID value)
{
    auto* i = asInterface (handle);
    if (i == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    const auto* policy = findPolicy (pipe, type);
    if (policy == nullptr || value == nullptr || length != policy->bytes)
        return fail (ERROR_INVALID_PARAMETER);
    ULONG wanted = 0;
    if (policy->bytes == sizeof (ULONG))
        std::memcpy (&wanted, value, sizeof (ULONG));
    else
        wanted = *static_cast<const UCHAR*> (value);
    {
        const std::lock_guard<std::mutex> lock (i->transferMutex());
        (*i->policies)[{ pipe, type }] = wanted;
    }
    char how[24];
    std::snprintf (how, sizeof (how), "%02x %lu", (unsigned) type, (unsigned long) wanted);
    i->note ("SetPipePolicy", pipe, how);
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinUsb_FlushPipe (WINUSB_INTERFACE_HANDLE handle, UCHAR)
{
    return asInterface (handle) != nullptr ? TRUE : fail (ERROR_INVALID_HANDLE);
}

// The rest of the table: present, never used by the program.
__declspec(dllexport) BOOL WINAPI
    WinUsb_GetAssociatedInterface (WINUSB_INTERFACE_HANDLE, UCHAR, PWINUSB_INTERFACE_HANDLE)
{
    return fail (ERROR_NOT_SUPPORTED);
}
__declspec(dllexport) BOOL WINAPI WinUsb_QueryDeviceInformation (WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID)
{
    return fail (ERROR_NOT_SUPPORTED);
}
__declspec(dllexport) BOOL WINAPI WinUsb_SetCurrentAlternateSetting (WINUSB_INTERFACE_HANDLE, UCHAR)
{
    return fail (ERROR_NOT_SUPPORTED);
}
__declspec(dllexport) BOOL WINAPI WinUsb_GetCurrentAlternateSetting (WINUSB_INTERFACE_HANDLE, PUCHAR)
{
    return fail (ERROR_NOT_SUPPORTED);
}
__declspec(dllexport) BOOL WINAPI
    WinUsb_GetPipePolicy (WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, ULONG type, PULONG length, PVOID value)
{
    auto* i = asInterface (handle);
    if (i == nullptr)
        return fail (ERROR_INVALID_HANDLE);
    const auto* policy = findPolicy (pipe, type);
    if (policy == nullptr || length == nullptr || value == nullptr || *length < policy->bytes)
        return fail (ERROR_INVALID_PARAMETER);
    ULONG current = 0;
    {
        const std::lock_guard<std::mutex> lock (i->transferMutex());
        current = i->policies->at ({ pipe, type });
    }
    if (policy->bytes == sizeof (ULONG))
        std::memcpy (value, &current, sizeof (ULONG));
    else
        *static_cast<UCHAR*> (value) = (UCHAR) current;
    *length = policy->bytes;
    return TRUE;
}
__declspec(dllexport) BOOL WINAPI
    WinUsb_ControlTransfer (WINUSB_INTERFACE_HANDLE, WINUSB_SETUP_PACKET, PUCHAR, ULONG, PULONG, LPOVERLAPPED)
{
    return fail (ERROR_NOT_SUPPORTED);
}
__declspec(dllexport) BOOL WINAPI WinUsb_SetPowerPolicy (WINUSB_INTERFACE_HANDLE, ULONG, ULONG, PVOID)
{
    return fail (ERROR_NOT_SUPPORTED);
}
__declspec(dllexport) BOOL WINAPI WinUsb_GetPowerPolicy (WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID)
{
    return fail (ERROR_NOT_SUPPORTED);
}
__declspec(dllexport) PUSB_INTERFACE_DESCRIPTOR WINAPI
    WinUsb_ParseConfigurationDescriptor (PUSB_CONFIGURATION_DESCRIPTOR, PVOID, LONG, LONG, LONG, LONG, LONG)
{
    SetLastError (ERROR_NOT_SUPPORTED);
    return nullptr;
}
#ifndef VIREO_STANDIN_WITHOUT_PARSE_DESCRIPTORS
__declspec(dllexport) PUSB_COMMON_DESCRIPTOR WINAPI WinUsb_ParseDescriptors (PVOID, ULONG, PVOID, LONG)
{
    SetLastError (ERROR_NOT_SUPPORTED);
    return nullptr;
}
#endif

// For the tests alone, never looked up by the program (tests/win/check_standins.py
// allows exactly these two beside WinUSB's own functions). The test program is
// built by the same compiler from the same emu sources, so a model passes the
// library's boundary as it is.

// Runs fn on the named device's model under the lock every transfer to it
// holds; the model is made from the device's description if the program has
// not opened the device yet. FALSE when the device has no description that reads.
__declspec(dllexport) BOOL WINAPI
    VireoStandInWithModel (const char* name, void (*fn) (emu::DeviceModel&, void*), void* context)
{
    if (name == nullptr || fn == nullptr)
        return fail (ERROR_INVALID_PARAMETER);
    std::shared_ptr<emu::DeviceModel> model;
    {
        const std::lock_guard<std::mutex> lock (modelsMutex);
        model = existingModel (name).model;
    }
    if (model == nullptr)
        return fail (ERROR_FILE_NOT_FOUND);
    const std::lock_guard<std::mutex> lock (model->getLock());
    fn (*model, context);
    return TRUE;
}

// The named device's overlapped transfers submitted and not yet completed, now
// and at most at once since this library first served the device.
__declspec(dllexport) BOOL WINAPI VireoStandInTransfersUnderWay (const char* name, unsigned* now, unsigned* most)
{
    if (name == nullptr || now == nullptr || most == nullptr)
        return fail (ERROR_INVALID_PARAMETER);
    std::shared_ptr<emu::TransfersUnderWay> underWay;
    {
        const std::lock_guard<std::mutex> lock (modelsMutex);
        underWay = existingModel (name).underWay;
    }
    *now = (unsigned) underWay->now();
    *most = (unsigned) underWay->most();
    return TRUE;
}

} // extern "C"
