#include "PackCommands.h"

#include "NoxZip.h"

#include <iostream>

namespace Pack
{
namespace
{
// index must stand on "-o". On success takeValue leaves it on the value, so the caller's ++i goes
// on to the next argument.
bool parseOutput (const juce::StringArray& args, int& index, juce::File& out)
{
    juce::String path;
    if (args[index] != "-o" || ! takeValue (args, index, path))
        return false;
    out = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    return true;
}

int failData (const juce::String& message)
{
    std::cerr << "vireo-pack: " << message << "\n";
    return 1;
}
} // namespace

int runExtract (const juce::StringArray& args)
{
    ArchiveArguments archive;
    juce::StringArray rest, positional;
    juce::File out;
    if (! takeLocationOptions (args, archive, rest))
        return failUsage ("--offset and --size take a number up to 0xFFFFFFFF");
    for (int i = 0; i < rest.size(); ++i)
    {
        if (rest[i] == "-o")
        {
            if (! parseOutput (rest, i, out))
                return failUsage ("-o needs a file");
        }
        else
            positional.add (rest[i]);
    }
    if (positional.size() != 2 || out == juce::File())
        return failUsage ("extract needs ARCHIVE NAME -o OUT");
    archive.path = positional[0];

    NoxZip zip;
    ArchiveLocation::Location location;
    juce::String error;
    if (! openArchive (archive, zip, location, error))
        return failData (error);

    const NoxZip::ArchivedFile* record = nullptr;
    for (uint32_t i = 0; i < zip.count && record == nullptr; ++i)
        if (zip.files[i].name == positional[1])
            record = &zip.files[i];
    if (record == nullptr)
        return fail ("no file \"" + positional[1] + "\" in the archive");

    juce::MemoryBlock content;
    if (! readContent (*record, content, error))
        return failData (error);

    if (! replaceFileWith (out, content))
        return fail ("cannot write " + out.getFullPathName());
    return 0;
}

int runInflate (const juce::StringArray& args)
{
    juce::File in, out;
    for (int i = 0; i < args.size(); ++i)
    {
        if (args[i] == "-o")
        {
            if (! parseOutput (args, i, out))
                return failUsage ("-o needs a file");
        }
        else if (in == juce::File())
            in = juce::File::getCurrentWorkingDirectory().getChildFile (args[i]);
        else
            return failUsage ("unexpected argument " + args[i]);
    }
    if (in == juce::File() || out == juce::File())
        return failUsage ("inflate needs BLOCKFILE -o OUT");

    if (in.isDirectory())
        return fail (in.getFullPathName() + ": a folder, not a block");
    if (! in.existsAsFile())
        return fail (in.getFullPathName() + ": no such file");
    if (in.getSize() > 0xFFFFFFFF)
        return fail (in.getFullPathName() + ": a block is at most 4 GiB long");
    juce::MemoryBlock block;
    if (! in.loadFileAsData (block))
        return fail (in.getFullPathName() + ": cannot be read");

    // The output buffer holds what the header claims, within what the block can produce.
    uint64_t claimed = 0;
    if (block.getSize() >= 8)
        claimed = LittleEndian::readU32 (static_cast<const uint8_t*> (block.getData()) + BlockHeader::sizeField);
    juce::MemoryBlock content ((size_t) juce::jmin (claimed, (uint64_t) block.getSize() * maxInflateRatio));
    const auto result = MemUnZip (static_cast<const uint8_t*> (block.getData()), (uint32_t) block.getSize(),
                                  static_cast<uint8_t*> (content.getData()), (uint32_t) content.getSize());
    if (result <= 0 || (size_t) result != content.getSize())
        return failData (in.getFullPathName()
                         + ": a damaged compressed block: " + decoderFailure (result <= 0 ? result : -1));

    if (! replaceFileWith (out, content))
        return fail ("cannot write " + out.getFullPathName());
    return 0;
}
} // namespace Pack
