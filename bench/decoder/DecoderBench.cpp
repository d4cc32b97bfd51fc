// Decoding speed of MemUnZip against zlib's raw inflate, libdeflate and ISA-L's
// isal_inflate, in MB/s of output, on the stream kinds (bench/streams) as the
// archives hold them: raw DEFLATE of dynamic-code blocks only, made by zlib at
// level 9, or by vireo-pack's encoder (DynamicDeflate) where zlib writes a
// stored or fixed-code block. Every contender decodes the same bytes, and its output is compared
// with the content before it is timed. Each round runs every contender once, in
// turn; the table gives the median of the rounds. The goal: MemUnZip at least
// as fast as libdeflate and as ISA-L on every kind (exit status 1 when missed).
//
// Usage: decoder_bench [--rounds N] [--max-bytes N]

#include "DeflateWriter.h"
#include "DynamicDeflate.h"
#include "NoxZip.h"
#include "StreamKinds.h"
#include "ZlibSamples.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// One benchmark input in the two forms the decoders take: the three libraries read deflate,
// MemUnZip reads block. kind.content is the reference output, and its size is the size of every
// output buffer.
struct Stream
{
    StreamKinds::Kind kind;
    Bytes deflate; // raw DEFLATE
    Bytes block;   // the same behind a "zFED" header
    const char* writer;
};

// One decoder: decodes the stream into out (the content's size) and says whether it finished.
struct Contender
{
    const char* name;
    // out arrives already sized and the decoders write through its pointer without resizing it.
    // True means that the output was filled exactly, so a short result counts as a failure.
    std::function<bool (const Stream&, Bytes& out)> decode;
};

bool decodeOurs (const Stream& s, Bytes& out)
{
    return MemUnZip (s.block.data(), (uint32_t) s.block.size(), out.data(), (uint32_t) out.size()) == (int) out.size();
}

// The window bits of -15 select raw DEFLATE with a 32 KiB window, so zlib expects neither header
// nor checksum. The state is set up and released in each call, so both are part of zlib's measured
// time.
bool decodeZlib (const Stream& s, Bytes& out)
{
    z_stream z {};
    if (inflateInit2 (&z, -15) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*> (s.deflate.data());
    z.avail_in = (uInt) s.deflate.size();
    z.next_out = out.data();
    z.avail_out = (uInt) out.size();
    // With all input and the full output space given at once, a single Z_FINISH call must end in
    // Z_STREAM_END; a truncated stream or one too long for out returns another code.
    const int result = inflate (&z, Z_FINISH);
    inflateEnd (&z);
    return result == Z_STREAM_END && z.total_out == out.size();
}

// Allocated on the first call and kept for the life of the process. That first call comes from the
// output check in main, so the allocation stays out of the timed rounds.
libdeflate_decompressor* libdeflateDecompressor()
{
    static libdeflate_decompressor* const d = libdeflate_alloc_decompressor();
    return d;
}

bool decodeLibdeflate (const Stream& s, Bytes& out)
{
    size_t produced = 0;
    // Because a place for the produced size is passed, libdeflate also reports success for a
    // stream shorter than out; the comparison with out.size() catches that.
    return libdeflate_deflate_decompress (libdeflateDecompressor(), s.deflate.data(), s.deflate.size(), out.data(),
                                          out.size(), &produced)
               == LIBDEFLATE_SUCCESS
           && produced == out.size();
}

bool decodeIsal (const Stream& s, Bytes& out)
{
    // Being static, the state carries over between calls, so each call has to initialise it again
    // before setting its fields, and two threads could not decode at once.
    static inflate_state state; // large: kept out of the stack
    isal_inflate_init (&state);
    state.crc_flag = ISAL_DEFLATE; // raw DEFLATE
    state.next_in = const_cast<uint8_t*> (s.deflate.data());
    state.avail_in = (uint32_t) s.deflate.size();
    state.next_out = out.data();
    state.avail_out = (uint32_t) out.size();
    // ISAL_DECOMP_OK alone is not enough: isal_inflate also returns it when it runs out of input
    // or output space. Only the finished block state shows that the stream's end was reached.
    return isal_inflate (&state) == ISAL_DECOMP_OK && state.block_state == ISAL_BLOCK_FINISH
           && state.total_out == out.size();
}

// The clock stops before the result is examined, so the check costs no measured time. A failure
// ends the process with 2, keeping status 1 for a missed goal.
double secondsOf (const Contender& c, const Stream& s, Bytes& out)
{
    const auto start = std::chrono::steady_clock::now();
    const bool done = c.decode (s, out);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (! done)
    {
        std::fprintf (stderr, "%s failed on %s\n", c.name, s.kind.name.c_str());
        std::exit (2);
    }
    return elapsed.count();
}

// Takes a copy because it sorts. values must not be empty, which main ensures by running at least
// one round. For 1, 2, 4 and 9 the result is (2 + 4) / 2 = 3.
double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Whole multiples of 1048576 print in binary units, others in decimal ones: 3145728 gives "3 MiB",
// 3000000 gives "3.0 MB".
std::string sizeText (size_t bytes)
{
    char text[32];
    if (bytes % (1u << 20) == 0)
        std::snprintf (text, sizeof (text), "%zu MiB", bytes >> 20);
    else
        std::snprintf (text, sizeof (text), "%.1f MB", (double) bytes / 1e6);
    return text;
}

// Moves i on to the number, so the caller's loop does not take it for an option. Text that is not
// a number reads as 0, which main raises to 1 for --rounds.
size_t numberAfter (int& i, int argc, char** argv)
{
    if (i + 1 >= argc)
    {
        std::fprintf (stderr, "%s needs a number\n", argv[i]);
        std::exit (2);
    }
    return (size_t) std::strtoull (argv[++i], nullptr, 10);
}
} // namespace

