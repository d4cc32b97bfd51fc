// What is the Windows backend's own, on the stand-in SetupAPI and WinUSB under
// Wine (the device scenarios every backend passes are in tests/backends): the
// libraries' lifetime (also with a WINUSB.DLL that lacks a function), the order
// of SetupAPI's set, every interface of the class listed whatever its
// descriptor, the first of two bulk IN pipes, one open file per device, a device whose open failed or
// that went while open and is back, string descriptors that miscount, and
// WinUSB's rules for the pipes: a stall that halts a pipe, transfers that
// complete or fail within the call, an abort that reaches only what is
// pending, and a read that only an abort brings back.
// Every test ends with nothing of the devices left open.
// VIREO_EMU_DEVICES names the folder of the JSON device descriptions; the
// stand-in that lacks a function lies in incomplete/ beside this program.

#include "VireoRpcWin.h"
#include "VireoRpcPlatform.h"
#include "QueuedBlocks.h"
#include "StandInChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace
{
std::string readText (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText (const std::string& path, const std::string& text)
{
    std::ofstream (path, std::ios::binary) << text;
}

class WinBackend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* devices = std::getenv ("VIREO_EMU_DEVICES");
        ASSERT_NE (devices, nullptr) << "VIREO_EMU_DEVICES names the device descriptions";
        descriptions = devices;

        folder = StandIn::makeOwnFolder (std::string ("vireo-winbackend-")
                                         + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-");
        ASSERT_FALSE (folder.empty()) << "no folder of this test's own";
        ASSERT_EQ (_putenv_s ("VIREO_STANDIN_DEVICES", folder.c_str()), 0);
    }

    void TearDown() override
    {
        expectNothingLeftOpen();
        WIN32_FIND_DATAA found;
        const HANDLE search = FindFirstFileA ((folder + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE)
        {
            do
                DeleteFileA ((folder + "\\" + found.cFileName).c_str());
            while (FindNextFileA (search, &found));
            FindClose (search);
        }
        RemoveDirectoryA (folder.c_str());
    }

    // Every test ends with nothing of the devices left open: no device file,
    // WinUSB handle, event or device information list (the book the stand-in
    // SETUPAPI.DLL keeps of the program's handles, StandInHandles.h). The count
    // starts afresh for the next test.
    static void expectNothingLeftOpen() { StandIn::expectNothingLeftOpen(); }

    // A device under the given name, from a shipped description with its
    // vendor ID replaced when one is given.
    void plug (const std::string& name, const std::string& description, const char* vendor = nullptr)
    {
        auto json = readText (descriptions + "\\" + description);
        ASSERT_FALSE (json.empty()) << description;
        if (vendor != nullptr)
        {
            const auto at = json.find ("\"vendorID\": \"");
            ASSERT_NE (at, std::string::npos);
            json.replace (at + 13, 6, vendor);
        }
        writeText (folder + "\\" + name + ".json", json);
        replug (name);
    }

    // A device from a shipped description with one text of it replaced.
    void plugEdited (const std::string& name, const std::string& description, const std::string& from,
                     const std::string& to)
    {
        auto json = readText (descriptions + "\\" + description);
        const auto at = json.find (from);
        ASSERT_NE (at, std::string::npos) << description << ": " << from;
        json.replace (at, from.size(), to);
        writeText (folder + "\\" + name + ".json", json);
        replug (name);
    }

    void replug (const std::string& name)
    {
        DeleteFileA ((folder + "\\" + name + ".unplugged").c_str());
        writeText (folder + "\\" + name + ".node", "");
    }

    // The node goes unless the device is open (Windows keeps an open file);
    // the marker unplugs it either way.
    void unplug (const std::string& name)
    {
        writeText (folder + "\\" + name + ".unplugged", "");
        DeleteFileA ((folder + "\\" + name + ".node").c_str());
    }

    // "vendor/product name" of the devices an enumeration returns, in order.
    static std::vector<std::string> listed (VireoRpc& root, uint16_t vendor, uint16_t product)
    {
        std::vector<std::string> found;
        VireoRpcHeld<VireoRpc::Enumerator> e (root.EnumerateCompatibleDevices (vendor, product));
        for (bool more = e->isValid(); more; more = e->next())
        {
            VireoRpcHeld<VireoRpc::UsbDevice> device (e->getDevice());
            if (device != nullptr)
                found.push_back (std::to_string (device->getVendorID()) + "/"
                                 + (device->getProductName() != nullptr ? device->getProductName() : "-"));
        }
        return found;
    }

    // The only device of the folder, opened.
    static VireoRpc::UsbDevice* openFirst (VireoRpc& root)
    {
        VireoRpcHeld<VireoRpc::Enumerator> e (root.EnumerateCompatibleDevices (0xFFFF, 0xFFFF));
        return e->isValid() ? e->getDevice() : nullptr;
    }

    std::string descriptions;
    std::string folder;
};

std::string programFolder()
{
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA (nullptr, path, MAX_PATH);
    std::string program (path, length);
    return program.substr (0, program.find_last_of ('\\'));
}

// Puts another WINUSB.DLL into the system directory while it lives, and the
// complete stand-in back afterwards.
class SystemWinUsb
{
public:
    explicit SystemWinUsb (const std::string& replacement)
    {
        char system[MAX_PATH] = {};
        const UINT length = GetSystemDirectoryA (system, MAX_PATH);
        target = std::string (system, length) + "\\winusb.dll";
        replaced = CopyFileA (replacement.c_str(), target.c_str(), FALSE) != 0;
    }

    ~SystemWinUsb() { CopyFileA ((programFolder() + "\\winusb.dll").c_str(), target.c_str(), FALSE); }

    bool replaced = false;

private:
    std::string target;
};

TEST_F (WinBackend, AWinUsbThatLacksAFunctionGivesNoRootAndIsUnloadedAgain)
{
    plug ("a", "sample-device.json");
    ASSERT_EQ (GetModuleHandleA ("winusb.dll"), nullptr);
    {
        SystemWinUsb incomplete (programFolder() + "\\incomplete\\winusb.dll");
        ASSERT_TRUE (incomplete.replaced) << "the system directory takes the incomplete stand-in";
        EXPECT_EQ (createPlatformRpc(), nullptr);
        EXPECT_EQ (GetModuleHandleA ("winusb.dll"), nullptr);
    }

    // The next attempt, with the whole library back, loads it and finds the device.
    VireoRpcHeld<VireoRpc> root (createPlatformRpc());
    ASSERT_NE (root, nullptr);
    EXPECT_NE (GetModuleHandleA ("winusb.dll"), nullptr);
    EXPECT_EQ (listed (*root, 0xFFFF, 0xFFFF).size(), 1u);
}

TEST_F (WinBackend, StringsTakeTheirLengthFromTheDescriptorsBLength)
{
    // The manufacturer's descriptor declares bLength while the whole of
    // "Vireo Instruments" still follows. One that holds no character is no
    // name, as on every other platform.
    const struct
    {
        int bLength;
        const char* expected; // null: no string
    } cases[] = { { 2, nullptr }, { 3, nullptr }, { 4, "V" }, { 5, "V" }, { 8, "Vir" } };

    plug ("a", "sample-device.json");
    VireoRpcHeld<VireoRpc> root (createPlatformRpc());
    ASSERT_NE (root, nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("bLength " + std::to_string (c.bLength));
        writeText (folder + "\\a.strings", "1 " + std::to_string (c.bLength) + "\n");
        VireoRpcHeld<VireoRpc::UsbDevice> device (openFirst (*root));
        ASSERT_NE (device, nullptr);
        if (c.expected == nullptr)
            EXPECT_EQ (device->getManufacturerName(), nullptr);
        else
            EXPECT_STREQ (device->getManufacturerName(), c.expected);
        // The other strings are read as they are.
        EXPECT_STREQ (device->getProductName(), "Vireo Sample Device");
        EXPECT_STREQ (device->getSerialNumber(), "VS-000123");
    }
}

TEST_F (WinBackend, OfTwoBulkInPipesTheFirstCarriesTheReplies)
{
    // Pipe 0 is the IN pipe the device answers on, pipe 1 the OUT pipe, pipe 2
    // a further IN pipe that carries nothing: a backend that took the last IN
    // pipe would wait on that one.
    plugEdited ("a", "sample-device.json", "\"endpoints\": 2", "\"endpoints\": 3");
    VireoRpcHeld<VireoRpc> root (createPlatformRpc());
    ASSERT_NE (root, nullptr);
    VireoRpcHeld<VireoRpc::UsbDevice> device (openFirst (*root));
    ASSERT_NE (device, nullptr);
    VireoRpcHeld<VireoRpc::VireoProgrammer> programmer (root->getProgrammer (device.get()));
    ASSERT_NE (programmer, nullptr);
    EXPECT_EQ (programmer->getNumRanges(), 7u);
    EXPECT_TRUE (device->isValid());
}

TEST_F (WinBackend, TwoRootsLoadTheLibrariesOnceAndTheLastUnloadsThem)
{
    ASSERT_EQ (GetModuleHandleA ("winusb.dll"), nullptr);
    VireoRpc* first = createPlatformRpc();
    ASSERT_NE (first, nullptr);
    const HMODULE loaded = GetModuleHandleA ("winusb.dll");
    EXPECT_NE (loaded, nullptr);

    VireoRpc* second = createPlatformRpc();
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (GetModuleHandleA ("winusb.dll"), loaded);

    first->Release();
    EXPECT_EQ (GetModuleHandleA ("winusb.dll"), loaded);
    second->Release();
    EXPECT_EQ (GetModuleHandleA ("winusb.dll"), nullptr);
}

TEST_F (WinBackend, FiltersReturnMatchingDevicesInTheSetsOrder)
{
    plug ("a", "sample-device.json");
    plug ("b", "minimal-two-ranges.json", "0x1234");
    plug ("c", "sample-device.json", "0x1234");
    VireoRpcHeld<VireoRpc> root (createPlatformRpc());
    ASSERT_NE (root, nullptr);

    const auto every = listed (*root, 0xFFFF, 0xFFFF);
    ASSERT_EQ (every.size(), 3u);
    EXPECT_EQ (every[0], "7504/Vireo Sample Device");

    const auto vendor = listed (*root, 0x1234, 0xFFFF);
    ASSERT_EQ (vendor.size(), 2u);
    EXPECT_EQ (vendor[0], every[1]);
    EXPECT_EQ (vendor[1], "4660/Vireo Sample Device");

    EXPECT_TRUE (listed (*root, 0x1234, 0x0001).empty());
}

TEST_F (WinBackend, ADeviceThatIsOpenIsNotOpenedTwiceAndIsListedAgainOnceClosed)
{
    // WinUSB takes one open file per device: while the program holds the device,
    // a search cannot open it and passes over it.
    plug ("a", "sample-device.json");
    VireoRpcHeld<VireoRpc> root (createPlatformRpc());
    ASSERT_NE (root, nullptr);
    {
        VireoRpcHeld<VireoRpc::UsbDevice> held (openFirst (*root));
        ASSERT_NE (held, nullptr);
        EXPECT_TRUE (listed (*root, 0xFFFF, 0xFFFF).empty());
    }
    EXPECT_EQ (listed (*root, 0xFFFF, 0xFFFF), (std::vector<std::string> { "7504/Vireo Sample Device" }));
    // Listing opens each device and closes it again: a second search finds it too.
    EXPECT_EQ (listed (*root, 0xFFFF, 0xFFFF).size(), 1u);
}

TEST_F (WinBackend, ADeviceWhoseOpenFailedIsListedOnceItIsBack)
{
    // Its path opens but WinUSB finds no device behind it: the file opened for
    // it must be closed, or the device, once back, could not be opened again.
    plug ("a", "sample-device.json");
    writeText (folder + "\\a.unplugged", "");
    VireoRpcHeld<VireoRpc> root (createPlatformRpc());
    ASSERT_NE (root, nullptr);
    EXPECT_TRUE (listed (*root, 0xFFFF, 0xFFFF).empty());

    replug ("a");
    EXPECT_EQ (listed (*root, 0xFFFF, 0xFFFF), (std::vector<std::string> { "7504/Vireo Sample Device" }));
}

TEST_F (WinBackend, ADeviceUnpluggedWhileOpenIsOpenedAgainOncePluggedIn)
{
    // The program still holds the device file of a device that went (Windows
    // keeps an open file): the device, plugged in again, must open anew and
    // answer, while that handle stays dead.
    plug ("a", "sample-device.json");
    VireoRpcHeld<VireoRpc> root (createPlatformRpc());
    ASSERT_NE (root, nullptr);
    VireoRpcHeld<VireoRpc::UsbDevice> device (openFirst (*root));
    ASSERT_NE (device, nullptr);
    VireoRpcHeld<VireoRpc::VireoProgrammer> programmer (root->getProgrammer (device.get()));
    ASSERT_NE (programmer, nullptr);
    VireoRpc::VireoProgrammer::ProgramState state;
    unplug ("a");
    EXPECT_FALSE (programmer->programState (VireoRpc::VireoProgrammer::RangeCheck, state));
    EXPECT_FALSE (device->isValid());

    replug ("a");
    VireoRpcHeld<VireoRpc::UsbDevice> back (openFirst (*root));
    ASSERT_NE (back, nullptr);
    VireoRpcHeld<VireoRpc::VireoProgrammer> again (root->getProgrammer (back.get()));
    ASSERT_NE (again, nullptr);
    EXPECT_TRUE (again->programState (VireoRpc::VireoProgrammer::RangeCheck, state));
    EXPECT_TRUE (back->isValid());
    EXPECT_FALSE (device->isValid()) << "the handle from before the unplug came back to life";
}

TEST_F (WinBackend, WinUsbTakesOnlyADeviceFileOpenedForOverlappedIo)
{
    // As WinUsb_Initialize documents: a handle opened without
    // FILE_FLAG_OVERLAPPED is refused with ERROR_INVALID_HANDLE.
    plug ("a", "sample-device.json");
    VireoRpcHeld<VireoRpc> root (createPlatformRpc());
    ASSERT_NE (root, nullptr);
    // The search sends the program's device files through the stand-ins' book.
    ASSERT_EQ (listed (*root, 0xFFFF, 0xFFFF).size(), 1u);

    const HMODULE winUsb = LoadLibraryExA ("winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE (winUsb, nullptr);
    const auto initialize = reinterpret_cast<decltype (&WinUsb_Initialize)> (
        reinterpret_cast<void (*)()> (GetProcAddress (winUsb, "WinUsb_Initialize")));
    const auto free = reinterpret_cast<decltype (&WinUsb_Free)> (
        reinterpret_cast<void (*)()> (GetProcAddress (winUsb, "WinUsb_Free")));
    ASSERT_NE (initialize, nullptr);
    ASSERT_NE (free, nullptr);

    struct Case
    {
        const char* what;
        DWORD flags;
        bool taken;
    };
    const Case cases[] = {
        { "opened for overlapped I/O", FILE_FLAG_OVERLAPPED, true },
        { "opened without FILE_FLAG_OVERLAPPED", FILE_ATTRIBUTE_NORMAL, false },
        { "opened with other flags only", FILE_FLAG_WRITE_THROUGH, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const HANDLE file = CreateFileA ((folder + "\\a.node").c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, c.flags, nullptr);
        ASSERT_NE (file, INVALID_HANDLE_VALUE);
        WINUSB_INTERFACE_HANDLE handle = nullptr;
        SetLastError (ERROR_SUCCESS);
        const BOOL initialized = initialize (file, &handle);
        EXPECT_EQ (initialized != FALSE, c.taken);
        if (initialized)
            EXPECT_TRUE (free (handle));
        else
            EXPECT_EQ (GetLastError(), (DWORD) ERROR_INVALID_HANDLE);
        CloseHandle (file);
    }
    FreeLibrary (winUsb);
}

// Requests whose data blocks go out queued: small blocks, many of them, more
// than the backend keeps under way at once.
using testsupport::manyBlocks;
using testsupport::smallBlockBytes;
using testsupport::smallFragmentWords;

std::vector<uint8_t> makeImage (size_t bytes, unsigned seed)
{
    std::vector<uint8_t> image (bytes);
    for (size_t i = 0; i < bytes; ++i)
        image[i] = (uint8_t) ((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return image;
}

std::string hex (const uint8_t* bytes, size_t length)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < length; ++i)
    {
        std::snprintf (byte, sizeof (byte), "%02x", bytes[i]);
        text += byte;
    }
    return text;
}

// The request of a programBlock with blockCount blocks, as the device must see it.
std::string programBlockRequest (unsigned blockCount)
{
    const auto request = testsupport::programBlockRequest (blockCount);
    return hex (request.data(), request.size());
}

class WinBackendQueued : public WinBackend
{
protected:
    // A device "a" with 64-byte blocks and the given faults, its OUT transfers
    // recorded, opened with a transfer begun at the start of its first range.
    const VireoRpc::VireoProgrammer::RangeInfo* begin (const std::string& faults)
    {
        writeText (folder + "\\a.record", "");
        auto json = readText (descriptions + "\\sample-device.json");
        const auto words = json.find ("\"fragmentWords\": 2048");
        const auto last = json.rfind ('}');
        if (words == std::string::npos || last == std::string::npos || last < words)
            return fault ("the sample device's description changed");
        json.replace (last, 1, ", \"faults\": { " + faults + " } }");
        json.replace (words, 21, "\"fragmentWords\": 32");
        writeText (folder + "\\a.json", json);
        replug ("a");
        root.reset (createPlatformRpc());
        if (root == nullptr)
            return fault ("no root");
        device.reset (openFirst (*root));
        if (device == nullptr)
            return fault ("no device");
        programmer.reset (root->getProgrammer (device.get()));
        if (programmer == nullptr)
            return fault ("no programmer");
        const auto* range = programmer->getRange (0);
        return range->programBegin (range->start) ? range : fault ("programBegin failed");
    }

    static const VireoRpc::VireoProgrammer::RangeInfo* fault (const char* what)
    {
        ADD_FAILURE() << what;
        return nullptr;
    }

    // Closes the device, which writes what it holds and what it received.
    void close()
    {
        programmer.reset();
        device.reset();
        root.reset();
    }

    // The OUT transfers the device received: whether it took each, and its bytes.
    std::vector<std::pair<bool, std::string>> outTransfers()
    {
        std::vector<std::pair<bool, std::string>> transfers;
        std::istringstream in (readText (folder + "\\a.out"));
        int accepted = 0;
        std::string bytes;
        while (in >> accepted >> bytes)
            transfers.emplace_back (accepted == 1, bytes);
        return transfers;
    }

    // Where the request of the data phase sits among the OUT transfers.
    static size_t find (const std::vector<std::pair<bool, std::string>>& transfers, size_t from)
    {
        for (size_t t = from; t < transfers.size(); ++t)
            if (transfers[t].second == programBlockRequest (manyBlocks))
                return t;
        return transfers.size();
    }

    // What the program asked of the pipes, one call a line (StandInWinUsb.cpp).
    std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::istringstream in (readText (folder + "\\a.calls"));
        for (std::string line; std::getline (in, line);)
        {
            if (! line.empty() && line.back() == '\r')
                line.pop_back(); // written in text mode
            if (! line.empty())
                lines.push_back (line);
        }
        return lines;
    }

    static size_t count (const std::vector<std::string>& lines, const std::string& line)
    {
        return (size_t) std::count (lines.begin(), lines.end(), line);
    }

    // The transfers started after the first AbortPipe of the program.
    static std::vector<std::string> startedAfterAbort (const std::vector<std::string>& lines)
    {
        std::vector<std::string> started;
        auto at = std::find_if (lines.begin(), lines.end(),
                                [] (const std::string& line) { return line.rfind ("AbortPipe", 0) == 0; });
        for (; at != lines.end(); ++at)
            if (at->rfind ("ReadPipe", 0) == 0 || at->rfind ("WritePipe", 0) == 0)
                started.push_back (*at);
        return started;
    }

    // A request run on another thread has ended. One still under way after 20
    // seconds fails the test and is cut with a cancel so that the test can end;
    // one that even a cancel does not end stops the test program, rather than
    // leave the run hanging.
    bool ends (std::future<bool>& request, const std::string& what)
    {
        if (request.wait_for (std::chrono::seconds (20)) == std::future_status::ready)
            return true;
        ADD_FAILURE() << what << ": still under way after 20 s";
        root->cancelTransfers();
        if (request.wait_for (std::chrono::seconds (20)) == std::future_status::ready)
            return false;
        std::printf ("FATAL: %s: still under way after 20 s, and a cancel did not end it\n", what.c_str());
        std::fflush (stdout);
        TerminateProcess (GetCurrentProcess(), 3);
        return false;
    }

    // Waits until the stand-in holds the completion of the request NAME.hold names.
    bool held()
    {
        for (int wait = 0; GetFileAttributesA ((folder + "\\a.held").c_str()) == INVALID_FILE_ATTRIBUTES; ++wait)
        {
            if (wait == 2000)
                return false;
            Sleep (10);
        }
        return true;
    }

    std::vector<uint8_t> firstRangeMemory()
    {
        const auto memory = readText (folder + "\\a.range0.bin");
        return { memory.begin(), memory.end() };
    }

    // The device is closed before the test counts what was left open.
    void TearDown() override
    {
        close();
        WinBackend::TearDown();
    }

    VireoRpcHeld<VireoRpc> root;
    VireoRpcHeld<VireoRpc::UsbDevice> device;
    VireoRpcHeld<VireoRpc::VireoProgrammer> programmer;
};

// The OUT transfers since the device was opened by begin(): Identify, the
// description, ProgramBegin, then the data phase's request, then its blocks.
constexpr unsigned dataRequestTransfer = 4;

TEST_F (WinBackendQueued, AStallHaltsThePipeAndTheRequestAbortsWhatWaitsBehindIt)
{
    // A stalled transfer fails; WinUSB keeps what is queued behind it on the
    // halted pipe pending, and the reply's read waits for a reply that never
    // comes: the request ends only because it aborts both pipes itself.
    struct Case
    {
        const char* what;
        unsigned stalledTransfer; // of the OUT pipe since the open
        size_t blocksWritten;     // whole blocks the device took
    };
    const Case cases[] = {
        { "the request itself stalls", dataRequestTransfer, 0 },
        { "the first block stalls", dataRequestTransfer + 1, 0 },
        { "a block deep in the queue stalls", dataRequestTransfer + 97, 96 },
        { "the last block stalls", dataRequestTransfer + manyBlocks, manyBlocks - 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TearDown();
        SetUp();
        writeText (folder + "\\a.stall", "out " + std::to_string (c.stalledTransfer) + "\n");
        const auto* range = begin ("");
        ASSERT_NE (range, nullptr);
        const auto image = makeImage (manyBlocks * smallBlockBytes, 3);

        auto request = std::async (std::launch::async, [range, &image] {
            return range->programBlock (image.data(), smallFragmentWords, manyBlocks);
        });
        ASSERT_TRUE (ends (request, "a request with a stalled transfer"));
        EXPECT_FALSE (request.get());
        EXPECT_FALSE (device->isValid());
        close();
        // Each pipe is reset once the request has ended, which clears the
        // stall on the device's endpoint too.
        const auto log = calls();
        EXPECT_EQ (count (log, "ResetPipe 02"), 1u);
        EXPECT_EQ (count (log, "ResetPipe 81"), 1u);

        // The device took what came before the stall, and nothing from it on.
        const auto transfers = outTransfers();
        const size_t at = find (transfers, 0);
        if (c.stalledTransfer == dataRequestTransfer)
        {
            EXPECT_EQ (at, transfers.size()) << "the stalled request reached the device";
        }
        else
        {
            ASSERT_EQ (transfers.size(), at + 1 + c.blocksWritten);
            for (size_t block = 0; block < c.blocksWritten; ++block)
                EXPECT_EQ (transfers[at + 1 + block].second,
                           hex (image.data() + block * smallBlockBytes, smallBlockBytes))
                    << "block " << block;
        }
        const auto memory = firstRangeMemory();
        const size_t written = c.blocksWritten * smallBlockBytes;
        ASSERT_GE (memory.size(), written);
        EXPECT_TRUE (std::equal (image.begin(), image.begin() + (ptrdiff_t) written, memory.begin()));
        EXPECT_TRUE (std::all_of (memory.begin() + (ptrdiff_t) written, memory.end(),
                                  [] (uint8_t b) { return b == 0xFF; }));
    }
}

TEST_F (WinBackendQueued, ThePipePoliciesTransfersRelyOnAreSetAtOpenWhateverWasLeftBefore)
{
    // The stand-in starts every pipe with policies another program might have
    // left, and fails a transfer on a pipe whose policies differ from these.
    const auto* range = begin ("");
    ASSERT_NE (range, nullptr);
    const auto image = makeImage (4 * smallBlockBytes, 5);
    EXPECT_TRUE (range->programBlock (image.data(), smallFragmentWords, 4));
    EXPECT_TRUE (range->programEnd());
    close();

    const auto log = calls();
    const auto firstTransfer = std::find_if (log.begin(), log.end(), [] (const std::string& line) {
        return line.rfind ("WritePipe", 0) == 0 || line.rfind ("ReadPipe", 0) == 0;
    });
    const std::vector<std::string> setBeforeTransfers (log.begin(), firstTransfer);
    // Pipe, policy, value: no time-out of WinUSB's own, through WinUSB's queue,
    // short packets end a read and what a read leaves stays for the next,
    // stalls stay until the pipe is reset, no zero-length packet after a write.
    for (const char* policy :
         { "SetPipePolicy 81 03 0", "SetPipePolicy 02 03 0", "SetPipePolicy 81 07 0", "SetPipePolicy 81 05 1",
           "SetPipePolicy 81 06 0", "SetPipePolicy 81 04 0", "SetPipePolicy 81 02 0", "SetPipePolicy 02 01 0" })
        EXPECT_EQ (count (setBeforeTransfers, policy), 1u) << policy;
    EXPECT_EQ (count (log, "WritePipe 02 policy-not-emulated"), 0u);
    EXPECT_EQ (count (log, "ReadPipe 81 policy-not-emulated"), 0u);
}

TEST_F (WinBackendQueued, TransfersThatCompleteWithinTheCallAreTakenAsTheyCome)
{
    // Windows may complete a transfer before WinUsb_WritePipe or
    // WinUsb_ReadPipe returns (TRUE, the OVERLAPPED already filled in) instead
    // of leaving it pending: every transfer, or every second or third one.
    for (const unsigned every : { 1u, 2u, 3u })
    {
        SCOPED_TRACE ("every " + std::to_string (every) + " transfer(s) at once");
        TearDown();
        SetUp();
        writeText (folder + "\\a.immediate", std::to_string (every) + "\n");
        const auto* range = begin ("");
        ASSERT_NE (range, nullptr);
        const auto image = makeImage (2 * manyBlocks * smallBlockBytes, 17 + every);
        ASSERT_TRUE (range->programBlock (image.data(), smallFragmentWords, manyBlocks));
        EXPECT_EQ (device->getReplyStatus(), 0u);
        ASSERT_TRUE (range->programBlock (image.data() + manyBlocks * smallBlockBytes, smallFragmentWords, manyBlocks));
        EXPECT_EQ (device->getReplyStatus(), 0u);
        EXPECT_TRUE (range->programEnd());
        VireoRpc::VireoProgrammer::ProgramState state;
        EXPECT_TRUE (programmer->programState (VireoRpc::VireoProgrammer::RangeCheck, state));
        EXPECT_TRUE (device->isValid());
        close();

        // Both kinds of completion came, on both pipes.
        const auto log = calls();
        EXPECT_GT (count (log, "WritePipe 02 at-once"), 0u);
        EXPECT_GT (count (log, "ReadPipe 81 at-once"), 0u);
        if (every > 1)
        {
            EXPECT_GT (count (log, "WritePipe 02 pending"), 0u);
        }

        const auto transfers = outTransfers();
        size_t t = 0;
        for (unsigned request = 0; request < 2; ++request)
        {
            t = find (transfers, t);
            ASSERT_LE (t + 1 + manyBlocks, transfers.size()) << "request " << request;
            ++t;
            for (size_t block = 0; block < manyBlocks; ++block, ++t)
                EXPECT_EQ (transfers[t].second,
                           hex (image.data() + (request * manyBlocks + block) * smallBlockBytes, smallBlockBytes))
                    << "request " << request << " block " << block;
        }
        const auto memory = firstRangeMemory();
        ASSERT_GE (memory.size(), image.size());
        EXPECT_TRUE (std::equal (image.begin(), image.end(), memory.begin()));
    }
}

TEST_F (WinBackendQueued, TransfersThatFailWithinTheCallFailTheRequest)
{
    // A transfer may also fail before the call returns (FALSE with its error):
    // nothing completes for it, and nothing after it reaches the device.
    struct Case
    {
        const char* what;
        const char* faults;
        bool queued;          // a data request, else a plain one
        size_t blocksWritten; // of the data request
    };
    const Case cases[] = {
        { "a block deep in the queue", "\"failAtBlock\": 97", true, 96 },
        { "the data request itself", "\"failAtTransaction\": 4", true, 0 },
        { "a plain request", "\"failAtTransaction\": 4", false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TearDown();
        SetUp();
        writeText (folder + "\\a.immediate", "1\n");
        const auto* range = begin (c.faults);
        ASSERT_NE (range, nullptr);
        const auto image = makeImage (manyBlocks * smallBlockBytes, 23);
        auto request = std::async (std::launch::async, [this, range, &image, &c] {
            VireoRpc::VireoProgrammer::ProgramState state;
            return c.queued ? range->programBlock (image.data(), smallFragmentWords, manyBlocks)
                            : programmer->programState (VireoRpc::VireoProgrammer::RangeCheck, state);
        });
        ASSERT_TRUE (ends (request, "a request with a transfer that failed at once"));
        EXPECT_FALSE (request.get());
        EXPECT_FALSE (device->isValid());
        close();

        EXPECT_EQ (count (calls(), "WritePipe 02 failed-at-once"), 1u);
        const auto transfers = outTransfers();
        ASSERT_FALSE (transfers.empty());
        EXPECT_FALSE (transfers.back().first) << "something reached the device after the failure";
        if (! c.queued || c.blocksWritten == 0)
            continue;
        const size_t at = find (transfers, 0);
        ASSERT_EQ (transfers.size(), at + 1 + c.blocksWritten + 1);
        const auto memory = firstRangeMemory();
        const size_t written = c.blocksWritten * smallBlockBytes;
        ASSERT_GE (memory.size(), written);
        EXPECT_TRUE (std::equal (image.begin(), image.begin() + (ptrdiff_t) written, memory.begin()));
    }
}

TEST_F (WinBackendQueued, ACancelBetweenARequestsWriteAndItsReadStartsNoRead)
{
    // WinUsb_AbortPipe cancels only what is pending at that moment. Here the
    // cancel lands after the device has taken the request and before the
    // program has seen the write complete; the device never answers this
    // request, so a read started after the cancel would wait for nothing.
    writeText (folder + "\\a.hold", "1007\n");
    ASSERT_NE (begin ("\"silent\": \"ProgramState\""), nullptr);
    auto request = std::async (std::launch::async, [this] {
        VireoRpc::VireoProgrammer::ProgramState state;
        return programmer->programState (VireoRpc::VireoProgrammer::RangeCheck, state);
    });
    ASSERT_TRUE (held()) << "the state request never reached the device";

    root->cancelTransfers();
    DeleteFileA ((folder + "\\a.hold").c_str());
    ASSERT_TRUE (ends (request, "a request cancelled between its write and its read"));
    EXPECT_FALSE (request.get());
    EXPECT_FALSE (device->isValid());
    close();

    const auto log = calls();
    EXPECT_EQ (count (log, "AbortPipe 81"), 1u);
    EXPECT_EQ (count (log, "AbortPipe 02"), 1u);
    EXPECT_EQ (startedAfterAbort (log), std::vector<std::string> {});
}

TEST_F (WinBackendQueued, ACancelWithNothingUnderWayStopsTheNextRequestBeforeItReachesTheDevice)
{
    // The cancel aborts both pipes while they are idle, which leaves WinUSB as it
    // was: the next request must be stopped by the program itself.
    for (const bool queued : { false, true })
    {
        SCOPED_TRACE (queued ? "a data request" : "a plain request");
        TearDown();
        SetUp();
        const auto* range = begin ("");
        ASSERT_NE (range, nullptr);
        const auto requests = readText (folder + "\\a.transcript");

        root->cancelTransfers();
        const auto image = makeImage (manyBlocks * smallBlockBytes, 29);
        VireoRpc::VireoProgrammer::ProgramState state;
        EXPECT_FALSE (queued ? range->programBlock (image.data(), smallFragmentWords, manyBlocks)
                             : programmer->programState (VireoRpc::VireoProgrammer::RangeCheck, state));
        EXPECT_FALSE (device->isValid());
        close();

        EXPECT_EQ (startedAfterAbort (calls()), std::vector<std::string> {});
        EXPECT_EQ (readText (folder + "\\a.transcript"), requests) << "a request reached the device";
    }
}

TEST_F (WinBackendQueued, ARequestTheDeviceNeverAnswersFailsAtItsTimeOutWithNothingLeftPending)
{
    // The read of the reply stays pending for ever: the request gives it up at
    // its time-out, and only an abort brings the pending read back.
    for (const bool queued : { false, true })
    {
        SCOPED_TRACE (queued ? "a data request" : "a plain request");
        TearDown();
        SetUp();
        const auto* range = begin (queued ? "\"silent\": \"ProgramBlock\"" : "\"silent\": \"ProgramState\"");
        ASSERT_NE (range, nullptr);
        const auto image = makeImage (manyBlocks * smallBlockBytes, 31);
        auto request = std::async (std::launch::async, [this, range, &image, queued] {
            VireoRpc::VireoProgrammer::ProgramState state;
            return queued ? range->programBlock (image.data(), smallFragmentWords, manyBlocks)
                          : programmer->programState (VireoRpc::VireoProgrammer::RangeCheck, state);
        });
        ASSERT_TRUE (ends (request, "a request the device never answers"));
        EXPECT_FALSE (request.get());
        EXPECT_FALSE (device->isValid());
        close();

        // The read was given up by the program, not by the cancel of this test.
        const auto log = calls();
        EXPECT_EQ (count (log, "AbortPipe 81"), 1u);
        EXPECT_EQ (startedAfterAbort (log), std::vector<std::string> {});
    }
}
} // namespace
