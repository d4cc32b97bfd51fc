// The branding texts: window title, welcome text with its "?" button, success
// text, read from a zip of three entries.

#include "BrandingZip.h"
#include "DialogTestSupport.h"
#include "TestZips.h"

#include <atomic>

using namespace DialogTesting;

namespace
{
// Fixture whose window is built before the dialog and destroyed after the base teardown, so a
// window is there to take a title for as long as the dialog may need one. It starts with the
// program's own title, which tells the tests apart: a changed name means the AppTitle entry was
// taken.
class DialogBranding : public DialogTest
{
protected:
    void SetUp() override
    {
        ArchiveBuilder builder (0x210);
        builder.add (ArchiveEntrySpec::storedFile ("a.bin", Bytes (16, 1)).withTarget (1, 0));
        openArchive (builder);
        // Not on the desktop: the window exists, as it does while the dialog is built.
        window = std::make_unique<juce::DocumentWindow> ("VIREO-Updater V1.0.1", juce::Colours::black,
                                                         juce::DocumentWindow::allButtons, false);
        createDialog();
    }

    void TearDown() override
    {
        DialogTest::TearDown();
        window.reset();
    }

    // Packs the entries into a zip in memory and reads it at once. The stream refers to the bytes
    // without copying them, and both end with this call. A welcome alert is still pending on
    // return; the caller runs the message loop to get it.
    void load (const std::vector<std::pair<juce::String, std::string>>& entries)
    {
        const auto bytes = makeZip (entries);
        juce::MemoryInputStream stream (bytes, false);
        dialog->loadBrandingTexts (stream);
    }

    // The NUL is added as a counted string, since appending the literal "\0" would add nothing.
    static std::string withNul (const std::string& text) { return text + std::string (1, '\0'); }

    std::unique_ptr<juce::DocumentWindow> window;
};
} // namespace

TEST_F (DialogBranding, TitleAndWelcomeText)
{
    load ({ { "AppTitle", withNul ("VIREO-Updater Sample Release") },
            { "WelcomeText", withNul ("Content version 2.4 for the sample device.") } });
    EXPECT_EQ (window->getName(), "VIREO-Updater Sample Release");
    EXPECT_TRUE (welcomeButton().isVisible());
    EXPECT_TRUE (AlertRecorder::boxes().empty()) << "the welcome alert waits for the message loop";

    pumpFor (10);
    auto boxes = AlertRecorder::boxes();
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].icon, Alerts::Icon::warning);
    EXPECT_EQ (boxes[0].title, "VIREO-Updater Sample Release");
    EXPECT_EQ (boxes[0].text, "Content version 2.4 for the sample device.");

    // The button shows the same text again as a second alert. The earlier list is a copy, so it is
    // fetched anew.
    click (welcomeButton());
    boxes = AlertRecorder::boxes();
    ASSERT_EQ (boxes.size(), 2u);
    EXPECT_EQ (boxes[1].title, boxes[0].title);
    EXPECT_EQ (boxes[1].text, boxes[0].text);
}

TEST_F (DialogBranding, NamesIgnoreCaseAndTextsEndAtTheFirstNul)
{
    // The explicit length of 12 (seven characters, the NUL, then "tail") keeps what follows the
    // NUL in the entry; without it the string would already end at "Seven!!". The success text
    // must raise no box here: an unrecognised name would add a "Decoding" alert to the one
    // expected.
    load ({ { "apptitle", std::string ("Seven!!\0tail", 12) },
            { "WELCOMETEXT", "No NUL at all" },
            { "successtext", withNul ("Done \xc3\xa9") } });
    EXPECT_EQ (window->getName(), "Seven!!");
    pumpFor (10);
    const auto boxes = AlertRecorder::boxes();
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].title, "Seven!!");
    EXPECT_EQ (boxes[0].text, "No NUL at all");
}

TEST_F (DialogBranding, OtherEntriesAreShownAsDecodingAlerts)
{
    // These alerts are there without running the message loop, unlike the welcome. The title comes
    // after the unknown entry and must still be read.
    load ({ { "ReadMe", withNul ("Hello") }, { "AppTitle", withNul ("T") } });
    const auto boxes = AlertRecorder::boxes();
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].title, "Decoding");
    EXPECT_EQ (boxes[0].text, "ReadMe:\nHello");
    EXPECT_EQ (window->getName(), "T");
}

TEST_F (DialogBranding, EmptyOrMissingWelcomeTextShowsNothing)
{
    // Two kinds of empty: the welcome entry holds one byte, its NUL, while "Empty" holds none and
    // has a name that would otherwise raise a "Decoding" alert.
    load ({ { "AppTitle", withNul ("T") }, { "WelcomeText", withNul ("") }, { "Empty", "" } });
    pumpFor (10);
    EXPECT_FALSE (welcomeButton().isVisible());
    EXPECT_TRUE (AlertRecorder::boxes().empty()) << "an empty entry is skipped without an alert";
}

TEST_F (DialogBranding, UnreadableZipLeavesTheDefaults)
{
    const std::string notAZip = "this is not a zip file at all";
    juce::MemoryInputStream stream (notAZip.data(), notAZip.size(), false);
    dialog->loadBrandingTexts (stream);
    pumpFor (10);
    EXPECT_EQ (window->getName(), "VIREO-Updater V1.0.1");
    EXPECT_FALSE (welcomeButton().isVisible());
    EXPECT_TRUE (AlertRecorder::boxes().empty());
}

// The sanitizer runtimes of the test builds call these on every allocation;
// without a sanitizer there is nothing to install them into.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, size_t),
                                                          void (*) (const volatile void*)) __attribute__ ((weak));

