// The dialog's controls, layout, colours, table and Progress cells.

#include "DialogTestSupport.h"

using namespace DialogTesting;

namespace
{
// The first entry has a comment and the second has none, so one archive covers both sources of the
// item text. Its two entries also give the table the row count of 2 that the column test expects.
ArchiveBuilder twoFileArchive()
{
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("firmware.bin", Bytes (64, 1)).withComment ("Main firmware"));
    builder.add (ArchiveEntrySpec::storedFile ("notes.txt", Bytes (10, 2)));
    return builder;
}

class DialogLayout : public DialogTest
{
protected:
    // No device is plugged in, so the tests of this fixture see the dialog without a device unless
    // they add one. The archive is opened before the dialog is created, as in the programming
    // tests.
    void SetUp() override
    {
        openArchive (twoFileArchive());
        createDialog();
    }

    // One cell painted into an image of its own, on a white ground.
    juce::Image paintCell (int row, int column, int width = 150, int height = 22)
    {
        // The image starts out transparent and is then filled with white, so a pixel that is still
        // pure white afterwards was either not painted or painted white.
        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);
        dialog->paintCell (g, row, column, width, height, false);
        return image;
    }

    // The caller passes the test for a pixel, so the same loop counts glyph pixels, bar pixels and
    // pixels that are no longer white.
    static int countPixels (const juce::Image& image, const std::function<bool (juce::Colour)>& matches)
    {
        int n = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                n += matches (image.getPixelAt (x, y)) ? 1 : 0;
        return n;
    }

    // Black text has brightness 0. The cell colours lie well above the limit: the green 0x008000
    // has 128/255, about 0.5, and the red and the bar are brighter still. What is counted is
    // therefore the core of the glyphs, without their pale smoothed edges.
    static bool isDark (juce::Colour c) { return c.getBrightness() < 0.35f; }

    // Writes straight into the archive's row, which the cell painter reads, so a state can be
    // shown without running an update.
    void setRow (int row, RowState state, uint16_t progress)
    {
        zip.files[row].state = state;
        zip.files[row].progress = progress;
    }
};
} // namespace

TEST_F (DialogLayout, ControlsAfterConstructionWithoutDevice)
{
    EXPECT_EQ (dialog->getWidth(), 600);
    EXPECT_EQ (dialog->getHeight(), 400);
    // Without a device there is nothing to program, so the button is disabled although the archive
    // is open.
    EXPECT_FALSE (startButton().isEnabled());
    EXPECT_EQ (startButton().getButtonText(), "Start Programming");
    EXPECT_TRUE (refreshButton().isVisible());
    EXPECT_FALSE (commentEditor().isVisible());
    EXPECT_FALSE (welcomeButton().isVisible());
    EXPECT_TRUE (commentEditor().isReadOnly());
    EXPECT_TRUE (commentEditor().isMultiLine());
    // The first text stands in the empty drop-down list, the second in the closed box while no
    // item is chosen.
    EXPECT_EQ (deviceCombo().getTextWhenNoChoicesAvailable(), "(no choices)");
    EXPECT_EQ (deviceCombo().getTextWhenNothingSelected(), "No compatible Device");

    auto& label = dynamic_cast<juce::Label&> (child ("Device"));
    EXPECT_EQ (label.getText(), "Device");
    EXPECT_EQ (label.getBounds(), juce::Rectangle<int> (56, 16, 150, 24));
    EXPECT_EQ (label.getFont().getHeight(), 15.0f);
    EXPECT_EQ (label.findColour (juce::Label::textColourId), juce::Colours::white);

    for (auto* button : { &startButton(), &refreshButton(), &welcomeButton() })
        EXPECT_EQ (button->findColour (juce::TextButton::buttonColourId), juce::Colour (0xff263238));
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::backgroundColourId), juce::Colour (0xff263238));
    EXPECT_EQ (commentEditor().findColour (juce::TextEditor::textColourId), juce::Colour (0xffe1e1e1));
    EXPECT_EQ (fileList().findColour (juce::ListBox::outlineColourId), juce::Colour (0xff808080));
    EXPECT_EQ (fileList().findColour (juce::ListBox::backgroundColourId), juce::Colour (0xffd3d3d3));
}

