#include "PackArchiveWriter.h"
#include "PackCommands.h"

#include <array>

// The sample release: an archive whose files fit the sample device's ranges, each
// with the header of its kind so that older archive versions classify it alike,
// and the branding zip. The same bytes on every run.

namespace Pack
{
namespace
{
// Deterministic content that compresses well but not trivially: runs, repeated
// phrases and a little noise, so that every compressed block uses dynamic codes.
class SampleContent
{
public:
    explicit SampleContent (uint32_t seed) : state (seed * 2654435761u + 1) {}

    juce::MemoryBlock make (size_t length)
    {
        static const char* const phrases[] = { "VIREO ", "sample ", "voice ", "layer ", "0123456789ABCDEF",
                                               "tempo ", "pattern ", "velocity " };
        juce::MemoryOutputStream stream (length + 64);
        while (stream.getDataSize() < length)
        {
            switch (next() % 4)
            {
                case 0:
                    stream.writeRepeatedByte ((uint8_t) next(), 1 + next() % 48);
                    break;
                case 1:
                case 2:
                    stream.writeText (phrases[next() % 8], false, false, nullptr);
                    break;
                default:
                    for (auto n = next() % 6; n > 0; --n)
                        stream.writeByte ((char) next());
                    break;
            }
        }
        auto out = stream.getMemoryBlock();
        out.setSize (length);
        return out;
    }

private:
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }

    uint32_t state;
};

void putText (juce::MemoryBlock& b, size_t at, const char* text)
{
    b.copyFrom (text, (int) at, strlen (text));
}

// Firmware: identification word, length in words, and a word that brings the sum of all words to 0.
juce::MemoryBlock firmware (size_t length, uint16_t id, uint32_t seed)
{
    auto b = SampleContent (seed).make (length);
    const auto words = (uint32_t) (length / 2);
    putU16 (b, 0, id);
    putU16 (b, 2, (uint16_t) words);
    putU16 (b, 4, (uint16_t) (words >> 16));
    putU16 (b, 6, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += (uint8_t) b[i] | ((uint8_t) b[i + 1] << 8);
    putU16 (b, 6, (uint16_t) (0x10000 - (sum & 0xFFFF)));
    return b;
}

juce::MemoryBlock soundBank()
{
    auto b = SampleContent (3).make (1048576);
    putText (b, 0, "Bank");
    putU32 (b, 4, 0x01000000);
    putU16 (b, 144, 0x0000); // plain storage: target 16
    return b;
}

juce::MemoryBlock demoBank()
{
    auto b = SampleContent (4).make (262144);
    putText (b, 0, "DmV4");
    putU32 (b, 40, 0x00400000);
    return b;
}

juce::MemoryBlock styleBank()
{
    auto b = SampleContent (5).make (196608);
    putText (b, 0, "StyC");
    putU32 (b, 6, 64); // "StyD" at word 64
    putText (b, 128, "StyD");
    return b;
}

juce::MemoryBlock rhythmBank()
{
    const size_t length = 65536;
    auto b = SampleContent (6).make (length);
    putText (b, 0, "RtV1");
    putU16 (b, 4, 16);                    // word index of the count
    putU16 (b, 8, (uint16_t) (length / 2)); // length in words, low half
    putU16 (b, 32, 3);                    // count
    putU16 (b, 46, 0x4E24);               // "$N" at word 16 + 2 * 3 + 1
    return b;
}

juce::MemoryBlock releaseNotes()
{
    juce::String text;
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

bool writeBrandingZip (const juce::File& out)
{
    const std::array<std::pair<const char*, const char*>, 3> texts { {
        { "AppTitle", "VIREO-Updater Sample Release" },
        { "WelcomeText", "Content version 2.4 for the sample device." },
        { "SuccessText", "The update is complete. Switch the device off and on again." },
    } };

    juce::ZipFile::Builder builder;
    const auto time = juce::Time ((juce::int64) 1767225600 * 1000);
    for (const auto& [name, text] : texts)
        builder.addEntry (new juce::MemoryInputStream (text, strlen (text) + 1, true), 9, name, time);

    out.deleteFile();
    juce::FileOutputStream stream (out);
    return stream.openedOk() && builder.writeToStream (stream, nullptr) && stream.getStatus().wasOk();
}
} // namespace

int runSample (const juce::StringArray& args)
{
    if (args.size() != 1)
        return fail ("sample needs DIR");

    const auto dir = juce::File::getCurrentWorkingDirectory().getChildFile (args[0]);
    if (! dir.createDirectory())
        return fail ("cannot create " + dir.getFullPathName());

    std::vector<InputFile> files;
    files.push_back (sampleFile ("firmware.bin", "Main firmware 2.4", firmware (393216, 0x5649, 1), 0x0001,
                                 0x00000000, true));
    files.push_back (sampleFile ("subfw.bin", "Panel firmware 1.7", firmware (98304, 0x6471, 2), 0x6471,
                                 0x00200000, true));
    files.push_back (sampleFile ("sounds.bnk", "Sound bank", soundBank(), 0x0010, 0x01000000, true));
    files.push_back (sampleFile ("demo.dmo", "Demo songs", demoBank(), 0x0006, 0x00400000, false));
    files.push_back (sampleFile ("styles.sty", "Style bank", styleBank(), 0x0004, 0x00480000, true));
    files.push_back (sampleFile ("rhythms.rtm", "Rhythm bank", rhythmBank(), 0x0008, 0x00500000, true));
    files.push_back (sampleFile ("notes.txt", "", releaseNotes(), 0x0020, 0x00580000, false));

    juce::String error;
    if (! writeArchive (dir.getChildFile ("sample.vz"), newestArchiveVersion, files, error))
        return fail (error);
    if (! writeBrandingZip (dir.getChildFile ("VireoUpdater.zip")))
        return fail ("cannot write " + dir.getChildFile ("VireoUpdater.zip").getFullPathName());
    return 0;
}
} // namespace Pack
