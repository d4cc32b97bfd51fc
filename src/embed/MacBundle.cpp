#include "MacBundle.h"

namespace MacBundle
{

namespace
{
juce::File resources (const juce::File& bundle)
{
    return bundle.getChildFile ("Contents").getChildFile ("Resources");
}
} // namespace

juce::File embeddedArchive (const juce::File& bundle)
{
    return resources (bundle).getChildFile ("Archive");
}

juce::File looseArchive (const juce::File& bundle)
{
    return bundle.getSiblingFile (bundle.getFileNameWithoutExtension() + ".vz");
}

juce::File brandingZip (const juce::File& bundle)
{
    return resources (bundle).getChildFile ("VireoUpdater.rsc");
}

bool findArchive (const juce::File& bundle, juce::File& archive, juce::File& searched)
{
    searched = looseArchive (bundle);

    const auto embedded = embeddedArchive (bundle);
    if (embedded.existsAsFile())
    {
        archive = embedded;
        return true;
    }
    if (searched.existsAsFile())
    {
        archive = searched;
        return true;
    }
    return false;
}

bool isTranslocated (const juce::File& file)
{
    for (auto folder = file.getParentDirectory(); ! folder.isRoot(); folder = folder.getParentDirectory())
        if (folder.getFileName() == "AppTranslocation")
            return true;
    return false;
}

} // namespace MacBundle