// At 600 x 400 the device box is 383 wide and ends at x = 439, 21 pixels before Refresh at 460.
// The table ends at y = 340 and the comment area begins at 348. The label and the welcome button
// keep their place at every size.
TEST_F (DialogLayout, ControlsFollowTheDialogSize)
{
    struct Size
    {
        int w, h;
    };
    for (auto size : { Size { 600, 400 }, Size { 1000, 700 }, Size { 3000, 2000 } })
    {
        SCOPED_TRACE (juce::String (size.w) + "x" + juce::String (size.h));
        dialog->setSize (size.w, size.h);
        const int w = size.w, h = size.h;
        EXPECT_EQ (deviceCombo().getBounds(), juce::Rectangle<int> (56, 40, w - 217, 24));
        EXPECT_EQ (refreshButton().getBounds(), juce::Rectangle<int> (w - 140, 40, 118, 24));
        EXPECT_EQ (fileList().getBounds(), juce::Rectangle<int> (24, 80, w - 44, h - 140));
        EXPECT_EQ (commentEditor().getBounds(), juce::Rectangle<int> (24, h - 52, w - 171, 40));
        EXPECT_EQ (startButton().getBounds(), juce::Rectangle<int> (w - 139, h - 44, 118, 24));
        EXPECT_EQ (welcomeButton().getBounds(), juce::Rectangle<int> (24, 40, 24, 24));
        EXPECT_EQ (child ("Device").getBounds(), juce::Rectangle<int> (56, 16, 150, 24));
    }
}

TEST_F (DialogLayout, TableHasProgressAndItemColumnsStretchedToFit)
{
    auto& header = fileList().getHeader();
    ASSERT_EQ (header.getNumColumns (true), 2);
    // Columns are addressed by id, not by position: 1 is Progress and 2 is Item. The cell tests
    // pass the same ids to paintCell.
    EXPECT_EQ (header.getColumnName (1), "Progress");
    EXPECT_EQ (header.getColumnName (2), "Item");
    EXPECT_TRUE (header.isStretchToFitActive());
    EXPECT_EQ (fileList().getNumRows(), 2);

    // The two columns share the table's whole width, neither below its minimum.
    for (int width : { 600, 1000, 3000 })
    {
        SCOPED_TRACE (width);
        dialog->setSize (width, 700);
        const int progressWidth = header.getColumnWidth (1);
        const int itemWidth = header.getColumnWidth (2);
        EXPECT_GE (progressWidth, 10);
        EXPECT_GE (itemWidth, 90);
        // Stretching works in whole pixels, so the sum may miss the row width by a pixel or two.
        EXPECT_NEAR (progressWidth + itemWidth, fileList().getVisibleRowWidth(), 2);
    }
}

// Calling paint directly draws the dialog without its child controls. The sampled point also lies
// in the gap between the device row, which ends at y = 64, and the table, which begins at 80.
TEST_F (DialogLayout, DialogPaintsItsBackground)
{
    juce::Image image (juce::Image::ARGB, 600, 400, true);
    juce::Graphics g (image);
    dialog->paint (g);
    EXPECT_EQ (image.getPixelAt (300, 70), juce::Colour (0xff323e44));
}

TEST_F (DialogLayout, ItemCellShowsTheCommentOrElseTheName)
{
    // Draws the expected cell by hand: black text, centred vertically, with a margin of 2 pixels
    // on either side of the 150. The result is compared pixel by pixel, so font, colour and
    // position must all agree.
    auto reference = [] (const juce::String& text) {
        juce::Image image (juce::Image::ARGB, 150, 22, true);
        juce::Graphics g (image);
        g.fillAll (juce::Colours::white);
        g.setColour (juce::Colours::black);
        g.drawText (text, 2, 0, 146, 22, juce::Justification::centredLeft, true);
        return image;
    };
    // Walks over the size of the first image, so both must have the same size; here both are 150 x
    // 22.
    auto same = [] (const juce::Image& a, const juce::Image& b) {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    };

    const auto withComment = paintCell (0, 2);
    EXPECT_TRUE (same (withComment, reference ("Main firmware")));
    EXPECT_FALSE (same (withComment, reference ("firmware.bin")));
    EXPECT_TRUE (same (paintCell (1, 2), reference ("notes.txt")));
    // Two blank images would also be equal. Counting dark pixels proves that text was really
    // drawn.
    EXPECT_GT (countPixels (withComment, isDark), 20) << "no glyphs: is a font installed?";
}