namespace
{
std::atomic<bool> brandingAllocationsWatched { false };
std::atomic<size_t> brandingLargestAllocation { 0 };

// Runs inside allocations, so it must not allocate itself. It keeps the maximum without a lock: a
// failed exchange reloads the stored value. With 100 stored and a size of 300, another thread
// storing 500 first makes the exchange fail, and the loop ends with 500 kept.
void brandingMallocHook (const volatile void*, size_t size)
{
    if (! brandingAllocationsWatched)
        return;
    size_t largest = brandingLargestAllocation;
    while (size > largest && ! brandingLargestAllocation.compare_exchange_weak (largest, size))
    {
    }
}

void brandingFreeHook (const volatile void*)
{
}

} // namespace

TEST_F (DialogBranding, AnEntryLargerThanAnyTextIsPassedOverWithoutItsSize)
{
    // A weak symbol that no linked runtime defines has a null address, so it must be tested before
    // the call.
    if (__sanitizer_install_malloc_and_free_hooks == nullptr)
        GTEST_SKIP() << "allocations are watched through the sanitizer runtime";
    // Static, so that a repeated run in the same process does not install the hooks twice. They
    // stay installed afterwards; the watching flag limits what is recorded.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks (brandingMallocHook, brandingFreeHook) != 0;
    ASSERT_TRUE (installed);

    // A window title of the largest size read is shown; one byte more, or a size
    // beyond it in the entry's header, and the entry counts as unreadable: the
    // title stays the program's own, and no allocation follows the header.
    const size_t bound = (size_t) BrandingZip::maxEntryBytes;
    const std::string longest (bound, 'T');
    struct Case
    {
        const char* what;
        juce::MemoryBlock zip;
        juce::String title;
    };
    // The declared size can be wrong both ways: 16 for an entry one byte over the bound, and
    // 0xF0000001 (4026531841 bytes) for four letters. Neither the header nor the data alone is
    // enough to judge an entry.
    const Case cases[] = {
        { "a title of the largest size", makeZip ({ { "AppTitle", longest } }), longest },
        { "one byte more", makeZip ({ { "AppTitle", longest + "T" } }), "VIREO-Updater V1.0.1" },
        { "one byte more than a small size declared",
          TestZips::withDeclaredSize (makeZip ({ { "AppTitle", longest + "T" } }), 16), "VIREO-Updater V1.0.1" },
        { "a short title declared as 4 GB",
          TestZips::withDeclaredSize (makeZip ({ { "AppTitle", "Huge" } }), 0xF0000001u), "VIREO-Updater V1.0.1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The first case changes the title, so each case starts again from the default.
        window->setName ("VIREO-Updater V1.0.1");
        juce::MemoryInputStream stream (c.zip, false);
        // Cleared before watching begins, and the flag is dropped before the checks, so only
        // allocations made during the reading count.
        brandingLargestAllocation = 0;
        brandingAllocationsWatched = true;
        dialog->loadBrandingTexts (stream);
        brandingAllocationsWatched = false;
        // Compared as a bool so that a failure prints the length and not the whole long title.
        EXPECT_TRUE (window->getName() == c.title) << "a title of " << window->getName().length() << " characters";
        EXPECT_LT (brandingLargestAllocation.load(), (size_t) 1 << 20) << "the largest single allocation";
    }
    EXPECT_TRUE (AlertRecorder::boxes().empty());

    // The 4 GB entry among good ones: the others are read as before.
    const auto huge = TestZips::withDeclaredSize (makeZip ({ { "WelcomeText", "Hello" } }), 0xF0000001u);
    juce::MemoryInputStream stream (huge, false);
    dialog->loadBrandingTexts (stream);
    // A welcome alert would come only through the message loop, so it gets its chance before the
    // check that there is none.
    pumpFor (10);
    EXPECT_FALSE (welcomeButton().isVisible());
    EXPECT_TRUE (AlertRecorder::boxes().empty());
}

namespace
{
// Builds no dialog in its setup, so the test can hand the branding stream to the constructor.
class DialogBrandingAtStart : public DialogTest
{
};
} // namespace

TEST_F (DialogBrandingAtStart, WelcomeComesAfterTheDeviceSearch)
{
    // The device search of the dialog's construction waits for a busy device, and
    // messages are delivered meanwhile: the welcome must still wait for the built
    // dialog (and with it the shown window).
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("a.bin", Bytes (16, 1)).withTarget (1, 0));
    openArchive (builder);
    auto description = makeDevice (32, { { 0, 1, 1, "Firmware" } });
    emu::BusyBehaviour busy;
    // After its first request the range check needs three more polls, which leaves time for a
    // welcome posted too early to show itself.
    busy.polls = 3;
    busy.waitMs = 20;
    description.states[VireoRpc::VireoProgrammer::RangeCheck] = busy;
    plug (description);

    const auto bytes = makeZip ({ { "AppTitle", "Release" }, { "WelcomeText", "Welcome to this release." } });
    juce::MemoryInputStream stream (bytes, false);
    dialog = std::make_unique<ProgramDialog> (zip, &stream);

    EXPECT_TRUE (welcomeButton().isVisible());
    EXPECT_TRUE (AlertRecorder::boxes().empty()) << "no welcome while the dialog is being built";
    EXPECT_TRUE (pumpUntil ([] { return AlertRecorder::waitWindows().size() == 1u; }))
        << "the range check waits for the device";

    ASSERT_TRUE (pumpUntil ([] { return ! AlertRecorder::boxes().empty(); }, 5000));
    // Further time for a second welcome to appear; exactly one is expected.
    pumpFor (100);
    const auto boxes = AlertRecorder::boxes();
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].icon, Alerts::Icon::warning);
    EXPECT_EQ (boxes[0].title, "Release");
    EXPECT_EQ (boxes[0].text, "Welcome to this release.");
}
