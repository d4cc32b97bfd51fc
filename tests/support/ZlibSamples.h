#pragma once

// Sample contents and their raw DEFLATE streams made by zlib, the reference the
// decoder is compared with. Used by the decoder's tests and its benchmark.

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace decodertest
{
enum class SampleKind
{
    text,     // words, punctuation and line breaks
    binary,   // 16-bit sample data and instruction-like words, as in sound banks and firmware
    random,   // incompressible bytes
    runs,     // long runs of one byte value
    mixed,    // pieces of all of the above
    patchwork // pieces of text, binary data and runs: compressible throughout
};

inline const char* kindName (SampleKind kind)
{
    switch (kind)
    {
        case SampleKind::text: return "text";
        case SampleKind::binary: return "binary";
        case SampleKind::random: return "random";
        case SampleKind::runs: return "runs";
        case SampleKind::mixed: return "mixed";
        case SampleKind::patchwork: return "patchwork";
    }
    return "?";
}

namespace detail
{
inline void appendText (std::vector<uint8_t>& out, size_t bytes, std::mt19937& random)
{
    static const char* const words[] = { "the",   "device", "bank",    "sound",  "of",     "firmware", "a",
                                         "style", "and",    "rhythm",  "demo",   "update", "to",       "voice",
                                         "tempo", "in",     "address", "memory", "range",  "program",  "verify" };
    constexpr size_t wordCount = sizeof (words) / sizeof (words[0]);
    const size_t end = out.size() + bytes;
    while (out.size() < end)
    {
        // Low indices far more often than high ones, as in natural text.
        const size_t index = (random() % wordCount) * (random() % wordCount) / wordCount;
        for (const char* c = words[index]; *c != 0 && out.size() < end; ++c)
            out.push_back ((uint8_t) *c);
        if (out.size() < end)
            out.push_back (random() % 12 == 0 ? (random() % 3 == 0 ? '\n' : '.') : ' ');
    }
}

inline void appendBinary (std::vector<uint8_t>& out, size_t bytes, std::mt19937& random)
{
    const size_t end = out.size() + bytes;
    double phase = 0.0;
    const double step = 0.01 + (random() % 100) * 0.001;
    while (out.size() < end)
    {
        if (random() % 4 == 0)
        {
            // An instruction-like word: a few opcodes with small operands.
            static const uint16_t opcodes[] = { 0x4E75, 0x2F00, 0x6100, 0x41F9, 0x3028, 0x4EB9 };
            const uint16_t word = (uint16_t) (opcodes[random() % 6] | (random() % 8));
            out.push_back ((uint8_t) word);
            out.push_back ((uint8_t) (word >> 8));
            continue;
        }
        const auto sample = (int16_t) (std::sin (phase) * 12000.0 + (double) (random() % 64) - 32.0);
        phase += step;
        out.push_back ((uint8_t) sample);
        out.push_back ((uint8_t) ((uint16_t) sample >> 8));
    }
    out.resize (end);
}

inline void appendRandom (std::vector<uint8_t>& out, size_t bytes, std::mt19937& random)
{
    for (size_t i = 0; i < bytes; ++i)
        out.push_back ((uint8_t) random());
}

inline void appendRuns (std::vector<uint8_t>& out, size_t bytes, std::mt19937& random)
{
    const size_t end = out.size() + bytes;
    while (out.size() < end)
        out.insert (out.end(), std::min<size_t> (end - out.size(), 1 + random() % 5000), (uint8_t) random());
}
} // namespace detail

// bytes of content of that kind; the same seed gives the same content.
inline std::vector<uint8_t> makeContent (SampleKind kind, size_t bytes, uint32_t seed = 1)
{
    std::mt19937 random (seed);
    std::vector<uint8_t> out;
    out.reserve (bytes);
    switch (kind)
    {
        case SampleKind::text: detail::appendText (out, bytes, random); break;
        case SampleKind::binary: detail::appendBinary (out, bytes, random); break;
        case SampleKind::random: detail::appendRandom (out, bytes, random); break;
        case SampleKind::runs: detail::appendRuns (out, bytes, random); break;
        case SampleKind::mixed:
        case SampleKind::patchwork:
            while (out.size() < bytes)
            {
                const size_t piece = std::min<size_t> (bytes - out.size(), 1000 + random() % 30000);
                switch (random() % (kind == SampleKind::mixed ? 4 : 3))
                {
                    case 0: detail::appendText (out, piece, random); break;
                    case 1: detail::appendBinary (out, piece, random); break;
                    case 2: detail::appendRuns (out, piece, random); break;
                    default: detail::appendRandom (out, piece, random); break;
                }
            }
            break;
    }
    return out;
}

// Raw DEFLATE (no zlib or gzip wrapping) of content as zlib makes it.
inline std::vector<uint8_t> zlibDeflate (const std::vector<uint8_t>& content, int level, int strategy,
                                         int windowBits = 15, int memLevel = 8)
{
    z_stream stream {};
    if (deflateInit2 (&stream, level, Z_DEFLATED, -windowBits, memLevel, strategy) != Z_OK)
        return {};
    std::vector<uint8_t> out (deflateBound (&stream, (uLong) content.size()));
    stream.next_in = const_cast<Bytef*> (content.data());
    stream.avail_in = (uInt) content.size();
    stream.next_out = out.data();
    stream.avail_out = (uInt) out.size();
    const int result = deflate (&stream, Z_FINISH);
    out.resize (stream.total_out);
    deflateEnd (&stream);
    return result == Z_STREAM_END ? out : std::vector<uint8_t> {};
}

// The BTYPE of every DEFLATE block of a raw stream, in order. zlib's inflate is
// asked to stop at each block boundary; the next three bits there are the next
// block's BFINAL and BTYPE. Empty when zlib cannot decode the stream.
inline std::vector<int> zlibBlockTypes (const std::vector<uint8_t>& deflate, size_t contentBytes)
{
    const auto typeAt = [&deflate] (size_t bit) {
        return ((deflate[(bit + 1) / 8] >> ((bit + 1) % 8)) & 1)
               | ((deflate[(bit + 2) / 8] >> ((bit + 2) % 8)) & 1) << 1;
    };

    z_stream stream {};
    if (deflate.empty() || inflateInit2 (&stream, -15) != Z_OK)
        return {};
    std::vector<uint8_t> out (contentBytes + 1);
    stream.next_in = const_cast<Bytef*> (deflate.data());
    stream.avail_in = (uInt) deflate.size();
    stream.next_out = out.data();
    stream.avail_out = (uInt) out.size();

    std::vector<int> types { typeAt (0) };
    for (;;)
    {
        const int result = inflate (&stream, Z_BLOCK);
        if (result == Z_STREAM_END)
            break;
        if (result != Z_OK)
        {
            types.clear();
            break;
        }
        // At a boundary data_type has bit 7 set and the unused bits of the last byte taken in its low 3 bits;
        // bit 6 set there means the block just ended was the final one.
        if ((stream.data_type & 128) != 0 && (stream.data_type & 64) == 0)
            types.push_back (typeAt ((size_t) (stream.next_in - deflate.data()) * 8 - (size_t) (stream.data_type & 7)));
    }
    inflateEnd (&stream);
    return types;
}

inline bool allDynamic (const std::vector<int>& blockTypes)
{
    for (int type : blockTypes)
        if (type != 2)
            return false;
    return ! blockTypes.empty();
}
} // namespace decodertest
