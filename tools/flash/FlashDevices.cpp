// The devices vireo-flash works on: discovery, the choice among them, how each
// is named, and why none could be used.

#include "FlashDevices.h"

#include "FlashExit.h"
#include "FlashPlatform.h"
#include "FlashReport.h"
#include "FlashStation.h"
#include "UpdateEngine.h"
#include "UpdateWords.h"
#include "VireoRpcCore.h"
#include "VireoRpcPlatform.h"

#include <algorithm>
#include <chrono>
#include <cstring>

// Finds the compatible USB devices, gives each an identity, matches them against the command
// line's choices and turns the outcome into an exit status. chooseDevices leads: it lists once
// through findDevices or repeatedly through waitForDevices, filters the devices that answered by
// matchesAnyChoice, and explains on the report why none or too many are left. A listing sorts
// devices into three groups: found with open handles, silent with an identity only, and busy as
// bare places. The chosen list points into the caller's Discovery, which therefore has to outlive
// it.
const char* const flashReconnectAdvice = "Check the cable, plug the device in again and run vireo-flash again.";

VireoRpc* openUsb (Report& report)
{
    auto* rpc = createPlatformRpc();
    // The null is still returned after the note, so a caller has to test the result before using
    // it.
    if (rpc == nullptr)
        report.note ("vireo-flash: the USB devices cannot be reached (" + juce::String (FlashPlatform::usbServiceName())
                     + " could not be started)");
    return rpc;
}

namespace
{

// A 16-bit number of the device descriptor as the tools show it: four upper-case hex digits.
juce::String hex4 (uint16_t value)
{
    // The padding keeps leading zeros that the conversion drops: 0x0204 becomes "204", then
    // "0204".
    return juce::String::toHexString ((int) value).paddedLeft ('0', 4).toUpperCase();
}

// An enumeration that notes the places of the devices it could not open
// because another handle holds them.
class BusyNoting final : public VireoRpc::Enumerator
{
public:
    // Both references are kept, not copied, so the enumerator and the list have to outlive this
    // object.
    BusyNoting (VireoRpc::Enumerator& e, juce::StringArray& places) : inner (e), busy (places) {}