TEST_F (DialogLayout, ProgressCellByRowState)
{
    const juce::Colour bar (0xffadd8e6), green (0xff008000), red (0xffff0000);
    auto isBar = [bar] (juce::Colour c) { return c == bar; };

    setRow (0, Transferring, 33);
    auto cell = paintCell (0, 1);
    // 33 % of 150 pixels, remainder dropped: 49 pixels of bar. Row 0 holds no glyph.
    EXPECT_EQ (cell.getPixelAt (48, 0), bar);
    EXPECT_EQ (cell.getPixelAt (49, 0), juce::Colours::white);
    EXPECT_GT (countPixels (cell, isDark), 20);

    // At 0 % the bar has no width, but the text must still be there.
    setRow (0, Transferring, 0);
    cell = paintCell (0, 1);
    EXPECT_EQ (countPixels (cell, isBar), 0);
    EXPECT_GT (countPixels (cell, isDark), 20);

    // 100 % fills the cell to its last column, checked at the top and the bottom corner.
    setRow (0, Verifying, 100);
    cell = paintCell (0, 1);
    EXPECT_EQ (cell.getPixelAt (149, 0), bar);
    EXPECT_EQ (cell.getPixelAt (149, 21), bar);

    setRow (0, Succeeded, 100);
    cell = paintCell (0, 1);
    EXPECT_EQ (cell.getPixelAt (0, 0), green);
    EXPECT_EQ (cell.getPixelAt (149, 21), green);
    EXPECT_GT (countPixels (cell, isDark), 5);

    // A bar at 40 % would end after 60 pixels. Red in the last column shows that a failed row
    // fills the whole cell whatever its progress.
    setRow (0, Failed, 40);
    cell = paintCell (0, 1);
    EXPECT_EQ (cell.getPixelAt (0, 0), red);
    EXPECT_EQ (cell.getPixelAt (149, 21), red);
    EXPECT_GT (countPixels (cell, isDark), 5);
}

// The wording is checked through its drawn length, since a painted cell offers no text to read.
TEST_F (DialogLayout, ProgressTextsDifferByState)
{
    // The text ends further right for "Transferring 0%" than for "Completing 0%",
    // and for that than for "Verify 0%".
    auto textEnd = [this] (RowState state) {
        setRow (0, state, 0);
        // Twice the usual width leaves room for the longest text, and progress 0 keeps the bar out
        // of the picture.
        const auto image = paintCell (0, 1, 300);
        int rightmost = -1;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (isDark (image.getPixelAt (x, y)))
                    rightmost = juce::jmax (rightmost, x);
        return rightmost;
    };
    const int verify = textEnd (Verifying);
    // With no dark pixel at all textEnd gives -1, so this check also rules out comparing empty
    // cells.
    EXPECT_GT (verify, 20);
    EXPECT_GT (textEnd (Completing), verify);
    EXPECT_GT (textEnd (Transferring), textEnd (Completing));
}

TEST_F (DialogLayout, NothingDrawnForIdleUnknownStatesAndRowsBeyondTheArchive)
{
    auto untouched = [this] (const juce::Image& image) {
        return countPixels (image, [] (juce::Colour c) { return c != juce::Colours::white; }) == 0;
    };
    setRow (0, Idle, 50);
    EXPECT_TRUE (untouched (paintCell (0, 1)));
    // Set directly because setRow takes a RowState and this number is meant to be none of the
    // known states.
    zip.files[0].state = 6;
    EXPECT_TRUE (untouched (paintCell (0, 1)));
    // The archive has rows 0 and 1, so row 2 is the first one past the end. Column 3 below is
    // likewise one past the last column id.
    EXPECT_TRUE (untouched (paintCell (2, 1)));
    EXPECT_TRUE (untouched (paintCell (2, 2)));
    EXPECT_TRUE (untouched (paintCell (0, 3)));

    // This image is left transparent instead of white, so that even white paint would show up as a
    // change in alpha.
    juce::Image image (juce::Image::ARGB, 150, 22, true);
    juce::Graphics g (image);
    dialog->paintRowBackground (g, 0, 150, 22, true);
    EXPECT_EQ (image.getPixelAt (10, 10).getAlpha(), 0) << "a selected row is not highlighted";
}
