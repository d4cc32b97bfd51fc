/*
 * Makes a uniquely named temporary folder and deletes it with its contents on destruction.
 */
#include "TestFolder.h"

#include <stdlib.h>

TestFolder::TestFolder (const juce::String& prefix)
{
    const auto base = juce::File::getSpecialLocation (juce::File::tempDirectory);
    auto pattern = base.getChildFile (prefix + "-XXXXXX").getFullPathName().toStdString();
    // mkdtemp fills in the X's in place; if it fails, folder stays empty and nothing is deleted
    // later.
    if (mkdtemp (pattern.data()) != nullptr)
        folder = juce::File (pattern);
}

TestFolder::~TestFolder()
{
    if (exists())
        folder.deleteRecursively();
}
