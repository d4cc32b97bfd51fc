// The devices vireo-flash works on: discovery, the choice among them, how each
// is named, and why none could be used.

#include "FlashDevices.h"

#include "FlashExit.h"
#include "FlashPlatform.h"
#include "FlashReport.h"
#include "FlashStation.h"
#include "UpdateEngine.h"
#include "UpdateWords.h"
#include "VireoRpcPlatform.h"

#include <algorithm>
#include <chrono>
#include <cstring>

const char* const flashReconnectAdvice = "Check the cable, plug the device in again and run vireo-flash again.";

VireoRpc* openUsb (Report& report)
{
    auto* rpc = createPlatformRpc();
    if (rpc == nullptr)
        report.note ("vireo-flash: the USB devices cannot be reached (" + juce::String (FlashPlatform::usbServiceName())
                     + " could not be started)");
    return rpc;
}

namespace
{

// An enumeration that notes the places of the devices it could not open
// because another handle holds them.
class BusyNoting final : public VireoRpc::Enumerator
{
public:
    BusyNoting (VireoRpc::Enumerator& e, juce::StringArray& places) : inner (e), busy (places) {}

    VireoRpc::UsbDevice* getDevice() override
    {
        auto* device = inner.getDevice();
        if (device == nullptr && inner.isBusy())
            busy.add (inner.getLocation());
        return device;
    }
    bool next() override { return inner.next(); }
    bool isValid() const override { return inner.isValid(); }
    const char* getLocation() const override { return inner.getLocation(); }
    bool isBusy() const override { return inner.isBusy(); }

private:
    VireoRpc::Enumerator& inner;
    juce::StringArray& busy;
};

} // namespace

Discovery findDevices (VireoRpc& rpc, const std::function<bool (const juce::String& place)>& wanted)
{
    Discovery discovery;
    auto& found = discovery.found;
    VireoRpcHeld<VireoRpc::Enumerator> enumerator { rpc.EnumerateCompatibleDevices (0xFFFF, 0xFFFF) };
    if (enumerator == nullptr)
        return discovery;
    BusyNoting noting (*enumerator, discovery.busy);
    discovery.notAnswering =
        UpdateEngine::discoverDevices (rpc, noting, wanted, [&found] (auto&& device, auto&& programmer) {
            auto entry = std::make_unique<FoundDevice>();
            entry->device = std::move (device);
            entry->programmer = std::move (programmer);
            entry->id = entry->device->getLocation();
            if (entry->id.isEmpty())
                entry->id = "#" + juce::String (found.size() + 1);
            const auto first = entry->id.upToFirstOccurrenceOf (":", false, false);
            const auto second = entry->id.fromFirstOccurrenceOf (":", false, false);
            if (first.containsOnly ("0123456789") && second.containsOnly ("0123456789") && first.isNotEmpty()
                && second.isNotEmpty())
            {
                entry->bus = first.getIntValue();
                entry->address = second.getIntValue();
            }
            if (const char* serial = entry->device->getSerialNumber())
                entry->serial = UpdateEngine::fromLatin1 (serial, std::strlen (serial));
            entry->label = UpdateEngine::labelOf (*entry->device);
            found.push_back (std::move (entry));
        });
    // In the order of their places, the same in every run.
    std::stable_sort (found.begin(), found.end(), [] (const auto& a, const auto& b) {
        return a->bus != b->bus ? a->bus < b->bus : a->address != b->address ? a->address < b->address : a->id < b->id;
    });
    discovery.busy.sort (false);
    return discovery;
}

void reportNotAnswering (const Discovery& discovery, Report& report)
{
    const int count = discovery.notAnswering;
    if (count == 0)
        return;
    const auto text = UpdateWords::notAnswering (count, {});
    report.say ("vireo-flash: " + text);
    if (report.getForm() == Report::Form::json)
    {
        juce::NamedValueSet fields;
        fields.set ("count", count);
        fields.set ("text", text);
        report.event ({}, "not-answering", {}, fields);
    }
}

namespace
{

bool isHex4 (const juce::String& text)
{
    return text.length() == 4 && text.containsOnly ("0123456789abcdefABCDEF");
}

bool isDecimal (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= 3 && text.containsOnly ("0123456789");
}

} // namespace

bool matchesChoice (const FoundDevice& found, const juce::String& choice)
{
    if (found.serial.isNotEmpty() && found.serial == choice)
        return true;
    if (found.device->getLocation()[0] != 0 && choice.equalsIgnoreCase (found.id))
        return true;
    const auto first = choice.upToFirstOccurrenceOf (":", false, false);
    const auto second = choice.fromFirstOccurrenceOf (":", false, false);
    if (! choice.contains (":") || second.contains (":"))
        return false;
    if (isDecimal (first) && isDecimal (second) && first.getIntValue() == found.bus
        && second.getIntValue() == found.address)
        return true;
    return isHex4 (first) && isHex4 (second) && first.getHexValue32() == found.device->getVendorID()
           && second.getHexValue32() == found.device->getProductID();
}

bool matchesAnyChoice (const FoundDevice& found, const juce::StringArray& choices)
{
    return choices.isEmpty() || std::any_of (choices.begin(), choices.end(), [&] (const auto& choice) {
               return matchesChoice (found, choice);
           });
}