int main (int argc, char** argv)
{
    size_t rounds = 11;
    size_t maxBytes = 0;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--rounds") == 0)
            rounds = std::max<size_t> (1, numberAfter (i, argc, argv));
        else if (std::strcmp (argv[i], "--max-bytes") == 0)
            maxBytes = numberAfter (i, argc, argv);
        else
        {
            std::fprintf (stderr, "usage: decoder_bench [--rounds N] [--max-bytes N]\n");
            return 2;
        }
    }

    std::vector<Stream> streams;
    for (auto& kind : StreamKinds::allKinds (maxBytes))
    {
        // One kind without content stops the whole run, since the goal is judged over every kind.
        if (kind.content.empty())
        {
            std::fprintf (stderr, "%s: no content; it needs %s\n", kind.name.c_str(),
                          StreamKinds::sourceOf (kind.name));
            return 2;
        }
        Stream s;
        s.deflate = decodertest::zlibDeflate (kind.content, 9, Z_DEFAULT_STRATEGY);
        s.writer = "zlib -9";
        // A single stored or fixed-code block is enough to have the whole content encoded again.
        if (! decodertest::allDynamic (decodertest::zlibBlockTypes (s.deflate, kind.content.size())))
        {
            s.deflate = DynamicDeflate::compress (kind.content.data(), kind.content.size());
            s.writer = "vireo-pack";
        }
        s.block = decodertest::makeBlock ((uint32_t) kind.content.size(), s.deflate);
        // The move comes last because the lines above still read kind.content.
        s.kind = std::move (kind);
        streams.push_back (std::move (s));
    }

    // The order matters: the table's columns and the indices into speed below (0 ours, 1 zlib, 2
    // libdeflate, 3 ISA-L) follow it.
    const Contender contenders[] = {
        { "ours", decodeOurs }, { "zlib", decodeZlib }, { "libdeflate", decodeLibdeflate }, { "ISA-L", decodeIsal }
    };
    constexpr size_t contenderCount = sizeof (contenders) / sizeof (contenders[0]);

    std::printf (
        "MemUnZip against zlib %s (raw inflate), libdeflate %s and ISA-L (isal_inflate):\n"
        "MB/s of output, median of %zu rounds, contenders interleaved; every block of every stream\n"
        "is dynamic (written by zlib -9, or by vireo-pack's encoder where zlib writes other blocks).\n\n",
        zlibVersion(), LIBDEFLATE_VERSION_STRING, rounds);
    std::printf ("| stream | written by | ours | zlib | libdeflate | ISA-L | ours/libdeflate | ours/ISA-L |\n");
    std::printf ("|---|---|---|---|---|---|---|---|\n");

    std::vector<std::string> missed;
    for (const auto& s : streams)
    {
        Bytes out (s.kind.content.size());
        for (const auto& c : contenders)
        {
            // Overwrites the previous contender's correct output, which could otherwise hide bytes
            // that this one never wrote.
            std::fill (out.begin(), out.end(), 0x5a);
            if (! c.decode (s, out) || out != s.kind.content)
            {
                std::fprintf (stderr, "%s decodes %s wrongly\n", c.name, s.kind.name.c_str());
                return 2;
            }
        }

        // One list of times per contender. Taking turns within a round spreads a slow spell of the
        // machine over all of them.
        std::vector<double> seconds[contenderCount];
        for (size_t round = 0; round < rounds; ++round)
            for (size_t c = 0; c < contenderCount; ++c)
                seconds[c].push_back (secondsOf (contenders[c], s, out));

        double speed[contenderCount];
        for (size_t c = 0; c < contenderCount; ++c)
            speed[c] = (double) out.size() / median (seconds[c]) / 1e6;
        // Judged unrounded: a ratio of 0.996 prints as 1.00 and still counts as missed.
        const double versusLibdeflate = speed[0] / speed[2];
        const double versusIsal = speed[0] / speed[3];
        std::printf ("| %s (%s), %s | %s | %.0f | %.0f | %.0f | %.0f | %.2f | %.2f |\n", s.kind.name.c_str(),
                     s.kind.description.c_str(), sizeText (out.size()).c_str(), s.writer, speed[0], speed[1], speed[2],
                     speed[3], versusLibdeflate, versusIsal);
        // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
        std::fflush (stdout);
        if (versusLibdeflate < 1.0 || versusIsal < 1.0)
            missed.push_back (s.kind.name);
    }

    if (missed.empty())
    {
        std::printf ("\ngoal met: MemUnZip is at least as fast as libdeflate and ISA-L on every stream\n");
        return 0;
    }
    std::printf ("\ngoal NOT met: MemUnZip is slower than libdeflate or ISA-L on");
    for (const auto& name : missed)
        std::printf (" %s", name.c_str());
    std::printf ("\n");
    return 1;
}
