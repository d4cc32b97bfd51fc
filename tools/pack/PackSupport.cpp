#include "PackCommands.h"

#include "Crc32.h"

#include <iostream>

namespace Pack
{
// Returns 2 so that a command can end with "return fail (...)". Commands report data that cannot
// be opened or decoded with 1 instead.
int fail (const juce::String& message)
{
    std::cerr << "vireo-pack: " << message << "\n";
    return 2;
}

int failUsage (const juce::String& message)
{
    fail (message);
    std::cerr << "vireo-pack: \"vireo-pack --help\" shows the usage of every command\n";
    return 2;
}

// Accepts digits only, so a sign or a space is refused, and "010" is decimal 10. value is set only
// on success. maxValue must be no less than the largest single digit, 9 or 15, because the
// subtraction in the loop is unsigned.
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
        // Tests before multiplying, so result cannot overflow. With a maximum of 4294967295,
        // "4294967296" arrives here with result 429496729 and digit 6; (4294967295 - 6) / 10 is
        // 429496728, so it is refused. With a last digit of 5 the limit is 429496729 and the
        // number passes.
        if (result > (maxValue - digit) / base)
            return false;
        result = result * base + digit;
    }
    value = result;
    return true;
}

// Moves index onto the value, so that the caller's loop steps past it. Any text is taken as a
// value, even one that begins with "-"; index stays put when nothing follows.
bool takeValue (const juce::StringArray& args, int& index, juce::String& value)
{
    if (index + 1 >= args.size())
        return false;
    value = args[++index];
    return true;
}

bool takeLocationOptions (const juce::StringArray& args, ArchiveArguments& archive, juce::StringArray& rest)
{
    for (int i = 0; i < args.size(); ++i)
    {
        // Bound before takeValue moves i, so it still names the option when the value is assigned
        // below.
        const auto& option = args[i];
        if (option != "--offset" && option != "--size")
        {
            rest.add (option);
            continue;
        }
        juce::String text;
        uint64_t value = 0;
        if (! takeValue (args, i, text) || ! parseNumber (text, 0xFFFFFFFFu, value))
            return false;
        if (option == "--offset")
            archive.offset = value;
        else
            archive.size = value;
        // Either option alone sets this, which makes openArchive skip its search for an archive
        // inside a program file.
        archive.located = true;
    }
    return true;
}

bool completeLocation (ArchiveLocation::Location& location, uint64_t offset, std::optional<uint64_t> size,
                       juce::String& error)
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

bool openArchive (const ArchiveArguments& archive, NoxZip& zip, ArchiveLocation::Location& location,
                  juce::String& error)
{
    const auto& path = archive.path;
    auto offset = archive.offset;
    auto size = archive.size;
    location.file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    if (! archive.located && location.file.existsAsFile())
    {
        switch (ArchiveLocation::findEmbedded (location.file, location))
        {
            case ArchiveLocation::Embedded::archive:
                offset = location.offset;
                size = location.size;
                break;
            case ArchiveLocation::Embedded::beyondReach:
                error = path + ": the program's archive lies beyond 4 GiB";
                return false;
            case ArchiveLocation::Embedded::none:
                error = path + ": a program file that carries no archive";
                return false;
            case ArchiveLocation::Embedded::notAProgram: break;
        }
    }

    if (! completeLocation (location, offset, size, error))
    {
        error = path + ": " + error;
        return false;
    }
    juce::String whyNot;
    if (! zip.open (location.file, location.offset, location.size, whyNot))
    {
        error = path + ": " + whyNot;
        return false;
    }
    return true;
}

juce::String decoderFailure (int result)
{
    return "decoder result " + juce::String (result) + " (" + describeUnZipResult (result) + ")";
}

bool replaceFileWith (const juce::File& out, const juce::MemoryBlock& bytes)
{
    if (! bytes.isEmpty())
        return out.replaceWithData (bytes.getData(), bytes.getSize());
    juce::TemporaryFile temp (out);
    return temp.getFile().create().wasOk() && temp.overwriteTargetFileWithTemporary();
}

bool readContent (const NoxZip::ArchivedFile& record, juce::MemoryBlock& content, juce::String& error)
{
    const auto where = "file \"" + record.name + "\"";
    juce::HeapBlock<uint8_t> bytes;
    int decoderResult = 0;
    switch (record.readContent (bytes, &decoderResult))
    {
        case NoxZip::ArchivedFile::ContentError::none: content.replaceAll (bytes.get(), record.size); return true;
        case NoxZip::ArchivedFile::ContentError::unreadable:
            error = where + ": its stored bytes cannot be read inside the archive";
            return false;
        case NoxZip::ArchivedFile::ContentError::mismatch:
            error = where + ": its content does not match the archive's checksum (CRC-32 0x"
                    + juce::String::toHexString ((juce::int64) record.checksum).paddedLeft ('0', 8) + " given, 0x"
                    + juce::String::toHexString ((juce::int64) Crc32::of (bytes.get(), record.size)).paddedLeft ('0', 8)
                    + " found)";
            return false;
        case NoxZip::ArchivedFile::ContentError::damaged: break;
    }
    if (decoderResult == 0)
        error = "a damaged compressed block in " + where + ": " + juce::String (record.storedSize)
                + " bytes cannot decode to " + juce::String (record.size);
    else
        error = "a damaged compressed block in " + where + ": "
                + decoderFailure (decoderResult < 0 ? decoderResult : -1);
    return false;
}
} // namespace Pack
