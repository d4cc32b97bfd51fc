#include "PackCommands.h"

#include <iostream>

namespace Pack
{
int fail (const juce::String& message)
{
    std::cerr << "vireo-pack: " << message << "\n";
    return 2;
}

bool parseNumber (const juce::String& text, uint64_t maxValue, uint64_t& value)
{
    const bool hex = text.startsWithIgnoreCase ("0x");
    const auto digits = hex ? text.substring (2) : text;
    const auto allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.isEmpty() || digits.length() > 20 || ! digits.containsOnly (allowed))
        return false;

    uint64_t result = 0;
    const uint64_t base = hex ? 16 : 10;
    for (auto p = digits.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto digit = (uint64_t) juce::CharacterFunctions::getHexDigitValue (*p);
        if (result > (maxValue - digit) / base)
            return false;
        result = result * base + digit;
    }
    value = result;
    return true;
}

bool takeValue (const juce::StringArray& args, int& index, juce::String& value)
{
    if (index + 1 >= args.size())
        return false;
    value = args[++index];
    return true;
}

bool parseLocationOption (const juce::StringArray& args, int& index, bool& ok, uint64_t& offset,
                          std::optional<uint64_t>& size)
{
    const auto& option = args[index];
    if (option != "--offset" && option != "--size")
        return false;

    juce::String text;
    uint64_t value = 0;
    ok = takeValue (args, index, text) && parseNumber (text, 0xFFFFFFFFu, value);
    if (option == "--offset")
        offset = value;
    else
        size = value;
    return true;
}

bool completeLocation (ArchiveLocation& location, uint64_t offset, std::optional<uint64_t> size, juce::String& error)
{
    // Whether the archive lies inside its file is the reader's own check.
    const auto fileSize = (uint64_t) juce::jmax ((juce::int64) 0, location.file.getSize());
    const auto archiveSize = size.value_or (fileSize > offset ? fileSize - offset : 0);
    if (archiveSize > 0xFFFFFFFFu)
    {
        error = "an archive is at most 4 GiB long";
        return false;
    }
    location.offset = (uint32_t) offset;
    location.size = (uint32_t) archiveSize;
    return true;
}
} // namespace Pack
