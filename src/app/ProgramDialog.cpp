#include "ProgramDialog.h"

#include "UpdateWords.h"
#include "VireoRpcPlatform.h"

namespace
{
namespace Colours
{
const juce::Colour background (0xff323e44);
const juce::Colour control (0xff263238);
const juce::Colour lightText (0xffe1e1e1);
const juce::Colour tableOutline (0xff808080);
const juce::Colour tableBackground (0xffd3d3d3);
const juce::Colour bar (0xffadd8e6);
const juce::Colour barText (0xff000000);
const juce::Colour succeeded (0xff008000);
const juce::Colour failed (0xffff0000);
} // namespace Colours

enum ColumnId
{
    progressColumn = 1,
    itemColumn = 2
};

std::unique_ptr<juce::TextButton> makeButton (const juce::String& name, const juce::String& text)
{
    auto button = std::make_unique<juce::TextButton> (name);
    button->setButtonText (text);
    button->setColour (juce::TextButton::buttonColourId, Colours::control);
    return button;
}

// Cell texts all sit 2 pixels in from the left, shortened with an ellipsis.
void drawCellText (juce::Graphics& g, const juce::String& text, int width, int height)
{
    g.drawText (text, 2, 0, width - 4, height, juce::Justification::centredLeft, true);
}
} // namespace

//==============================================================================
ProgramDialog::ProgrammerList::~ProgrammerList()
{
    clear();
}

void ProgramDialog::ProgrammerList::append (VireoRpc::UsbDevice* device, VireoProgrammer* programmer)
{
    if (count == capacity)
    {
        const int newCapacity = capacity == 0 ? 8 : capacity * 2;
        auto grown = std::make_unique<Entry[]> ((size_t) newCapacity);
        for (int i = 0; i < count; ++i)
            grown[i] = entries[i];
        entries = std::move (grown);
        capacity = newCapacity;
    }
    entries[count++] = { device, programmer };
}

void ProgramDialog::ProgrammerList::clear()
{
    while (count > 0)
    {
        auto& entry = entries[--count];
        entry.device->Release();
        entry.programmer->Release();
        entry = {};
    }
}

//==============================================================================
ProgramDialog::ProgramDialog (NoxZip& archive) : ProgramDialog (archive, nullptr, true)
{
}

ProgramDialog::ProgramDialog (NoxZip& archive, juce::InputStream* brandingZip)
    : ProgramDialog (archive, brandingZip, false)
{
}

