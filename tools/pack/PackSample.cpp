/*
 * Builds seven files in memory, writes them as one archive of the newest version and puts the
 * branding zip beside it. The firmware and bank functions fill a buffer from a fixed seed and then
 * lay a header over it; sampleFile adds the name, target, address and time stamp. Some values
 * stand both in a header and in the calls in runSample, so a change to one has to be made to the
 * other.
 */
#include "ArchiveContent.h"
#include "PackArchiveWriter.h"
#include "PackCommands.h"

// The sample release: an archive whose files fit the sample device's ranges, each
// with the header of its kind so that older archive versions classify it alike,
// and the branding zip. The same bytes on every run.

namespace Pack
{
namespace
{
juce::MemoryBlock toBlock (const ArchiveContent::Bytes& bytes)
{
    return { bytes.data(), bytes.size() };
}

// Firmware: identification word, length in words, and a word that brings the sum of all words to 0.
juce::MemoryBlock firmware (size_t length, uint16_t id, uint32_t seed)
{
    // The filling comes first: the header's balancing word depends on all the other words, so
    // bytes changed after putFirmwareHeader would spoil the sum.
    auto b = ArchiveContent::compressibleBytes (length, seed);
    ArchiveContent::putFirmwareHeader (b, id);
    return toBlock (b);
}

juce::MemoryBlock soundBank()
{
    auto b = ArchiveContent::compressibleBytes (1048576, 3);
    // The same 0x01000000 is passed as the address of sounds.bnk in runSample, and target 16 is
    // the 0x0010 given there.
    ArchiveContent::putSoundBankHeader (b, 0x01000000, 0x0000); // plain storage: target 16
    return toBlock (b);
}

juce::MemoryBlock demoBank()
{
    auto b = ArchiveContent::compressibleBytes (262144, 4);
    // 0x00400000 is also the address of demo.dmo in runSample.
    ArchiveContent::putDemoBankHeader (b, '4', 0x00400000);
    return toBlock (b);
}

juce::MemoryBlock styleBank()
{
    auto b = ArchiveContent::compressibleBytes (196608, 5);
    ArchiveContent::putStyleBankHeader (b, 64, 64); // "StyD" at word 64
    return toBlock (b);
}

juce::MemoryBlock rhythmBank()
{
    const size_t length = 65536;
    auto b = ArchiveContent::compressibleBytes (length, 6);
    // The length is given in 16-bit words: 65536 / 2 = 32768 fits the cast. A length of 131072
    // would give 65536, which the cast would turn into 0.
    ArchiveContent::putRhythmBankHeader (b, 16, 3, (uint16_t) (length / 2)); // count of 3 at word 16
    return toBlock (b);
}

juce::MemoryBlock releaseNotes()
{
    juce::String text;
    // Adds whole lines until there are at least 12345 characters. The text is plain ASCII, one
    // byte for each character, so the block below can take exactly 12345 bytes without reading
    // past the end.
    for (int line = 1; text.length() < 12345; ++line)
        text << "VIREO sample release, note " << line << ": content version 2.4 for the sample device.\n";
    juce::MemoryBlock b (text.toRawUTF8(), 12345);
    return b;
}

InputFile sampleFile (const char* name, const char* comment, juce::MemoryBlock content, uint16_t target,
                      uint32_t address, bool compress)
{
    InputFile f;
    f.name = name;
    f.comment = comment;
    f.content = std::move (content);
    f.target = target;
    f.address = address;
    f.timeStamp = 1767225600; // 2026-01-01 00:00 UTC
    f.mayCompress = compress;
    return f;
}

} // namespace

int runSample (const juce::StringArray& args)
{
    if (args.size() != 1)
        return fail ("sample needs DIR");

    const auto dir = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]);
    // Also succeeds when the folder is already there, so the command can be run again on the same
    // DIR.
    if (! dir.createDirectory())
        return fail ("cannot create " + dir.getFullPathName());

    // Addresses count 16-bit words, so halve a size to see where a file ends: styles.sty has
    // 196608 bytes, or 0x18000 words, and ends at 0x00498000, below rhythms.rtm at 0x00500000.
    std::vector<InputFile> files;
    files.push_back (sampleFile ("firmware.bin", "Main firmware 2.4", firmware (393216, 0x5649, 1), 0x0001, 0x00000000,
                                 true));
    files.push_back (sampleFile ("subfw.bin", "Panel firmware 1.7", firmware (98304, 0x6471, 2), 0x6471, 0x00200000,
                                 true));
    files.push_back (sampleFile ("sounds.bnk", "Sound bank", soundBank(), 0x0010, 0x01000000, true));
    files.push_back (sampleFile ("demo.dmo", "Demo songs", demoBank(), 0x0006, 0x00400000, false));
    files.push_back (sampleFile ("styles.sty", "Style bank", styleBank(), 0x0004, 0x00480000, true));
    files.push_back (sampleFile ("rhythms.rtm", "Rhythm bank", rhythmBank(), 0x0008, 0x00500000, true));
    files.push_back (sampleFile ("notes.txt", "", releaseNotes(), 0x0020, 0x00580000, false));

    juce::String error;
    if (! writeArchive (dir.getChildFile ("sample.vz"), newestArchiveVersion, files, error))
        return fail (error);
    // Comes second, so if it fails sample.vz is already written and stays in the folder.
    if (! writeBrandingZip (dir.getChildFile ("VireoUpdater.zip"), "VIREO-Updater Sample Release",
                            "Content version 2.4 for the sample device.",
                            "The update is complete. Switch the device off and on again."))
        return fail ("cannot write " + dir.getChildFile ("VireoUpdater.zip").getFullPathName());
    return 0;
}
} // namespace Pack