    VireoRpc::UsbDevice* getDevice() override
    {
        // isBusy and getLocation are asked right after the failed open, while the enumerator still
        // stands at this device; after next() they would speak of another one.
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

namespace
{

// What a device tells about itself on being opened; count numbers the devices
// whose platform tells no place.
void identify (FoundDevice& entry, const VireoRpc::UsbDevice& device, size_t count)
{
    entry.id = device.getLocation();
    entry.located = entry.id.isNotEmpty();
    // count is the number of devices already recorded, answering or not, so the first one without
    // a place becomes "#1" and no two share a number. located stays false, which keeps
    // matchesChoice from taking such a number as a place.
    if (! entry.located)
        entry.id = "#" + juce::String (count + 1);
    // "1:7" gives bus 1 and address 7. A location without a colon leaves second empty, and one
    // with two colons leaves a colon in second; in both cases bus and address stay 0. The tests
    // for empty text are needed because containsOnly accepts an empty string.
    const auto first = entry.id.upToFirstOccurrenceOf (":", false, false);
    const auto second = entry.id.fromFirstOccurrenceOf (":", false, false);
    if (first.containsOnly ("0123456789") && second.containsOnly ("0123456789") && first.isNotEmpty()
        && second.isNotEmpty())
    {
        entry.bus = first.getIntValue();
        entry.address = second.getIntValue();
    }
    entry.vendorID = device.getVendorID();
    entry.productID = device.getProductID();
    // A device may have no serial number; the field then stays empty, and matchesChoice and
    // describe both pass over it.
    if (const char* serial = device.getSerialNumber())
        entry.serial = UpdateEngine::fromLatin1 (serial, std::strlen (serial));
    entry.label = UpdateEngine::labelOf (device);
    entry.release = hex4 (device.getDeviceReleaseNumber());
}

// In the order of their places, the same in every run.
void sortByPlace (std::vector<std::unique_ptr<FoundDevice>>& devices)
{
    // Bus and address are compared as numbers, so 1:7 comes before 1:12, which a comparison of
    // text would reverse. The id decides between devices whose location was no such pair, as they
    // all have 0 and 0.
    std::stable_sort (devices.begin(), devices.end(), [] (const auto& a, const auto& b) {
        return a->bus != b->bus ? a->bus < b->bus : a->address != b->address ? a->address < b->address : a->id < b->id;
    });
}

} // namespace

Discovery findDevices (VireoRpc& rpc, const std::function<bool (const juce::String& place)>& wanted)
{
    Discovery discovery;
    auto& found = discovery.found;
    auto& silent = discovery.silent;
    VireoRpcHeld<VireoRpc::Enumerator> enumerator { rpc.EnumerateCompatibleDevices (0xFFFF, 0xFFFF) };
    // Without an enumerator the result is an empty Discovery, the same as when nothing is
    // attached.
    if (enumerator == nullptr)
        return discovery;
    BusyNoting noting (*enumerator, discovery.busy);
    // Each device that was asked ends in one of the two callbacks: the first takes over its
    // handles, the second only notes its identity.
    discovery.notAnswering = UpdateEngine::discoverDevices (
        rpc, noting, wanted,
        [&] (auto&& device, auto&& programmer) {
            auto entry = std::make_unique<FoundDevice>();
            // The identity is read before the handle is moved into the entry; after the move,
            // device no longer holds anything to read from.
            identify (*entry, *device, found.size() + silent.size());
            entry->device = std::move (device);
            entry->programmer = std::move (programmer);
            found.push_back (std::move (entry));
        },
        [&] (const VireoRpc::UsbDevice& device) {
            auto entry = std::make_unique<FoundDevice>();
            identify (*entry, device, found.size() + silent.size());
            silent.push_back (std::move (entry));
        });
    // Sorting waits until discovery is over, because the callbacks number devices without a place
    // in the order they were met. Only the owning pointers move, so the entries themselves stay
    // where they are.
    sortByPlace (found);
    sortByPlace (silent);
    // Places of busy devices are plain text and sort as such, case included, so here "1:12" comes
    // before "1:7".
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
    // The event is added for a program reading JSON; the sentence for a person is told in either
    // form.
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
    // Exactly four digits are needed, so an ID has to be written with its leading zeros.
    return text.length() == 4 && text.containsOnly ("0123456789abcdefABCDEF");
}

bool isDecimal (const juce::String& text)
{
    // At most three digits keeps a place apart from a pair of IDs: "1234:5678" can only be IDs,
    // "1:7" only a place. It also keeps getIntValue far from overflowing.
    return text.length() >= 1 && text.length() <= 3 && text.containsOnly ("0123456789");
}

} // namespace

bool matchesChoice (const FoundDevice& found, const juce::String& choice)
{
    // The serial has to match exactly, case included. It is tried first, so a serial that looks
    // like a place or an ID still works.
    if (found.serial.isNotEmpty() && found.serial == choice)
        return true;
    // An "#N" id is not accepted: it only reflects the order of one listing and may mean another
    // device in the next.
    if (found.located && choice.equalsIgnoreCase (found.id))
        return true;
    const auto first = choice.upToFirstOccurrenceOf (":", false, false);
    const auto second = choice.fromFirstOccurrenceOf (":", false, false);
    // The numeric forms need exactly one colon.
    if (! choice.contains (":") || second.contains (":"))
        return false;
    // Compared as numbers, so "001:007" names the device at 1:7 too.
    if (isDecimal (first) && isDecimal (second) && first.getIntValue() == found.bus
        && second.getIntValue() == found.address)
        return true;
    // Upper and lower case are alike here: "1d50" and "1D50" both read as 7504. Several attached
    // devices can share these IDs, so one choice may match more than one device.
    return isHex4 (first) && isHex4 (second) && first.getHexValue32() == found.vendorID
           && second.getHexValue32() == found.productID;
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
    // Bus and address are both 0 when the platform's location was not a pair of numbers.
    fields.set ("bus", found.bus);
    fields.set ("address", found.address);
    fields.set ("vendorID", hex4 (found.vendorID));
    fields.set ("productID", hex4 (found.productID));
    fields.set ("release", found.release);
    return fields;
}

void explainNoDevice (VireoRpc& rpc, const Discovery& discovery, Report& report)
{
    // The first reason that applies is told. Busy devices are blamed only when none failed to
    // answer, and missing permission only when neither of those explains the empty result.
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
    // The clock's starting point means nothing, so only differences between two calls are useful.
    // A change of the system's time does not move a deadline built on it.
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void pauseUnlessStopped (int milliseconds)
{
    // Sleeping in slices of 20 ms lets a stop be noticed within about that time instead of after
    // the whole pause. Zero or less returns at once.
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
    // Handled apart because all_of over no choices would be true even with nothing attached.
    // Silent and busy devices never count as met.
    if (choices.isEmpty())
        return ! discovery.found.empty();
    return std::all_of (choices.begin(), choices.end(), [&] (const auto& choice) {
        return std::any_of (discovery.found.begin(), discovery.found.end(),
                            [&] (const auto& entry) { return matchesChoice (*entry, choice); });
    });
}

// What a device that did not answer is known by, again.
std::unique_ptr<FoundDevice> identityOf (const FoundDevice& entry)
{
    // The wait loop needs its own record of the silent devices, since each round's Discovery is
    // either returned to the caller or destroyed. The handles are left out, as silent entries have
    // none.
    auto copy = std::make_unique<FoundDevice>();
    copy->bus = entry.bus;
    copy->address = entry.address;
    copy->id = entry.id;
    copy->located = entry.located;
    copy->vendorID = entry.vendorID;
    copy->productID = entry.productID;
    copy->serial = entry.serial;
    copy->label = entry.label;
    copy->release = entry.release;
    return copy;
}

// --wait: lists the devices until the choices are met, the time is up or a stop
// comes. A device that does not answer yet is asked again at the next listing,
// while the time left is enough for its answer; once the time is up nothing
// new is asked, so the wait ends in time but for the request under way, which
// a device that does not answer holds for the discovery's time-out at most.
Discovery waitForDevices (const FlashOptions::DeviceSelection& selection, VireoRpc& rpc, Report& report)
{
    // A negative waitSeconds means no limit; end is then -1, and every test below reads a negative
    // end as no deadline.
    const double end = selection.waitSeconds < 0 ? -1 : monotonicSeconds() + selection.waitSeconds;
    const double answerSeconds = VireoRpcCore::UsbDevice_Core::discoveryTimeoutMs / 1000.0;
    std::vector<std::unique_ptr<FoundDevice>> lastSilent;
    for (bool told = false;; told = true)
    {
        // Those not asked again are still attached and silent.
        std::vector<std::unique_ptr<FoundDevice>> notAsked;
        auto discovery = findDevices (rpc, [&] (const juce::String& place) {
            if (end < 0)
                return true;
            const double left = end - monotonicSeconds();
            const auto silent = std::find_if (lastSilent.begin(), lastSilent.end(),
                                              [&] (const auto& entry) { return entry->id == place; });
            // A device silent last time is asked again only if its full time-out still fits. If
            // the time-out is 1 s and 0.6 s are left, that device is skipped while a newly seen
            // place is still asked; at 0 s left neither is.
            if (left > 0 && (silent == lastSilent.end() || left >= answerSeconds))
                return true;
            if (silent != lastSilent.end())
                notAsked.push_back (std::move (*silent));
            return false;
        });
        for (auto& entry : notAsked)
            if (entry != nullptr)
                discovery.silent.push_back (std::move (entry));
        // Counted anew, because discovery counted only the devices it asked and the skipped ones
        // were added since.
        discovery.notAnswering = (int) discovery.silent.size();
        lastSilent.clear();
        for (const auto& entry : discovery.silent)
            lastSilent.push_back (identityOf (*entry));

        // Tested after a listing, so whatever ends the wait, the caller gets the latest state. A
        // stop or the end of the time returns it even with the choices unmet, and chooseDevices
        // judges it.
        if (choicesMet (discovery, selection.devices) || FlashPlatform::stopRequested()
            || (end >= 0 && monotonicSeconds() >= end))
            return discovery;
        // Told once, and only after a first listing fell short, so a device that is already there
        // starts without this message.
        if (! told)
            FlashStation::sayWaiting (report, selection.waitSeconds < 0
                                                  ? juce::String ("waiting for a compatible device (Ctrl-C ends)")
                                                  : "waiting up to " + juce::String (selection.waitSeconds)
                                                        + " s for a compatible device");
        // The pause never runs past the deadline: with 3 s left it is 250 ms, with 0.1 s left 100
        // ms. The lower limit of 0 covers a deadline that passes between the test above and this
        // line.
        pauseUnlessStopped (end < 0 ? listingIntervalMs
                                    : juce::jlimit (0, listingIntervalMs, (int) ((end - monotonicSeconds()) * 1000)));
    }
}

// "  Label (place, serial S)" for each device, those that did not answer said so.
juce::String listDevices (const std::vector<FoundDevice*>& answering,
                          const std::vector<std::unique_ptr<FoundDevice>>& silent)
{
    // Each entry begins with its own line break, so the text can follow directly after a message's
    // colon.
    juce::String text;
    for (const auto* entry : answering)
        text << "\n  " << describe (*entry);
    for (const auto& entry : silent)
        text << "\n  " << describe (*entry) << ": does not answer";
    return text;
}

} // namespace

int chooseDevices (VireoRpc& rpc, const FlashOptions::DeviceSelection& selection, DeviceRule rule, Report& report,
                   Discovery& discovery, std::vector<FoundDevice*>& chosen)
{
    const auto& choices = selection.devices;
    // Exactly one to update without a choice: one that does not answer beside
    // it makes which one is meant unknown.
    const bool onlyOne = rule == DeviceRule::oneUnlessAllChosen && ! selection.all && choices.size() < 2;
    // Everything below points into this Discovery, so it is filled before any pointer is taken and
    // must not be replaced while chosen is in use.
    discovery = selection.wait ? waitForDevices (selection, rpc, report) : findDevices (rpc);
    // A stop wins even when the last listing met the choices, so no work begins after one. Without
    // --wait it is not looked at here.
    if (selection.wait && FlashPlatform::stopRequested())
    {
        report.note ("vireo-flash: stopped while waiting; nothing was written");
        return exitCancelled;
    }
    const auto& found = discovery.found;
    for (auto& entry : found)
        if (matchesAnyChoice (*entry, choices))
            chosen.push_back (entry.get());

    report.setNameDevices (chosen.size() > 1);
    reportNotAnswering (discovery, report);

    // Each device chosen by name has to be there: a bench that names its units
    // does not want some of them left out unnoticed. One named that is there
    // but does not answer is told as such.
    juce::StringArray missing, silentChosen;
    // Each choice without an answering device is put down either as silent, if a silent device
    // matches it, or as missing.
    for (const auto& choice : choices)
        if (std::none_of (found.begin(), found.end(),
                          [&] (const auto& entry) { return matchesChoice (*entry, choice); }))
        {
            const auto silent = std::find_if (discovery.silent.begin(), discovery.silent.end(),
                                              [&] (const auto& entry) { return matchesChoice (*entry, choice); });
            if (silent != discovery.silent.end())
                silentChosen.add (describe (**silent));
            else
                missing.add (Report::oneLine (choice));
        }
    // With several choices, one absent device refuses the whole run: if A answers and B is
    // unplugged, chosen holds A but the result is still exitNoDevice. This holds for both rules.
    if (chosen.empty() || (choices.size() > 1 && (! missing.isEmpty() || ! silentChosen.isEmpty())))
    {
        if (! silentChosen.isEmpty())
            report.note ("vireo-flash: " + silentChosen.joinIntoString (", ")
                         + (silentChosen.size() == 1 ? " does not answer" : " do not answer")
                         + "; nothing was written");
        // "No match" is told only when some device was listed. With nothing listed, the general
        // reason is more useful, unless a silent chosen device was already named.
        if (! missing.isEmpty() && (! found.empty() || ! discovery.silent.empty()))
            report.note ("vireo-flash: no compatible device matches " + missing.joinIntoString (", "));
        else if (silentChosen.isEmpty())
            explainNoDevice (rpc, discovery, report);
        return exitNoDevice;
    }
    // Only a run without any --device is in doubt here; a named device that answers is clear
    // whatever else is silent. One answering beside one silent is told as 2 attached.
    if (onlyOne && choices.isEmpty() && chosen.size() == 1 && ! discovery.silent.empty())
    {
        const auto attached = (int) (chosen.size() + discovery.silent.size());
        report.note ("vireo-flash: " + juce::String (attached) + " compatible devices are attached and "
                     + (discovery.silent.size() == 1 ? juce::String ("one of them does not answer")
                                                     : juce::String ((int) discovery.silent.size())
                                                           + " of them do not answer")
                     + ", so which one to update is not known; choose it with --device, or update every one "
                       "that answers with --all:"
                     + listDevices (chosen, discovery.silent));
        return exitNoDevice;
    }
    // A single --device can lead here too, when it gives IDs that two attached devices share.
    // chosen stays filled on this return, so the caller has to go by the status and not by the
    // list.
    if (onlyOne && chosen.size() > 1)
    {
        report.note (
            "vireo-flash: several compatible devices are attached; choose one with --device or "
            "update them all with --all:"
            + listDevices (chosen, discovery.silent));
        return exitUsage;
    }
    // Here the status only means that the devices are settled and chosen is not empty; nothing has
    // been written or verified yet.
    return exitVerified;
}
