// Checks on what the stand-in system libraries of this process saw the program
// open: after a test, nothing of the devices may be left open; and the folder
// a test program keeps its devices in.

#pragma once

#include "StandInHandles.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace StandIn
{
// A folder of this process's own for its devices, made under the temporary
// folder with a name that starts with stem; empty when none could be made.
// CreateDirectoryA makes a folder or fails, so a name another run holds is
// never shared: Wine hands process IDs out again, and a run that was killed
// leaves its folder, with its devices in it, under a name the next run would
// otherwise take.
inline std::string makeOwnFolder (const std::string& stem)
{
    char temp[MAX_PATH] = {};
    GetTempPathA (MAX_PATH, temp);
    const auto base = std::string (temp) + stem + std::to_string (GetCurrentProcessId()) + "-";
    const auto start = (unsigned) GetTickCount();
    for (unsigned attempt = 0; attempt < 1000; ++attempt)
    {
        const auto candidate = base + std::to_string (start + attempt);
        if (CreateDirectoryA (candidate.c_str(), nullptr))
            return candidate;
    }
    return std::string();
}

// Every handle, event and device information list the program opened is
// closed again; the count starts afresh for the next test. Nothing to check
// while no stand-in is loaded (no device was listed in this process yet).
inline void expectNothingLeftOpen()
{
    const auto* book = handleBook();
    if (book == nullptr)
        return;
    const auto open = book->openHandles();
    EXPECT_EQ (open.deviceFiles, 0u) << "device files left open";
    EXPECT_EQ (open.winUsbHandles, 0u) << "WinUSB handles left open";
    EXPECT_EQ (open.events, 0u) << "events left open";
    EXPECT_EQ (open.deviceInfoLists, 0u) << "device information lists left open";
    EXPECT_EQ (open.unseenEvents, 0u) << "transfers were given events that the book did not see made";
    book->forget();
}
} // namespace StandIn