juce::String describe (const FoundDevice& found)
{
    auto text = Report::oneLine (found.label) + " (" + found.id;
    if (found.serial.isNotEmpty())
        text << ", serial " << Report::oneLine (found.serial);
    return text + ")";
}

juce::NamedValueSet deviceFields (const FoundDevice& found)
{
    juce::NamedValueSet fields;
    fields.set ("label", found.label);
    fields.set ("serial", found.serial);
    fields.set ("bus", found.bus);
    fields.set ("address", found.address);
    fields.set ("vendorID",
                juce::String::toHexString ((int) found.device->getVendorID()).paddedLeft ('0', 4).toUpperCase());
    fields.set ("productID",
                juce::String::toHexString ((int) found.device->getProductID()).paddedLeft ('0', 4).toUpperCase());
    return fields;
}

void explainNoDevice (VireoRpc& rpc, const Discovery& discovery, Report& report)
{
    if (! discovery.busy.isEmpty() && discovery.notAnswering == 0)
        report.note (juce::String ("vireo-flash: the compatible devices attached are ") + FlashStation::busyText);
    else if (discovery.notAnswering > 0)
        report.note ("vireo-flash: no compatible device answered");
    else if (rpc.getDevicesDeniedAccess() > 0)
        report.note ("vireo-flash: " + UpdateWords::noPermission ("."));
    else
        report.note ("vireo-flash: no compatible device is attached");
}

double monotonicSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void pauseUnlessStopped (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;
    while (! FlashPlatform::stopRequested() && juce::Time::getMillisecondCounterHiRes() < end)
        juce::Thread::sleep (20);
}

namespace
{

// True when the devices found satisfy the choices: each chosen device is there,
// or without choices at least one device.
bool choicesMet (const Discovery& discovery, const juce::StringArray& choices)
{
    if (choices.isEmpty())
        return ! discovery.found.empty();
    return std::all_of (choices.begin(), choices.end(), [&] (const auto& choice) {
        return std::any_of (discovery.found.begin(), discovery.found.end(),
                            [&] (const auto& entry) { return matchesChoice (*entry, choice); });
    });
}

// --wait: lists the devices until the choices are met, the time is up or a stop
// comes. A device that does not answer yet is asked again at the next listing.
Discovery waitForDevices (const FlashOptions::DeviceSelection& selection, VireoRpc& rpc, Report& report)
{
    const double end = selection.waitSeconds < 0 ? -1 : monotonicSeconds() + selection.waitSeconds;
    for (bool told = false;; told = true)
    {
        auto discovery = findDevices (rpc);
        if (choicesMet (discovery, selection.devices) || FlashPlatform::stopRequested()
            || (end >= 0 && monotonicSeconds() >= end))
            return discovery;
        if (! told)
            FlashStation::sayWaiting (report, selection.waitSeconds < 0
                                                  ? juce::String ("waiting for a compatible device (Ctrl-C ends)")
                                                  : "waiting up to " + juce::String (selection.waitSeconds)
                                                        + " s for a compatible device");
        pauseUnlessStopped (end < 0 ? listingIntervalMs
                                    : juce::jlimit (0, listingIntervalMs, (int) ((end - monotonicSeconds()) * 1000)));
    }
}

} // namespace

int chooseDevices (VireoRpc& rpc, const FlashOptions::DeviceSelection& selection, DeviceRule rule, Report& report,
                   Discovery& discovery, std::vector<FoundDevice*>& chosen)
{
    discovery = selection.wait ? waitForDevices (selection, rpc, report) : findDevices (rpc);
    if (selection.wait && FlashPlatform::stopRequested())
    {
        report.note ("vireo-flash: stopped while waiting; nothing was written");
        return exitCancelled;
    }
    const auto& found = discovery.found;
    const auto& choices = selection.devices;
    for (auto& entry : found)
        if (matchesAnyChoice (*entry, choices))
            chosen.push_back (entry.get());

    report.setNameDevices (chosen.size() > 1);
    reportNotAnswering (discovery, report);

    // Each device chosen by name has to be there: a bench that names its units
    // does not want some of them left out unnoticed.
    juce::StringArray missing;
    for (const auto& choice : choices)
        if (std::none_of (found.begin(), found.end(),
                          [&] (const auto& entry) { return matchesChoice (*entry, choice); }))
            missing.add (Report::oneLine (choice));
    if (chosen.empty() || (choices.size() > 1 && ! missing.isEmpty()))
    {
        if (! missing.isEmpty() && ! found.empty())
            report.note ("vireo-flash: no compatible device matches " + missing.joinIntoString (", "));
        else
            explainNoDevice (rpc, discovery, report);
        return exitNoDevice;
    }
    if (rule == DeviceRule::oneUnlessAllChosen && chosen.size() > 1 && ! selection.all && choices.size() < 2)
    {
        juce::String text =
            "vireo-flash: several compatible devices are attached; choose one with --device or "
            "update them all with --all:";
        for (const auto* entry : chosen)
            text << "\n  " << describe (*entry);
        report.note (text);
        return exitUsage;
    }
    return exitVerified;
}
