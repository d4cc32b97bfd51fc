/*
 * Makes the byte streams the benchmarks compress, half of them generated from fixed seeds and half
 * read from installed or built files. allKinds hands the same size cap to each maker and returns
 * the results with their names. A maker that cannot read its source returns empty content, which
 * the benchmarks report as missing, with sourceOf saying what is needed. Each generated stream has
 * its own Noise, so its bytes depend only on its seed and the order of draws: an added or
 * reordered draw changes everything after it.
 */
#include "StreamKinds.h"

#include "NoxZip.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace StreamKinds
{
namespace
{
constexpr size_t MiB = 1u << 20;

// A small deterministic generator (xorshift32): the same seed, the same bytes everywhere.
class Noise
{
public:
    // A state of zero would stay zero through every shift and xor, so a zero seed becomes 1.
    explicit Noise (uint32_t seed) : state (seed != 0 ? seed : 1) {}

    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // A number from lowest to highest, both included.
    uint32_t between (uint32_t lowest, uint32_t highest) { return lowest + next() % (highest - lowest + 1); }
    // A number from -1 to 1.
    double unit() { return (double) next() / 2147483648.0 - 1.0; }

private:
    uint32_t state;
};

// A maxBytes of 0 means no cap; a larger one than fullSize does not lengthen the stream.
size_t limit (size_t fullSize, size_t maxBytes)
{
    return maxBytes == 0 ? fullSize : std::min (fullSize, maxBytes);
}

// Appends the file's bytes, up to the total of want; false when it cannot be read.
bool appendFile (Bytes& to, const std::filesystem::path& path, size_t want)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    const Bytes bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    // The subtraction is unsigned, so to must not already hold more than want bytes; concatenate
    // keeps to that by starting empty and stopping at want.
    to.insert (to.end(), bytes.begin(), bytes.begin() + (std::ptrdiff_t) std::min (bytes.size(), want - to.size()));
    return true;
}

// Up to most stray bytes of noise, stopping at the total of bytes.
void appendStrays (Bytes& out, Noise& noise, uint32_t most, size_t bytes)
{
    for (uint32_t stray = noise.between (0, most); stray > 0 && out.size() < bytes; --stray)
        out.push_back ((uint8_t) noise.next());
}

// The files, in the order given, up to want bytes; empty if any is missing.
Bytes concatenate (const std::vector<std::filesystem::path>& paths, size_t want)
{
    Bytes all;
    for (const auto& path : paths)
    {
        // Files past the cap are never opened, so a missing later file goes unnoticed when the
        // earlier ones already fill want.
        if (all.size() == want)
            break;
        if (! appendFile (all, path, want))
            return {};
    }
    return all;
}
} // namespace

Bytes englishText (size_t maxBytes)
{
    // The manual pages of Debian's perl, about 9 MiB of prose, in the folder named
    // by perl's full version (a shorter name links to it).
    std::vector<std::filesystem::path> pages;
    // With an error code, a missing folder gives an empty loop instead of an exception; pages then
    // stays empty, and so does the result.
    std::error_code error;
    for (const auto& version : std::filesystem::directory_iterator ("/usr/share/perl", error))
    {
        const auto pod = version.path() / "pod";
        // Following the link as well would list each page twice.
        if (version.is_symlink (error) || ! std::filesystem::is_directory (pod, error))
            continue;
        for (const auto& page : std::filesystem::directory_iterator (pod, error))
            if (page.path().extension() == ".pod")
                pages.push_back (page.path());
    }
    // Directory order is unspecified; sorting gives the same sequence of bytes for the same set of
    // pages.
    std::sort (pages.begin(), pages.end());
    return concatenate (pages, limit (SIZE_MAX, maxBytes));
}

Bytes executables (size_t maxBytes)
{
    return concatenate ({ "/usr/bin/cmake", "/usr/bin/ctest", "/usr/bin/cpack" }, limit (24 * MiB, maxBytes));
}

