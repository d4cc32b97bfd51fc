// The device search: which devices are listed, how they are labelled, which one
// is chosen and what the combo box says.

#include "DialogTestSupport.h"
#include "VireoRpcCore.h"

using namespace DialogTesting;

namespace
{
// The archive is open before each test, but the dialog is not built: a test first plugs its
// devices, then calls createDialog(), whose search runs during construction. What the dialog did
// is read back from the combo box and from the requests each device model recorded.
class DialogDevices : public DialogTest
{
protected:
    void SetUp() override
    {
        ArchiveBuilder builder (0x210);
        builder.add (ArchiveEntrySpec::storedFile ("firmware.bin", Bytes (256, 7)).withTarget (1, 0));
        openArchive (builder);
    }

    static DeviceDescription fittingDevice (const std::string& product = "Test Device")
    {
        return makeDevice (32, { { 0x0000, 0x0001, 1, "Firmware" } }, product);
    }

    // Counts requests, not whole checks: polls of a busy device are included, so a check with four
    // polls adds five.
    static size_t rangeChecksOf (const DeviceModel& model)
    {
        const auto states = statesOf (model);
        return (size_t) std::count (states.begin(), states.end(), (uint16_t) VireoRpc::VireoProgrammer::RangeCheck);
    }
};
} // namespace

TEST_F (DialogDevices, NoDeviceAttached)
{
    createDialog();
    EXPECT_EQ (deviceCombo().getTextWhenNothingSelected(), "No compatible Device");
    EXPECT_EQ (deviceCombo().getNumItems(), 0);
    EXPECT_FALSE (startButton().isEnabled());
    EXPECT_FALSE (commentEditor().isVisible());
}

TEST_F (DialogDevices, OneDeviceIsChosenAndItsRangesChecked)
{
    auto model = plug (fittingDevice());
    createDialog();

    EXPECT_EQ (deviceCombo().getNumItems(), 1);
    EXPECT_EQ (deviceCombo().getItemId (0), 1);
    EXPECT_EQ (deviceCombo().getItemText (0), "Test Device");
    EXPECT_EQ (deviceCombo().getSelectedId(), 1);
    // The selection's asynchronous notification runs the check once more, once
    // the first one is over.
    EXPECT_TRUE (startButton().isEnabled());
    EXPECT_EQ (rangeChecksOf (*model), 2u);
    pumpFor (20);
    EXPECT_EQ (rangeChecksOf (*model), 2u);
    EXPECT_TRUE (startButton().isEnabled());

    // Discovery asked for the programmer after the two identification requests.
    const auto commands = commandsOf (*model);
    ASSERT_GE (commands.size(), 4u);
    EXPECT_EQ (commands[0], VireoRpcCore::VireoProgrammer_Core::CmdHello);
    EXPECT_EQ (commands[1], VireoRpcCore::VireoProgrammer_Core::CmdIdentify);
}

TEST_F (DialogDevices, TwoDevicesWaitForTheUsersChoice)
{
    auto first = plug (fittingDevice ("First"));
    auto second = plug (fittingDevice ("Second"));
    createDialog();
    pumpFor (20);

    EXPECT_EQ (deviceCombo().getTextWhenNothingSelected(), "<Select a Device>");
    EXPECT_EQ (deviceCombo().getSelectedId(), 0);
    ASSERT_EQ (deviceCombo().getNumItems(), 2);
    EXPECT_EQ (deviceCombo().getItemText (1), "Second");
    EXPECT_EQ (deviceCombo().getItemId (1), 2);
    EXPECT_FALSE (startButton().isEnabled());
    EXPECT_EQ (rangeChecksOf (*first) + rangeChecksOf (*second), 0u);

    deviceCombo().setSelectedId (2, juce::sendNotificationSync);
    settle();
    EXPECT_EQ (rangeChecksOf (*second), 1u);
    EXPECT_EQ (rangeChecksOf (*first), 0u);
    EXPECT_TRUE (startButton().isEnabled());
}

