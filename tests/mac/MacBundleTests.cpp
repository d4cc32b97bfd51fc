// Where the macOS program looks for its archive and branding zip, on real
// folders laid out as a bundle and its surroundings.

#include "ArchiveLocation.h"
#include "MacBundle.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

namespace
{

// Builds, for each test, an empty bundle skeleton inside a temporary folder of its own. The tests
// then place archives in the bundle's Resources or beside it, ask MacBundle for paths or for the
// archive to open, and compare the answer with what lies on disk.
class MacBundleLookup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.exists());
        bundle = folder.getFolder().getChildFile ("VIREO-Updater.app");
        ASSERT_TRUE (bundle.getChildFile ("Contents/MacOS").createDirectory());
        ASSERT_TRUE (bundle.getChildFile ("Contents/Resources").createDirectory());
    }

    // Creates missing parent folders first, so a path inside a bundle not laid out yet works too.
    // A failed assertion here returns from this helper only; the calling test runs on, marked as
    // failed.
    static void write (const juce::File& file, const char* text)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (text));
    }

    TestFolder folder { "vireo-mac-bundle" };
    juce::File bundle;
};

} // namespace

TEST_F (MacBundleLookup, PathsFollowTheBundle)
{
    EXPECT_EQ (MacBundle::embeddedArchive (bundle).getFullPathName(),
               bundle.getFullPathName() + "/Contents/Resources/Archive");
    EXPECT_EQ (MacBundle::brandingZip (bundle).getFullPathName(),
               bundle.getFullPathName() + "/Contents/Resources/VireoUpdater.rsc");
    // Beside the bundle, named after it without ".app".
    EXPECT_EQ (MacBundle::looseArchive (bundle).getFullPathName(),
               folder.getFolder().getFullPathName() + "/VIREO-Updater.vz");
    // Only the last extension is replaced, so the dot inside "My.Release" stays. This bundle is
    // never created: the name comes from the path alone.
    EXPECT_EQ (MacBundle::looseArchive (folder.getFolder().getChildFile ("My.Release.app")).getFileName(),
               "My.Release.vz");
}

TEST_F (MacBundleLookup, WhichArchiveIsOpened)
{
    struct Case
    {
        const char* name;
        // What to put at the embedded and at the loose path. A file and a folder would share one
        // path, so a row sets at most one of each pair.
        bool embedded, embeddedIsFolder, loose, looseIsFolder;
        const char* expected; // null: no archive
    };
    const Case cases[] = {
        { "embedded only", true, false, false, false, "embedded" },
        { "embedded wins over loose", true, false, true, false, "embedded" },
        { "loose only", false, false, true, false, "loose" },
        { "embedded is a folder", false, true, true, false, "loose" },
        { "loose is a folder", false, false, false, true, nullptr },
        { "nothing", false, false, false, false, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto embedded = MacBundle::embeddedArchive (bundle);
        const auto loose = MacBundle::looseArchive (bundle);
        // All rows share one bundle, so whatever the previous row left, file or folder, has to go
        // first. Otherwise "loose only" would still find the embedded archive of the row before
        // it.
        embedded.deleteRecursively();
        loose.deleteRecursively();
        // Each file's text names its place, so reading the result back shows which of the two was
        // chosen.
        if (c.embedded)
            write (embedded, "embedded");
        if (c.embeddedIsFolder)
        {
            ASSERT_TRUE (embedded.createDirectory());
        }
        if (c.loose)
            write (loose, "loose");
        if (c.looseIsFolder)
        {
            ASSERT_TRUE (loose.createDirectory());
        }

        juce::File archive, searched;
        const bool found = MacBundle::findArchive (bundle, archive, searched);
        // Holds in every row, even when the embedded archive is the one found.
        EXPECT_EQ (searched, loose) << "the loose file is what the user is told was looked for";
        // Ends the test on a mismatch, so the comparison below never meets a null expected text.
        ASSERT_EQ (found, c.expected != nullptr);
        if (found)
        {
            EXPECT_EQ (archive.loadFileAsString(), c.expected);
        }
    }
}

// A downloaded app that macOS runs from a randomised copy of its folder: the
// bundle's own archive is still found there, a loose one beside the original is
// not, and the "No Package" message then tells the user why and what to do.
TEST_F (MacBundleLookup, AnAppRunFromATranslocatedCopyFindsOnlyWhatItCarries)
{
    // The translocation path is rebuilt below the test folder, so the AppTranslocation folder has
    // to be recognised in the middle of a path, not just under a leading /private.
    const auto translocated = folder.getFolder().getChildFile (
        "private/var/folders/xy/abc123/T/AppTranslocation/6D0B1D2E-5C43-4F7E-9A1B-0C2D3E4F5A6B/d/VIREO-Updater.app");
    ASSERT_TRUE (translocated.getChildFile ("Contents/Resources").createDirectory());
    // What the user put beside the bundle in the downloads folder stays there.
    write (MacBundle::looseArchive (bundle), "loose");

    juce::File archive, searched;
    EXPECT_FALSE (MacBundle::findArchive (translocated, archive, searched));
    // The search looks beside the running copy, not beside the original where the loose file
    // really is.
    EXPECT_EQ (searched, MacBundle::looseArchive (translocated));
    EXPECT_TRUE (MacBundle::isTranslocated (searched));
    EXPECT_TRUE (MacBundle::isTranslocated (translocated));

    write (MacBundle::embeddedArchive (translocated), "embedded");
    ASSERT_TRUE (MacBundle::findArchive (translocated, archive, searched));
    EXPECT_EQ (archive.loadFileAsString(), "embedded");
}

// Works on path text alone; none of these files has to exist.
TEST (MacBundleMessage, NoPackageNamesTheFileLookedForAndExplainsATranslocatedCopy)
{
    const juce::String fixed = "The associated Package was not found, application is closing now.\n";
    struct Case
    {
        const char* name;
        const char* searched;
        bool translocated;
    };
    // The third row has "AppTranslocation" only as the start of a longer folder name, so a plain
    // text search for the word would wrongly match it.
    const Case cases[] = {
        { "beside a program file", "/opt/release/VIREO-Updater.vz", false },
        { "beside a bundle in Applications", "/Applications/VIREO-Updater.vz", false },
        { "a folder merely named like it", "/Users/me/AppTranslocation.notes/VIREO-Updater.vz", false },
        { "beside a translocated bundle",
          "/private/var/folders/xy/abc123/T/AppTranslocation/6D0B1D2E-5C43-4F7E-9A1B-0C2D3E4F5A6B/d/My Release.vz",
          true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const juce::File searched (c.searched);
        const auto message = ArchiveLocation::missingArchiveMessage (searched);
        EXPECT_EQ (MacBundle::isTranslocated (searched), c.translocated);
        if (! c.translocated)
        {
            // Equality, not a prefix check: an ordinary location gets no advice after the path.
            EXPECT_EQ (message, fixed + c.searched);
            continue;
        }
        EXPECT_TRUE (message.startsWith (fixed + c.searched + "\n\n")) << message;
        EXPECT_TRUE (message.contains ("temporary folder")) << message;
        // Both names in the advice derive from the searched file: "My Release.vz" gives "My
        // Release.app", space included.
        EXPECT_TRUE (message.contains ("Move My Release.app with the Finder")) << message;
        EXPECT_TRUE (message.contains ("put My Release.vz beside it")) << message;
    }
}
