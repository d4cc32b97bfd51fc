#pragma once

// Every place an update can lose its device. One whole update of a small archive
// (compressed and stored files, busy finalize, verify and state replies, a restart
// accepted) is counted request by request; then it is repeated with the device
// failing at request k, in one of three ways: gone before request k reaches it,
// gone while request k is under way (in the middle of its data phase, or before
// its reply), or, still plugged in, no longer answering from the middle of
// request k on. Each time the dialog must end in the state its failure rules
// prescribe, with nothing sent after the failure and nothing reported as done
// that was not verified, a device that stopped answering holding it no longer
// than the transfer time-out and a little more; plugged in again, Refresh and
// Start must write every file byte for byte.
//
// The same runs go through every layer that carries a device: the bus says where
// the device is plugged in.

#include "DialogTestSupport.h"

#include <functional>
#include <string>
#include <vector>

namespace UnplugMatrix
{

// Where the matrix plugs its device in.
class Bus
{
public:
    virtual ~Bus() = default;
    virtual const char* name() const = 0;
    // Words per data block of the device: larger blocks mean fewer transfers.
    virtual uint16_t fragmentWordSize() const { return 32; }
    // Plugs in a device made from the description, in place of the previous one.
    virtual void plug (const emu::DeviceDescription& description) = 0;
    // The device is back after it went away, without its fault.
    virtual void replug() = 0;
    // True once the device has gone away.
    virtual bool isGone() = 0;
    // Requests the device received since it was plugged in by plug().
    virtual std::vector<emu::TranscriptEntry> transcript() = 0;
    // What the device's memory range holds now.
    virtual std::vector<uint8_t> memory (size_t rangeIndex) = 0;
};

// Which k to run, given the undisturbed update's requests; every k when it returns
// an empty list.
using KChoice = std::function<std::vector<size_t> (const std::vector<emu::TranscriptEntry>& update)>;

// How the device fails at request k.
enum class Way
{
    goneBefore, // unplugged before the request reaches it
    goneDuring, // unplugged in the middle of the request
    silent      // stops answering in the middle of the request, still plugged in
};

// Runs the matrix on the bus (inside a test: failures are the test's), printing the
// k covered and the result as passed/run for each way.
void run (Bus& bus, const KChoice& chooseKs, const std::vector<Way>& ways = { Way::goneBefore, Way::goneDuring });

// The k of the first request of each run of equal requests (same command, same
// state), and of every state request: one of every kind of request at every
// place it occurs in the update, and every busy poll of every state.
std::vector<size_t> firstOfEachKind (const std::vector<emu::TranscriptEntry>& update);

} // namespace UnplugMatrix
