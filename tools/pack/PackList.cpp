#include "PackCommands.h"

#include "NoxZip.h"
#include "ToolJson.h"
#include "UpdateWords.h"

#include <iostream>

namespace Pack
{
namespace
{
uint16_t readVersion (const ArchiveLocation::Location& location)
{
    juce::FileInputStream in (location.file);
    uint8_t bytes[2] = {};
    if (in.openedOk() && in.setPosition ((juce::int64) location.offset + 4))
        in.read (bytes, 2);
    return LittleEndian::readU16 (bytes);
}

juce::String timeText (uint32_t seconds)
{
    return juce::Time ((juce::int64) seconds * 1000).toISO8601 (true).upToFirstOccurrenceOf (".", false, false)
           + " UTC";
}

juce::var recordToJson (uint32_t index, const NoxZip::ArchivedFile& r, bool extended)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty ("index", (int) index);
    object->setProperty ("name", r.name);
    object->setProperty ("comment", r.comment);
    object->setProperty ("size", (juce::int64) r.size);
    object->setProperty ("stored", r.storedSize == 0);
    object->setProperty ("storedSize", (juce::int64) r.storedSize);
    object->setProperty ("dataOffset", (juce::int64) r.dataOffset);
    object->setProperty ("archiveOffset", (juce::int64) r.archiveOffset);
    object->setProperty ("target", (int) r.target);
    object->setProperty ("address", (juce::int64) r.address);
    if (extended)
        object->setProperty ("timeStamp", (juce::int64) r.timeStamp);
    if (r.hasChecksum)
        object->setProperty ("crc32", (juce::int64) r.checksum);
    return juce::var (object.release());
}

void printText (const NoxZip& zip, uint16_t version)
{
    std::cout << "version 0x" << juce::String::toHexString (version).paddedLeft ('0', 3) << ", " << zip.count
              << " files, " << (zip.checksummed ? "with checksums" : "without checksums") << "\n";
    for (uint32_t i = 0; i < zip.count; ++i)
    {
        const auto& r = zip.files[i];
        std::cout << "#" << i << " \"" << UpdateWords::oneLine (r.name) << "\"";
        if (r.comment.isNotEmpty())
            std::cout << " (\"" << UpdateWords::oneLine (r.comment) << "\")";
        std::cout << "\n    size " << r.size << ", ";
        if (r.storedSize == 0)
            std::cout << "stored";
        else
            std::cout << "compressed to " << r.storedSize;
        std::cout << ", dataOffset 0x" << juce::String::toHexString (r.dataOffset) << ", archiveOffset 0x"
                  << juce::String::toHexString (r.archiveOffset) << ", target 0x"
                  << juce::String::toHexString (r.target).paddedLeft ('0', 4) << ", address 0x"
                  << juce::String::toHexString (r.address).paddedLeft ('0', 8);
        if (NoxZipFormat::isExtended (version))
            std::cout << ", time " << timeText (r.timeStamp);
        if (r.hasChecksum)
            std::cout << ", crc32 0x" << juce::String::toHexString ((juce::int64) r.checksum).paddedLeft ('0', 8);
        std::cout << "\n";
    }
}
} // namespace

int runList (const juce::StringArray& args)
{
    ArchiveArguments archive;
    juce::StringArray rest;
    if (! takeLocationOptions (args, archive, rest))
        return failUsage ("--offset and --size take a number up to 0xFFFFFFFF");
    const bool json = rest.contains ("--json");
    rest.removeString ("--json");
    if (rest.size() != 1 || rest[0].startsWith ("-"))
        return failUsage ("list needs one ARCHIVE or PROGRAM");
    archive.path = rest[0];

    NoxZip zip;
    ArchiveLocation::Location location;
    juce::String error;
    if (! openArchive (archive, zip, location, error))
    {
        if (json)
        {
            auto result = std::make_unique<juce::DynamicObject>();
            result->setProperty ("ok", false);
            result->setProperty ("error", error);
            std::cout << ToolJson::value (juce::var (result.release())) << "\n";
        }
        else
            std::cerr << "vireo-pack: " << error << "\n";
        return 1;
    }

    const auto version = readVersion (location);
    if (! json)
    {
        printText (zip, version);
        return 0;
    }

    juce::Array<juce::var> files;
    for (uint32_t i = 0; i < zip.count; ++i)
        files.add (recordToJson (i, zip.files[i], NoxZipFormat::isExtended (version)));

    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty ("ok", true);
    result->setProperty ("version", (int) version);
    result->setProperty ("checksums", zip.checksummed);
    result->setProperty ("files", files);
    std::cout << ToolJson::value (juce::var (result.release())) << "\n";
    return 0;
}
} // namespace Pack