ProgramDialog::ProgramDialog (NoxZip& archive, juce::InputStream* brandingZip, bool usePackagedBranding)
    : zip (archive), thread (*this)
{
    startButton = makeButton ("Start Program", "Start Program");
    addAndMakeVisible (*startButton);
    startButton->addListener (this);

    refreshButton = makeButton ("Refresh", "Refresh");
    addAndMakeVisible (*refreshButton);
    refreshButton->addListener (this);

    deviceLabel = std::make_unique<juce::Label> ("Device", TRANS ("Device"));
    addAndMakeVisible (*deviceLabel);
    deviceLabel->setFont (juce::Font (15.0f, juce::Font::plain).withTypefaceStyle ("Regular"));
    deviceLabel->setJustificationType (juce::Justification::centredLeft);
    deviceLabel->setEditable (false, false, false);
    deviceLabel->setColour (juce::Label::textColourId, juce::Colours::white);
    deviceLabel->setColour (juce::TextEditor::textColourId, juce::Colours::black);
    deviceLabel->setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    deviceLabel->setBounds (56, 16, 150, 24);

    commentEditor = std::make_unique<juce::TextEditor> ("Comment");
    addAndMakeVisible (*commentEditor);
    commentEditor->setMultiLine (true, true);
    commentEditor->setReturnKeyStartsNewLine (false);
    commentEditor->setReadOnly (true);
    commentEditor->setScrollbarsShown (false);
    commentEditor->setCaretVisible (false);
    commentEditor->setPopupMenuEnabled (true);
    commentEditor->setColour (juce::TextEditor::textColourId, Colours::lightText);
    commentEditor->setColour (juce::TextEditor::backgroundColourId, Colours::control);
    commentEditor->setText (juce::String());

    deviceCombo = std::make_unique<juce::ComboBox> ("Devices");
    addAndMakeVisible (*deviceCombo);
    deviceCombo->setEditableText (false);
    deviceCombo->setJustificationType (juce::Justification::centredLeft);
    deviceCombo->setTextWhenNothingSelected (juce::String());
    deviceCombo->setTextWhenNoChoicesAvailable (TRANS ("(no choices)"));
    deviceCombo->addListener (this);

    fileList = std::make_unique<juce::TableListBox> (juce::String(), nullptr);
    addAndMakeVisible (*fileList);
    fileList->setName ("FileList");

    welcomeButton = makeButton ("WelcomeButton", TRANS ("?"));
    addAndMakeVisible (*welcomeButton);
    welcomeButton->addListener (this);
    welcomeButton->setBounds (24, 40, 24, 24);

    commentEditor->setVisible (false);
    welcomeButton->setVisible (false);

    if (usePackagedBranding)
        loadBrandingTexts();
    else if (brandingZip != nullptr)
        loadBrandingTexts (*brandingZip);

    startButton->setEnabled (false);

    fileList->setModel (this);
    fileList->setColour (juce::ListBox::outlineColourId, Colours::tableOutline);
    fileList->setColour (juce::ListBox::backgroundColourId, Colours::tableBackground);
    fileList->setOutlineThickness (1);
    const int columnFlags = juce::TableHeaderComponent::visible | juce::TableHeaderComponent::resizable
                            | juce::TableHeaderComponent::appearsOnColumnMenu;
    auto& header = fileList->getHeader();
    header.addColumn ("Progress", progressColumn, 10, 10, -1, columnFlags);
    header.addColumn ("Item", itemColumn, 90, 90, -1, columnFlags);
    header.setStretchToFitActive (true);

    setSize (600, 400);

    RefreshDevice();

    constructed = true;
    if (welcomeText.isNotEmpty())
        postMessage (new AlertMessage (appTitle, welcomeText));
}

ProgramDialog::~ProgramDialog()
{
    // The session's request under way gets as long as a cancel gives it, then
    // it is cut: a device that stopped answering does not keep the program from
    // ending. The session goes before the contents and the device it uses.
    thread.session.reset();
    waitWindow.reset();

    startButton.reset();
    refreshButton.reset();
    deviceLabel.reset();
    commentEditor.reset();
    deviceCombo.reset();
    fileList.reset();
    welcomeButton.reset();

    selectedProgrammer = nullptr;
    programmers.clear();

    // The devices first, then their enumeration, then the root they came from.
    enumerator.reset();
    thread.rpc.reset();
}

//==============================================================================
void ProgramDialog::paint (juce::Graphics& g)
{
    g.fillAll (Colours::background);
}

void ProgramDialog::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    deviceCombo->setBounds (56, 40, w - 217, 24);
    refreshButton->setBounds (w - 140, 40, 118, 24);
    // The comment keeps its bottom and grows upwards over the file list until
    // every line of its text is seen (a path does not break where it should).
    commentEditor->setBounds (24, h - 52, w - 171, 40);
    const int textHeight = commentEditor->isVisible()
                               ? commentEditor->getTextHeight() + 2 * commentEditor->getTopIndent() + 2
                               : 0;
    const int commentHeight = juce::jlimit (40, juce::jmax (40, h - 132), textHeight);
    commentEditor->setBounds (24, h - 12 - commentHeight, w - 171, commentHeight);
    fileList->setBounds (24, 80, w - 44, h - 140 - (commentHeight - 40));
    startButton->setBounds (w - 139, h - 44, 118, 24);
}

//==============================================================================
int ProgramDialog::getNumRows()
{
    return (int) zip.count;
}

void ProgramDialog::paintRowBackground (juce::Graphics&, int, int, int, bool)
{
}

