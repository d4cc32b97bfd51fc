/*
 * Carries the steps of a dialog test: an archive is opened into zip, the dialog is built on it,
 * clicks go straight to its handler, and messages are pumped until its job is over.
 */
#include "DialogTestSupport.h"

namespace DialogTesting
{

void DialogTest::TearDown()
{
    dialog.reset();
    pumpFor (5); // messages to a gone dialog are dropped
    emu::InProcessRegistry::clear();
    AlertRecorder::reset();
}

std::shared_ptr<DeviceModel> DialogTest::plug (const DeviceDescription& description, bool accessDenied)
{
    auto model = std::make_shared<DeviceModel> (description);
    devices.emplace_back (model, accessDenied);
    // The whole list is handed over each time, so devices plugged earlier stay on the bus.
    emu::InProcessRegistry::setDevices (devices);
    return model;
}

void DialogTest::openArchive (const ArchiveBuilder& builder)
{
    archiveFile = std::make_unique<ArchiveFile> (builder.build());
    ASSERT_TRUE (zip.open (archiveFile->getFile(), archiveFile->getOffset(), archiveFile->getSize()));
}

ProgramDialog& DialogTest::createDialog()
{
    dialog = std::make_unique<ProgramDialog> (zip);
    settle();
    return *dialog;
}

void DialogTest::settle()
{
    EXPECT_TRUE (pumpUntil ([this] { return ! dialog->isDeviceBusy(); })) << "the session's job did not end";
}

juce::Component& DialogTest::child (const juce::String& name) const
{
    for (auto* c : dialog->getChildren())
        if (c->getName() == name)
            return *c;
    ADD_FAILURE() << "no control named " << name;
    // A reference has to be returned even after the failure; the typed accessors' dynamic_cast
    // then throws for the dialog.
    return *dialog;
}

void DialogTest::click (juce::Button& button)
{
    ASSERT_TRUE (button.isEnabled()) << button.getName();
    ASSERT_TRUE (button.isVisible()) << button.getName();
    dialog->buttonClicked (&button);
    // The device search runs at once, and the range check it may start is
    // waited for as a person waits for the Start button.
    if (&button == &refreshButton())
        settle();
}

bool DialogTest::updateEnded() const
{
    // A hidden Start button means finished, the Retry text means failed. An update that never got
    // going still shows another text, so programAndWait runs into its time limit.
    return ! dialog->isDeviceBusy()
           && (! startButton().isVisible() || startButton().getButtonText() == "Retry Programming");
}

void DialogTest::programAndWait()
{
    click (startButton());
    ASSERT_TRUE (pumpUntil ([this] { return updateEnded(); }));
}

} // namespace DialogTesting
