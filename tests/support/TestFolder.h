#pragma once

#include <juce_core/juce_core.h>

// A scratch folder of one test's own. It is made by mkdtemp, which picks a name
// and creates the folder in one step, so that another test program running at
// the same time can never be handed the same folder; it is removed with
// everything in it when the object goes. A test that keeps state on disk (an
// archive it writes, the emulator's testbed, a log) keeps it in one of these.
class TestFolder
{
public:
    // The folder is made in the system's temporary folder, its name beginning
    // with prefix; exists() says whether that worked.
    explicit TestFolder (const juce::String& prefix = "vireo-test");
    ~TestFolder();

    bool exists() const { return folder != juce::File(); }
    const juce::File& getFolder() const { return folder; }
    juce::File getChildFile (const juce::String& name) const { return folder.getChildFile (name); }
    juce::String getPath (const juce::String& name) const { return getChildFile (name).getFullPathName(); }

private:
    juce::File folder;

    JUCE_DECLARE_NON_COPYABLE (TestFolder)
};

// A file of one test's own: the only one in a TestFolder, made when the test
// writes it and removed with its folder. It takes the place of
// juce::TemporaryFile, whose name is only picked as one that does not exist
// yet, so that two test programs at the same time could be handed the same.
class TestFile
{
public:
    explicit TestFile (const juce::String& suffix = {}) : file (folder.getChildFile ("file" + suffix)) {}

    const juce::File& getFile() const { return file; }

private:
    TestFolder folder { "vireo-test-file" };
    juce::File file;

    JUCE_DECLARE_NON_COPYABLE (TestFile)
};