// The label is the product text, else the manufacturer, else both ids as four upper-case hex
// digits with leading zeros: 0x00C3 becomes 00C3.
TEST_F (DialogDevices, LabelsFromProductManufacturerOrIds)
{
    struct Case
    {
        const char* manufacturer;
        const char* product;
        const char* label;
    };
    const Case cases[] = {
        { "Vireo Instruments", "Vireo Sample Device", "Vireo Sample Device" },
        { "Vireo Instruments", "", "Vireo Instruments" },
        { "", "", "VID:0A1B PID:00C3" },
        { "", "Caf\xe9", "Caf\xc3\xa9" }, // device texts are ISO 8859-1
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Drops the device of the previous round, so that exactly one item is listed and index 0
        // is this case's device.
        devices.clear();
        auto description = fittingDevice (c.product);
        description.usb.manufacturer = c.manufacturer;
        description.usb.vendorID = 0x0A1B;
        description.usb.productID = 0x00C3;
        plug (description);
        createDialog();
        ASSERT_EQ (deviceCombo().getNumItems(), 1);
        // The expected label is UTF-8: the single device byte E9 must come out as the two bytes C3
        // A9.
        EXPECT_EQ (deviceCombo().getItemText (0), juce::String::fromUTF8 (c.label));
        dialog.reset();
    }
}

TEST_F (DialogDevices, DevicesOfTheSameKindAreToldApart)
{
    // Each bus tells a place in its own form ("port N" in process, a location ID
    // through the macOS stand-in): a label ending in " at " is followed by one.
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> devices; // product, serial
        std::vector<const char*> labels;
    };
    const Case cases[] = {
        { "serials",
          { { "Vireo Sample Device", "VS-000123" }, { "Vireo Sample Device", "VS-000124" } },
          { "Vireo Sample Device (VS-000123)", "Vireo Sample Device (VS-000124)" } },
        { "no serials",
          { { "Vireo Sample Device", "" }, { "Vireo Sample Device", "" } },
          { "Vireo Sample Device at ", "Vireo Sample Device at " } },
        { "one of a kind keeps its name",
          { { "Vireo Sample Device", "VS-000123" }, { "Other Device", "VS-000124" }, { "Vireo Sample Device", "" } },
          { "Vireo Sample Device (VS-000123)", "Other Device", "Vireo Sample Device at " } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        devices.clear();
        for (const auto& [product, serial] : c.devices)
        {
            auto description = fittingDevice (product);
            description.usb.serial = serial;
            plug (description);
        }
        createDialog();
        ASSERT_EQ (deviceCombo().getNumItems(), (int) c.labels.size());
        juce::StringArray shown;
        for (int k = 0; k < (int) c.labels.size(); ++k)
        {
            const juce::String expected (c.labels[(size_t) k]);
            const auto text = deviceCombo().getItemText (k);
            shown.addIfNotAlreadyThere (text);
            if (expected.endsWith (" at "))
                EXPECT_TRUE (text.startsWith (expected) && text.length() > expected.length()) << text;
            else
                EXPECT_EQ (text, expected);
        }
        EXPECT_EQ (shown.size(), (int) c.labels.size()); // no two read the same
        dialog.reset();
    }
}

TEST_F (DialogDevices, ControlCharactersInANameAreShownAsOneLine)
{
    plug (fittingDevice ("Vireo\nSample\aDevice"));
    createDialog();
    ASSERT_EQ (deviceCombo().getNumItems(), 1);
    EXPECT_EQ (deviceCombo().getItemText (0), "Vireo?Sample?Device");
    EXPECT_EQ (deviceCombo().getText(), "Vireo?Sample?Device");
}

TEST_F (DialogDevices, DeviceWithoutUsableProgrammerIsNotListed)
{
    auto broken = fittingDevice ("Broken");
    broken.descriptionLayout = 5;
    plug (broken);
    createDialog();
    EXPECT_EQ (deviceCombo().getNumItems(), 0);
    EXPECT_EQ (deviceCombo().getTextWhenNothingSelected(), "No compatible Device");

    // The broken device stays attached, so the single item after the refresh shows that it is
    // skipped without ending the search.
    plug (fittingDevice ("Good"));
    click (refreshButton());
    ASSERT_EQ (deviceCombo().getNumItems(), 1);
    EXPECT_EQ (deviceCombo().getItemText (0), "Good");
}

TEST_F (DialogDevices, RefreshListsEveryDeviceOnce)
{
    plug (fittingDevice ("First"));
    plug (fittingDevice ("Second"));
    createDialog();
    // Two refreshes in a row would give six items if the search added to the old list instead of
    // replacing it.
    click (refreshButton());
    click (refreshButton());
    EXPECT_EQ (deviceCombo().getNumItems(), 2);

    // Unplugged between two searches: gone from the list.
    devices.pop_back();
    // Removing the entry changes only the fixture's own list; the registry that the search asks
    // has to be given the new one.
    emu::InProcessRegistry::setDevices (devices);
    click (refreshButton());
    EXPECT_EQ (deviceCombo().getNumItems(), 1);
    // Now that one device is left, the search chooses it by itself, as it does with a single
    // device at the start.
    EXPECT_EQ (deviceCombo().getSelectedId(), 1);
}

