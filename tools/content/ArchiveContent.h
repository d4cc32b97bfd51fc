#pragma once

// Content for update archives, shared by vireo-pack's sample release and by the
// tests, benchmarks and fuzzers: deterministic bytes that compress well, the
// headers by which the program recognises firmware and banks in archives that
// carry no target, and the "zFED" blocks that zlib and the project's own encoder
// make of a file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ArchiveContent
{
using Bytes = std::vector<uint8_t>;

// Deterministic bytes that compress well but not trivially (runs, phrases, noise),
// so that zlib writes dynamic-code blocks for them. The same seed gives the same bytes.
Bytes compressibleBytes (size_t length, uint32_t seed);

// The content as one "zFED" block of raw DEFLATE made by zlib at level; sizeField
// overrides the header's size. Empty when zlib fails.
Bytes zlibBlock (const uint8_t* content, size_t size, int level = 9, std::optional<uint32_t> sizeField = std::nullopt);
inline Bytes zlibBlock (const Bytes& content, int level = 9, std::optional<uint32_t> sizeField = std::nullopt)
{
    return zlibBlock (content.data(), content.size(), level, sizeField);
}

// The content as one "zFED" block made by the project's own encoder: dynamic-code
// DEFLATE blocks only, the kind the program decodes. threads: how many threads
// may share the work; the bytes are the same whatever it is.
Bytes dynamicBlock (const uint8_t* content, size_t size, int threads = 1);

// Whether the program's own decoder gives back exactly the content from block.
bool decodesTo (const Bytes& block, const uint8_t* content, size_t size);

// The first DEFLATE block's type (0 stored, 1 fixed, 2 dynamic) of a "zFED" block.
int firstBlockType (const Bytes& block);

// Writes the text's bytes (without its NUL) at a byte position; the bytes grow to hold them.
void putText (Bytes& b, size_t at, const char* text);

// Makes the 16-bit words of image sum to wordSum by setting word wordIndex.
void balanceWords (Bytes& image, size_t wordIndex, uint16_t wordSum = 0);

// The headers of the image kinds, written over the start of an image. Each takes
// the image as it is and sets only its own fields.
//
// Firmware: its identification word, its length in words (low half, then high half
// unless lengthHigh says otherwise), and a word that brings the sum of all words
// to wordSum (0 for a correct image).
void putFirmwareHeader (Bytes& image, uint16_t id, std::optional<uint16_t> lengthHigh = std::nullopt,
                        uint16_t wordSum = 0);
// Sound bank: "Bank", its load address, and the storage flags at byte 144.
void putSoundBankHeader (Bytes& image, uint32_t address, uint16_t flags = 0);
// Demo bank: "DmV" and its version character, and its load address at byte 40.
void putDemoBankHeader (Bytes& image, char version, uint32_t address);
// Style bank: "StyC", the word index stored at byte 6, and "StyD" at markerWord.
void putStyleBankHeader (Bytes& image, uint32_t markerPointer, size_t markerWord);
// Rhythm bank: "RtV1", the word index of the count, the length in words (low half),
// the count, and the "$N" titles marker after the count's table when it fits.
void putRhythmBankHeader (Bytes& image, uint16_t countWord, uint16_t count, uint16_t lengthWord);
} // namespace ArchiveContent
