#pragma once

// The devices vireo-flash works on: the compatible devices found as the window
// finds them, the ones a command line chooses, how each is named to a person
// and to a program, and why none could be used. The commands decide which
// devices they need; everything that reaches the USB devices to find them is
// here.

#include "FlashOptions.h"
#include "VireoRpc.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

class Report;

struct FoundDevice
{
    VireoRpcHeld<VireoRpc::UsbDevice> device;           // null for one that did not answer
    VireoRpcHeld<VireoRpc::VireoProgrammer> programmer; // released before its device
    int bus = 0;                                        // where the platform's location is a bus and an address
    int address = 0;
    juce::String id;      // the location ("BUS:ADDR" on Linux), unique among the attached devices
    bool located = false; // the platform told the location (else id is "#N")
    uint16_t vendorID = 0, productID = 0;
    juce::String serial;
    juce::String label;   // as the window lists it
    juce::String release; // bcdDevice as four hex digits ("0204")
};

// The compatible devices that answered discovery, and those that did not: their
// requests failed (a device that stopped answering, or one pulled out meanwhile).
// One that did not answer is still attached: it is known by what it told on
// being opened, and is let go. A device another program holds cannot be asked
// anything: it is known only by its place.
struct Discovery
{
    std::vector<std::unique_ptr<FoundDevice>> found;
    std::vector<std::unique_ptr<FoundDevice>> silent; // without device and programmer
    int notAnswering = 0;                             // silent's count
    juce::StringArray busy;                           // the places of devices in use by another program, in order
};

// What vireo-flash advises when a device stopped answering: there is no
// Refresh button here, and a device that hung needs to be plugged in again.
extern const char* const flashReconnectAdvice;

// How often the attached devices are listed while waiting for one.
constexpr int listingIntervalMs = 250;

// The platform's USB backend, or null, told on the report, when it cannot be started.
VireoRpc* openUsb (Report& report);

// wanted, when given, is told where each listed device sits before anything
// opens it, and decides whether it is opened and asked at all. In the order
// of their places, the same in every run (found and silent alike).
Discovery findDevices (VireoRpc& rpc, const std::function<bool (const juce::String& place)>& wanted = {});

// Tells of the devices that did not answer, on stderr and as an event.
void reportNotAnswering (const Discovery& discovery, Report& report);

// A choice names a device by its serial number, its place (bus and address, or
// the location text list shows), or its IDs.
bool matchesChoice (const FoundDevice& found, const juce::String& choice);

// Without choices every device is chosen.
bool matchesAnyChoice (const FoundDevice& found, const juce::StringArray& choices);

// "Label (place, serial S)", for a person.
juce::String describe (const FoundDevice& found);

// The JSON form's fields of a device: label, serial, bus, address, vendorID,
// productID, release.
juce::NamedValueSet deviceFields (const FoundDevice& found);

// Says why no device can be used: none answered, none attached, or none this
// user may open.
void explainNoDevice (VireoRpc& rpc, const Discovery& discovery, Report& report);

// Waits this long, or less when a stop comes.
void pauseUnlessStopped (int milliseconds);

// Seconds on a monotonic clock.
double monotonicSeconds();

// How many of the devices found a command takes.
enum class DeviceRule
{
    everyChosen,        // every compatible device, or every one chosen
    oneUnlessAllChosen, // exactly one, unless --all or several --device choose more
};

// The devices a command works on: found (with --wait, once they answer or
// the time is up), chosen as the selection and the rule say. exitVerified with
// chosen filled (pointing into discovery), else the exit status, told on the
// report.
int chooseDevices (VireoRpc& rpc, const FlashOptions::DeviceSelection& selection, DeviceRule rule, Report& report,
                   Discovery& discovery, std::vector<FoundDevice*>& chosen);