Bytes audio16 (size_t maxBytes)
{
    // Stereo frames of two 16-bit little-endian samples. Notes start every quarter
    // to half second, each a fundamental with decaying overtones, an attack and an
    // exponential release, panned left or right, over a faint noise floor.
    constexpr double rate = 44100.0;
    constexpr double pi = 3.14159265358979323846;
    // Rounds down to whole 4-byte frames: a cap of 10 gives 8 bytes, and a cap of 1 to 3 gives
    // none, which callers take for a missing kind.
    const size_t bytes = limit (16 * MiB, maxBytes) & ~size_t (3);
    const size_t frames = bytes / 4;

    struct Note
    {
        size_t start;
        size_t length;
        double frequency;
        double amplitude;
        double pan; // 0 left to 1 right
    };
    Noise noise (0x5eed);
    std::vector<Note> notes;
    for (size_t start = 0; start < frames; start += noise.between (11025, 22050))
    {
        const int key = (int) noise.between (36, 84); // MIDI key numbers: C2 to C6
        // The braces matter: they fix left-to-right evaluation, so length, amplitude and pan take
        // their draws in that order. Key 69 is 440 Hz, and key 57, twelve lower, is 220 Hz.
        notes.push_back ({ start, noise.between (22050, 88200), 440.0 * std::pow (2.0, (key - 69) / 12.0),
                           0.10 + 0.15 * (noise.next() % 1000) / 1000.0, (noise.next() % 1000) / 1000.0 });
    }

    Bytes out (frames * 4);
    size_t firstSounding = 0;
    for (size_t frame = 0; frame < frames; ++frame)
    {
        // Only skips finished notes at the front, to shorten the scan below. It halts at the first
        // note still sounding, so shorter notes behind that one may have ended already; the age
        // test drops those.
        while (firstSounding < notes.size() && notes[firstSounding].start + notes[firstSounding].length <= frame
               && firstSounding + 8 < notes.size())
            ++firstSounding;
        double left = 0.004 * noise.unit();
        double right = 0.004 * noise.unit();
        for (size_t n = firstSounding; n < notes.size() && notes[n].start <= frame; ++n)
        {
            const Note& note = notes[n];
            const size_t age = frame - note.start;
            if (age >= note.length)
                continue;
            const double t = (double) age / rate;
            // Rises over the first 10 ms, 441 frames, so that a note does not start with a click.
            const double attack = std::min (1.0, t / 0.01);
            // The last factor falls linearly to zero at the note's length, so the cut there makes
            // no jump.
            const double envelope = attack * std::exp (-3.0 * t) * (1.0 - (double) age / (double) note.length);
            double voice = 0;
            // Higher overtones start weaker and fade faster. The highest, five times key 84's
            // 1046.5 Hz, is about 5.2 kHz, well below half the sample rate.
            for (int overtone = 1; overtone <= 5; ++overtone)
                voice += std::sin (2 * pi * note.frequency * overtone * t) * std::exp (-0.6 * overtone * (1 + t))
                         / overtone;
            voice *= note.amplitude * envelope;
            left += voice * (1.0 - note.pan);
            right += voice * note.pan;
        }
        const auto put = [&out] (size_t at, double value) {
            // Overlapping notes can add up past full scale; the clamp keeps the value within 16
            // bits. For example, -1.0 becomes -32767, stored as 01 80.
            const auto sample = (int16_t) std::lround (std::clamp (value, -1.0, 1.0) * 32767.0);
            out[at] = (uint8_t) sample;
            out[at + 1] = (uint8_t) ((uint16_t) sample >> 8);
        };
        put (frame * 4, left);
        put (frame * 4 + 2, right);
    }
    return out;
}

Bytes shortPeriods (size_t maxBytes)
{
    const size_t bytes = limit (16 * MiB, maxBytes);
    Noise noise (0x9e71);
    Bytes out;
    out.reserve (bytes);
    while (out.size() < bytes)
    {
        const uint32_t period = noise.between (2, 7);
        uint8_t pattern[7];
        // Fills all seven bytes even for a shorter period, so the number of draws here does not
        // depend on it.
        for (auto& b : pattern)
            b = (uint8_t) noise.next();
        const size_t length = noise.between (64, 4096);
        for (size_t i = 0; i < length && out.size() < bytes; ++i)
            out.push_back (pattern[i % period]);
        appendStrays (out, noise, 3, bytes);
    }
    return out;
}

Bytes longRuns (size_t maxBytes)
{
    const size_t bytes = limit (24 * MiB, maxBytes);
    Noise noise (0x70a5);
    Bytes out;
    out.reserve (bytes);
    while (out.size() < bytes)
    {
        // At least three runs in four are zeros; the others take a second draw for their value.
        const auto value = (uint8_t) (noise.next() % 4 == 0 ? noise.next() : 0);
        const size_t run = noise.between (256, 65536);
        // Trims the last run so that the stream ends at exactly bytes.
        out.insert (out.end(), std::min (run, bytes - out.size()), value);
        appendStrays (out, noise, 24, bytes);
    }
    return out;
}

Bytes sampleFiles (size_t maxBytes)
{
    NoxZip archive;
    const juce::File file (VIREO_SAMPLE_ARCHIVE);
    if (! archive.open (file, 0, (uint32_t) file.getSize()))
        return {};
    const size_t want = limit (SIZE_MAX, maxBytes);
    Bytes all;
    for (uint32_t i = 0; i < archive.count && all.size() < want; ++i)
    {
        juce::HeapBlock<uint8_t> content;
        const auto& record = archive.files[i];
        // One unreadable entry empties the whole kind, so a partial sample is never measured as if
        // complete.
        if (record.readContent (content) != NoxZip::ArchivedFile::ContentError::none)
            return {};
        all.insert (all.end(), content.get(), content.get() + std::min ((size_t) record.size, want - all.size()));
    }
    return all;
}

std::vector<Kind> allKinds (size_t maxBytes)
{
    return {
        { "text", "English prose, the Perl manual (perl-doc)", englishText (maxBytes) },
        { "executables", "cmake, ctest and cpack (x86-64 ELF)", executables (maxBytes) },
        { "audio", "16-bit stereo notes over noise", audio16 (maxBytes) },
        { "periods", "2-7-byte periods", shortPeriods (maxBytes) },
        { "runs", "long runs of one byte", longRuns (maxBytes) },
        { "sample", "the sample release's files", sampleFiles (maxBytes) },
    };
}

const char* sourceOf (const std::string& kindName)
{
    // These names must match those in allKinds: an unmatched name falls through to the last line,
    // which is right only for the generated kinds.
    if (kindName == "text")
        return "Debian's perl-doc (scripts/setup installs it)";
    if (kindName == "executables")
        return "Debian's cmake (scripts/setup installs it)";
    if (kindName == "sample")
        return "the sample release, which the build makes with vireo-pack sample";
    return "nothing: it is made here";
}
} // namespace StreamKinds