void ProgramDialog::paintCell (juce::Graphics& g, int rowNumber, int columnId, int width, int height, bool)
{
    if (rowNumber < 0 || (uint32_t) rowNumber >= zip.count)
        return;

    const auto& file = zip.files[rowNumber];

    if (columnId == itemColumn)
    {
        drawCellText (g, UpdateEngine::fileLabel (file), width, height);
        return;
    }

    if (columnId != progressColumn)
        return;

    const auto state = file.state.load (std::memory_order_relaxed);
    const unsigned progress = file.progress.load (std::memory_order_relaxed);

    switch (state)
    {
        case Transferring:
        case Completing:
        case Verifying:
        {
            g.setColour (Colours::bar);
            g.fillRect (0, 0, (int) (progress * (unsigned) width / 100u), height);
            g.setColour (Colours::barText);
            const char* format = state == Transferring ? "Transferring %u%%"
                                 : state == Completing ? "Completing %u%%"
                                                       : "Verify %u%%";
            drawCellText (g, juce::String::formatted (format, progress), width, height);
            break;
        }
        case Succeeded:
            // fillAll leaves the current colour alone: the text keeps the cell's colour.
            g.fillAll (Colours::succeeded);
            drawCellText (g, "OK", width, height);
            break;
        case Failed:
            g.fillAll (Colours::failed);
            drawCellText (g, "FAILED", width, height);
            break;
        default: break;
    }
}

void ProgramDialog::sortOrderChanged (int, bool)
{
}

//==============================================================================
void ProgramDialog::handleMessage (const juce::Message& message)
{
    if (auto* alert = dynamic_cast<const AlertMessage*> (&message))
        Alerts::showMessage (Alerts::Icon::warning, alert->title, alert->text);
}

void ProgramDialog::buttonClicked (juce::Button* button)
{
    if (button == startButton.get())
    {
        // Cancel: handed to the session at once. The button answers again once
        // the session has closed the file on the device and ended the update.
        if (sessionBusy)
        {
            if (updating && thread.session != nullptr)
            {
                thread.session->cancel();
                startButton->setButtonText ("Start Programming");
                startButton->setEnabled (false);
                refreshButton->setVisible (true);
                refreshButton->setEnabled (false);
            }
            return;
        }

        if (selectedProgrammer == nullptr)
            return;
        if (! selectedProgrammer->device->isValid())
        {
            showComment ("The device is not connected. Connect it and press Refresh.", Colours::failed);
            return;
        }

        // The last run's message does not stay up while this one starts.
        commentEditor->setText ({}, false);
        commentEditor->setVisible (false);
        resized();
        for (uint32_t i = 0; i < zip.count; ++i)
        {
            zip.files[i].progress.store (0, std::memory_order_relaxed);
            zip.files[i].state.store (Idle, std::memory_order_relaxed);
        }
        fileList->repaint();

        // The session checks every file before the device hears of the update,
        // then sends it; the range check made when the device was chosen sorted
        // the files.
        if (! sessionForChoice().update (zip, &contents, UpdateSession::Preparation::rangesChecked))
            return;
        sessionBusy = true;
        updating = true;
        refreshButton->setVisible (false);
        deviceCombo->setEnabled (false);
        startButton->setButtonText ("Cancel Programming");
        return;
    }

    if (button == refreshButton.get())
    {
        RefreshDevice();
        return;
    }

    if (button == welcomeButton.get())
        Alerts::showMessage (Alerts::Icon::warning, appTitle, welcomeText);
}

void ProgramDialog::comboBoxChanged (juce::ComboBox* comboBoxThatHasChanged)
{
    if (comboBoxThatHasChanged != deviceCombo.get())
        return;

    // A choice announced asynchronously must not reach a device the session is
    // using: during an update it is ignored, during a range check it is taken
    // once the check is over.
    if (sessionBusy)
    {
        if (! updating)
            choiceDuringCheck = true;
        return;
    }

    const int id = deviceCombo->getSelectedId();
    if (id < 1 || id > programmers.count)
        return;

    selectedProgrammer = &programmers.entries[id - 1];
    checkRanges();
}
