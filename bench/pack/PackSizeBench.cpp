// What vireo-pack makes of each stream kind, next to its peers: the size of its
// dynamic-only DEFLATE stream against zlib at level 9 and libdeflate at level 12,
// and the time each takes. vireo-pack's stream must be decoded by the program's
// own decoder to the same bytes, must be no more than 0.5 % larger than zlib's,
// and must not leave a file stored that zlib makes smaller; the exit code is 1
// when any kind fails one of these.
//
// Usage: pack_size_bench [MAXBYTES]  (each kind cut to MAXBYTES; default: full sizes)

#include "ArchiveContent.h"
#include "NoxZip.h"
#include "StreamKinds.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace
{
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr double allowedRatio = 1.005;

// The raw DEFLATE size a compressor gives, and its time in seconds.
struct Measured
{
    size_t bytes = 0;
    double seconds = 0;
};

Measured timed (const std::function<size_t()>& compress)
{
    const auto start = Clock::now();
    const size_t bytes = compress();
    return { bytes, std::chrono::duration<double> (Clock::now() - start).count() };
}

size_t zlibLevel9 (const Bytes& content)
{
    z_stream z {};
    if (deflateInit2 (&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    Bytes out (deflateBound (&z, (uLong) content.size()));
    z.next_in = const_cast<Bytef*> (content.data());
    z.avail_in = (uInt) content.size();
    z.next_out = out.data();
    z.avail_out = (uInt) out.size();
    const bool done = deflate (&z, Z_FINISH) == Z_STREAM_END;
    const size_t bytes = z.total_out;
    deflateEnd (&z);
    return done ? bytes : 0;
}

size_t libdeflateLevel12 (const Bytes& content)
{
    auto* compressor = libdeflate_alloc_compressor (12);
    if (compressor == nullptr)
        return 0;
    Bytes out (libdeflate_deflate_compress_bound (compressor, content.size()));
    const size_t bytes = libdeflate_deflate_compress (compressor, content.data(), content.size(), out.data(),
                                                      out.size());
    libdeflate_free_compressor (compressor);
    return bytes;
}

double megabytesPerSecond (size_t bytes, double seconds)
{
    return seconds > 0 ? (double) bytes / 1e6 / seconds : 0;
}
} // namespace

int main (int argc, char** argv)
{
    const size_t maxBytes = argc > 1 ? (size_t) std::strtoull (argv[1], nullptr, 0) : 0;
    const auto cores = (int) std::max (1u, std::thread::hardware_concurrency());
    std::printf ("vireo-pack's dynamic-only DEFLATE against zlib -9 and libdeflate -12 (raw DEFLATE bytes)\n\n");
    std::printf (
        "| kind | bytes in | vireo-pack | zlib -9 | libdeflate -12 | vireo-pack / zlib -9 | within %.3f "
        "| vireo-pack / libdeflate -12 | vireo-pack, one core | vireo-pack, %d cores | zlib -9 time | libdeflate -12 "
        "time |\n",
        allowedRatio, cores);
    std::printf ("|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|\n");

    int failures = 0;
    for (const auto& kind : StreamKinds::allKinds (maxBytes))
    {
        if (kind.content.empty())
        {
            std::printf ("| %s | missing: needs %s |\n", kind.name.c_str(), StreamKinds::sourceOf (kind.name));
            ++failures;
            continue;
        }
        const auto& content = kind.content;
        Bytes block;
        const auto ours = timed ([&] {
            block = ArchiveContent::dynamicBlock (content.data(), content.size());
            return block.size() - BlockHeader::headerBytes;
        });
        // As vireo-pack runs it on a file of its own: on every core, the same bytes.
        bool sameOnAllCores = false;
        const auto allCores = timed ([&] {
            const auto shared = ArchiveContent::dynamicBlock (content.data(), content.size(), cores);
            sameOnAllCores = shared == block;
            return shared.size();
        });
        const auto zlib = timed ([&] { return zlibLevel9 (content); });
        const auto libdeflate = timed ([&] { return libdeflateLevel12 (content); });

        const bool decodes = ArchiveContent::decodesTo (block, content.data(), content.size());
        const double ratio = (double) ours.bytes / (double) zlib.bytes;
        // vireo-pack stores a file whose block is not smaller than it.
        const bool storedThoughZlibShrinks = block.size() >= content.size() && zlib.bytes < content.size();
        const bool pass = decodes && sameOnAllCores && zlib.bytes > 0 && ratio <= allowedRatio
                          && ! storedThoughZlibShrinks;
        failures += pass ? 0 : 1;

        const char* verdict = pass                      ? "pass"
                              : ! decodes               ? "FAIL: does not decode"
                              : ! sameOnAllCores        ? "FAIL: other bytes on all cores"
                              : storedThoughZlibShrinks ? "FAIL: stored"
                                                        : "FAIL";
        std::printf (
            "| %s | %zu | %zu | %zu | %zu | %.4f | %s | %.4f | %.2f s (%.1f MB/s) | %.2f s | %.2f s | %.2f s |\n",
            kind.name.c_str(), content.size(), ours.bytes, zlib.bytes, libdeflate.bytes, ratio, verdict,
            (double) ours.bytes / (double) libdeflate.bytes, ours.seconds,
            megabytesPerSecond (content.size(), ours.seconds), allCores.seconds, zlib.seconds, libdeflate.seconds);
    }
    std::printf ("\n%s\n", failures == 0 ? "every kind within the bound" : "some kinds FAILED");
    return failures == 0 ? 0 : 1;
}
