// Checks on what the stand-in system libraries of this process saw the program
// open: after a test, nothing of the devices may be left open.

#pragma once

#include "StandInHandles.h"

#include <gtest/gtest.h>

namespace StandIn
{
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
