#include "PackCommands.h"

#include "NoxZip.h"

#include <iostream>

namespace Pack
{
namespace
{
// Raw DEFLATE never makes more than 1032 bytes of one input byte: a block that
// claims more cannot be decoded and needs no buffer of that size.
constexpr uint64_t maxInflateRatio = 1032;

// Decodes a block into out, which the caller sized. Prints the decoder's code on failure.
bool inflateBlock (const juce::MemoryBlock& block, juce::MemoryBlock& out)
{
    const auto result = MemUnZip (static_cast<const uint8_t*> (block.getData()), (uint32_t) block.getSize(),
                                  static_cast<uint8_t*> (out.getData()), (uint32_t) out.getSize());
    if (result <= 0 || (size_t) result != out.getSize())
    {
        std::cerr << "error " << (result <= 0 ? result : -1) << "\n";
        return false;
    }
    return true;
}

bool parseOutput (const juce::StringArray& args, int& index, juce::File& out)
{
    juce::String path;
    if (args[index] != "-o" || ! takeValue (args, index, path))
        return false;
    out = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    return true;
}
} // namespace

int runExtract (const juce::StringArray& args)
{
    juce::StringArray positional;
    juce::File out;
    uint64_t offset = 0;
    std::optional<uint64_t> size;
    for (int i = 0; i < args.size(); ++i)
    {
        bool ok = true;
        if (parseLocationOption (args, i, ok, offset, size))
        {
            if (! ok)
                return fail ("--offset and --size take a number up to 0xFFFFFFFF");
        }
        else if (args[i] == "-o")
        {
            if (! parseOutput (args, i, out))
                return fail ("-o needs a file");
        }
        else
            positional.add (args[i]);
    }
    if (positional.size() != 2 || out == juce::File())
        return fail ("extract needs ARCHIVE NAME -o OUT");

    ArchiveLocation location;
    location.file = juce::File::getCurrentWorkingDirectory().getChildFile (positional[0]);
    juce::String error;
    if (! completeLocation (location, offset, size, error))
        return fail (error);

    NoxZip zip;
    if (! zip.open (location.file, location.offset, location.size))
    {
        std::cerr << "vireo-pack: not a readable archive: " << location.file.getFullPathName() << "\n";
        return 1;
    }

    const NoxZip::ArchivedFile* record = nullptr;
    for (uint32_t i = 0; i < zip.count && record == nullptr; ++i)
        if (zip.files[i].name == positional[1])
            record = &zip.files[i];
    if (record == nullptr)
        return fail ("no file \"" + positional[1] + "\" in the archive");

    juce::MemoryBlock stored (record->getStoredLength());
    if (! record->readStored (0, stored.getData(), (uint32_t) stored.getSize()))
    {
        std::cerr << "vireo-pack: cannot read the stored bytes of \"" << record->name << "\"\n";
        return 1;
    }

    juce::MemoryBlock content;
    if (record->storedSize == 0)
        content = std::move (stored);
    else
    {
        if ((uint64_t) record->size > (uint64_t) record->storedSize * maxInflateRatio)
        {
            std::cerr << "error -1\n";
            return 1;
        }
        content.setSize (record->size);
        if (! inflateBlock (stored, content))
            return 1;
    }

    if (! out.replaceWithData (content.getData(), content.getSize()))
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
                return fail ("-o needs a file");
        }
        else if (in == juce::File())
            in = juce::File::getCurrentWorkingDirectory().getChildFile (args[i]);
        else
            return fail ("unexpected argument " + args[i]);
    }
    if (in == juce::File() || out == juce::File())
        return fail ("inflate needs BLOCKFILE -o OUT");

    juce::MemoryBlock block;
    if (! in.existsAsFile() || ! in.loadFileAsData (block))
        return fail ("cannot read " + in.getFullPathName());
    if (block.getSize() > 0xFFFFFFFFu)
        return fail ("a block is at most 4 GiB long");

    // The output buffer holds what the header claims, within what the block can produce.
    uint64_t claimed = 0;
    if (block.getSize() >= 8)
        claimed = LittleEndian::readU32 (static_cast<const uint8_t*> (block.getData()) + BlockHeader::sizeField);
    juce::MemoryBlock content ((size_t) juce::jmin (claimed, (uint64_t) block.getSize() * maxInflateRatio));
    if (! inflateBlock (block, content))
        return 1;

    if (! out.replaceWithData (content.getData(), content.getSize()))
        return fail ("cannot write " + out.getFullPathName());
    return 0;
}
} // namespace Pack
