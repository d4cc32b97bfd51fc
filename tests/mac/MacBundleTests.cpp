// Where the macOS program looks for its archive and branding zip, on real
// folders laid out as a bundle and its surroundings.

#include "MacBundle.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

namespace
{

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
    EXPECT_EQ (MacBundle::looseArchive (folder.getFolder().getChildFile ("My.Release.app")).getFileName(),
               "My.Release.vz");
}

TEST_F (MacBundleLookup, WhichArchiveIsOpened)
{
    struct Case
    {
        const char* name;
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
        embedded.deleteRecursively();
        loose.deleteRecursively();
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
        EXPECT_EQ (searched, loose) << "the loose file is what the user is told was looked for";
        ASSERT_EQ (found, c.expected != nullptr);
        if (found)
        {
            EXPECT_EQ (archive.loadFileAsString(), c.expected);
        }
    }
}
