#pragma once

// The kinds of content that the compressor and the decoder are measured on, the
// same bytes on every run of a fresh Debian machine set up by scripts/setup:
// real English prose, machine code, 16-bit audio, short periods, long runs and
// the sample release's files. Each function returns at most maxBytes bytes of
// its kind (0: its full size); a kind whose source files are missing is empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace StreamKinds
{
using Bytes = std::vector<uint8_t>;

struct Kind
{
    std::string name;        // short, for tables: "text", "executables", ...
    std::string description; // what the bytes are, for a table's legend
    Bytes content;
};

// English prose: the Perl manual's pages (package perl-doc), in name order.
Bytes englishText (size_t maxBytes = 0);
// Machine code and its data: cmake, ctest and cpack (package cmake) one after the other.
Bytes executables (size_t maxBytes = 0);
// 16-bit stereo PCM at 44.1 kHz: notes with overtones and envelopes over a noise floor.
Bytes audio16 (size_t maxBytes = 0);
// Segments that repeat a pattern of 2 to 7 bytes, with a few stray bytes between them.
Bytes shortPeriods (size_t maxBytes = 0);
// Runs of one byte value, hundreds to tens of thousands long, between short noisy stretches.
Bytes longRuns (size_t maxBytes = 0);
// The sample release's files (vireo-pack sample), in archive order.
Bytes sampleFiles (size_t maxBytes = 0);

// Every kind above, in that order, each cut to maxBytes (0: full sizes).
std::vector<Kind> allKinds (size_t maxBytes = 0);

// What to install or build when a kind came out empty.
const char* sourceOf (const std::string& kindName);
} // namespace StreamKinds