TEST_F (DialogDevices, ADeviceThatMayNotBeOpenedIsExplained)
{
    plug (fittingDevice(), true);
    createDialog();
    EXPECT_EQ (deviceCombo().getNumItems(), 0);
    EXPECT_EQ (deviceCombo().getTextWhenNothingSelected(), "No permission to use the Device");
    EXPECT_TRUE (commentEditor().isVisible());
    EXPECT_TRUE (commentEditor().getText().contains ("70-vireo-updater.rules"));
    EXPECT_FALSE (startButton().isEnabled());

    // The whole text is seen: the comment is as high as its wrapped lines, no
    // line is wider than the comment, and it stays inside the window beside
    // the file list.
    auto& comment = commentEditor();
    EXPECT_LE (comment.getTextHeight() + 2 * comment.getTopIndent(), comment.getHeight());
    EXPECT_LE (comment.getTextWidth(), comment.getWidth());
    EXPECT_TRUE (dialog->getLocalBounds().contains (comment.getBounds()));
    EXPECT_FALSE (comment.getBounds().intersects (fileList().getBounds()));

    // Once a usable device is there, the search shows it instead.
    plug (fittingDevice ("Usable"));
    click (refreshButton());
    EXPECT_EQ (deviceCombo().getNumItems(), 1);
    EXPECT_FALSE (commentEditor().isVisible());
}

TEST_F (DialogDevices, ChoiceOutsideTheListIsIgnored)
{
    auto first = plug (fittingDevice ("First"));
    auto second = plug (fittingDevice ("Second"));
    createDialog();
    deviceCombo().setSelectedId (1, juce::sendNotificationSync);
    deviceCombo().setSelectedId (0, juce::sendNotificationSync);
    settle();
    EXPECT_EQ (rangeChecksOf (*first), 1u);
    EXPECT_EQ (rangeChecksOf (*second), 0u);
    // The chosen device stays chosen: the update goes to it.
    EXPECT_TRUE (startButton().isEnabled());
    programAndWait();
    EXPECT_FALSE (startButton().isVisible());
    EXPECT_FALSE (entriesOf (*first, programBlockCommand).empty());
    EXPECT_TRUE (entriesOf (*second, programBlockCommand).empty());
}

TEST_F (DialogDevices, ButtonsReachTheDialogThroughTheirListeners)
{
    createDialog();
    plug (fittingDevice ("Late"));
    refreshButton().triggerClick();
    EXPECT_TRUE (pumpUntil ([this] { return deviceCombo().getNumItems() == 1 && startButton().isEnabled(); }));
}

TEST_F (DialogDevices, BusyRangeCheckIsNotOverlappedByTheSelectionNotice)
{
    // The selection's notice arrives while the first check still waits for the
    // device: the repeated check must come only after that wait, never beside it.
    auto description = fittingDevice();
    emu::BusyBehaviour busy;
    busy.polls = 4;
    busy.waitMs = 10;
    description.states[VireoRpc::VireoProgrammer::RangeCheck] = busy;
    auto model = plug (description);
    createDialog();
    // Ten requests are two checks of five: one first request and four polls each.
    EXPECT_TRUE (pumpUntil ([&] { return rangeChecksOf (*model) >= 10; }, 5000));
    // Leaves time for a third check, which would push the count past ten.
    pumpFor (50);

    // Two whole checks, one after the other: a first request, then its four polls,
    // each carrying the device's own last progress back.
    const auto requests = entriesOf (*model, stateRequest);
    ASSERT_EQ (requests.size(), 10u);
    for (size_t i = 0; i < requests.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (requests[i].params[0], VireoRpc::VireoProgrammer::RangeCheck);
        // 0xFFFF marks a first request, expected at index 0 and 5. If the two checks overlapped,
        // the second marker would turn up earlier, among the polls of the first.
        EXPECT_EQ (requests[i].params[1] == 0xFFFF, i % 5 == 0);
        EXPECT_EQ (requests[i].status, 1);
    }
    // Each check opens its own wait window, and each window gets one progress value per poll.
    ASSERT_EQ (AlertRecorder::waitWindows().size(), 2u);
    for (const auto& window : AlertRecorder::waitWindows())
        EXPECT_EQ (window.progress.size(), 4u);
    EXPECT_TRUE (startButton().isEnabled());
    EXPECT_TRUE (AlertRecorder::boxes().empty());
}
