// Decoding speed of MemUnZip (table-driven), its bit-by-bit path and zlib's raw
// inflate on the same multi-megabyte streams, all of whose blocks are dynamic.
// After the runs it prints zlib's time divided by ours for every stream: above
// 1 means MemUnZip is the faster.

#include "NoxZip.h"
#include "NoxZipDecoderInternal.h"
#include "DeflateWriter.h"
#include "ZlibSamples.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace
{
using namespace decodertest;

// Each sample unpacks to 4 MiB, which fits the 32-bit sizes the decoders and zlib's counters take.
constexpr size_t contentBytes = 4u << 20;

struct Stream
{
    std::string name;
    std::vector<uint8_t> content;
    std::vector<uint8_t> deflate;
    std::vector<uint8_t> block; // deflate behind a "zFED" header
};

// The name joins kind and level and later serves as the lookup key for the stream's timings, so
// each pair must give a different one. The same DEFLATE data is kept twice: bare for zlib, and
// framed for the two decoders.
Stream makeStream (SampleKind kind, int level)
{
    Stream stream;
    stream.name = std::string (kindName (kind)) + "-level" + std::to_string (level);
    stream.content = makeContent (kind, contentBytes, 42);
    stream.deflate = zlibDeflate (stream.content, level, Z_DEFAULT_STRATEGY);
    stream.block = makeBlock ((uint32_t) stream.content.size(), stream.deflate);
    return stream;
}

using Decoder = int (*) (const uint8_t*, uint32_t, uint8_t*, uint32_t);

void decodeWith (benchmark::State& state, const Stream& stream, Decoder decoder)
{
    std::vector<uint8_t> out (stream.content.size());
    for (auto _ : state)
    {
        const int result = decoder (stream.block.data(), (uint32_t) stream.block.size(), out.data(),
                                    (uint32_t) out.size());
        // Marking the result as used and memory as observed stops the optimizer from dropping a
        // decode whose output nothing in the loop reads.
        benchmark::DoNotOptimize (result);
        benchmark::ClobberMemory();
    }
    // Comparing after the loop keeps the check out of the timing; it sees what the last iteration
    // left in the buffer. An error set here also keeps the run out of the ratios.
    if (out != stream.content)
        state.SkipWithError ("decoded content differs");
    // Throughput counts unpacked bytes, as in the zlib benchmark, so the two rates compare
    // directly.
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) stream.content.size());
}

void inflateWithZlib (benchmark::State& state, const Stream& stream)
{
    std::vector<uint8_t> out (stream.content.size());
    z_stream z {};
    // Negative window bits select raw DEFLATE with a 32 KiB window: no zlib header is expected and
    // no checksum computed. Setting up once outside the loop leaves the allocation untimed.
    inflateInit2 (&z, -15);
    for (auto _ : state)
    {
        // inflate moves the pointers and counts down the sizes as it works, so every pass must
        // rewind the state and set all four fields again.
        inflateReset (&z);
        z.next_in = const_cast<Bytef*> (stream.deflate.data());
        z.avail_in = (uInt) stream.deflate.size();
        z.next_out = out.data();
        z.avail_out = (uInt) out.size();
        const int result = inflate (&z, Z_FINISH);
        benchmark::DoNotOptimize (result);
        benchmark::ClobberMemory();
    }
    inflateEnd (&z);
    if (out != stream.content)
        state.SkipWithError ("zlib's content differs");
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) stream.content.size());
}

// Prints as usual and keeps each run's CPU time per iteration by name: on a busy
// machine it varies far less than the wall-clock time.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        // Failed runs and aggregates such as means are skipped. If a name is reported repeatedly,
        // the last run replaces the earlier ones.
        for (const auto& run : runs)
            if (! run.error_occurred && run.run_type == Run::RT_Iteration)
                seconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }

    // Values are in the run's time unit, nanoseconds by default; main only divides one by another,
    // so the unit cancels out.
    std::map<std::string, double> seconds;
};
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    std::vector<Stream> streams;
    for (const auto kind : { SampleKind::text, SampleKind::binary, SampleKind::patchwork })
        for (const int level : { 6, 9 })
        {
            auto stream = makeStream (kind, level);
            if (! allDynamic (zlibBlockTypes (stream.deflate, stream.content.size())))
            {
                std::fprintf (stderr, "%s: zlib wrote a stored or fixed-code block; left out\n", stream.name.c_str());
                continue;
            }
            streams.push_back (std::move (stream));
        }

    // The lambdas hold references into the vector, so it must be complete before this loop and
    // outlive the runs: a later push_back could move the elements.
    for (const auto& stream : streams)
    {
        benchmark::RegisterBenchmark (("MemUnZip/" + stream.name).c_str(),
                                      [&stream] (benchmark::State& s) { decodeWith (s, stream, MemUnZip); });
        benchmark::RegisterBenchmark (("BitByBit/" + stream.name).c_str(),
                                      [&stream] (benchmark::State& s) { decodeWith (s, stream, MemUnZipBitByBit); });
        benchmark::RegisterBenchmark (("ZlibInflate/" + stream.name).c_str(),
                                      [&stream] (benchmark::State& s) { inflateWithZlib (s, stream); });
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);

    std::printf ("\nzlib CPU time / our CPU time (above 1: ours is faster)\n");
    for (const auto& stream : streams)
    {
        const auto find = [&reporter] (const std::string& name) {
            const auto it = reporter.seconds.find (name);
            // Zero stands for a benchmark that was filtered out on the command line or failed; the
            // tests below then skip its ratio and avoid dividing by zero.
            return it == reporter.seconds.end() ? 0.0 : it->second;
        };
        const double zlib = find ("ZlibInflate/" + stream.name);
        const double tables = find ("MemUnZip/" + stream.name);
        const double bitByBit = find ("BitByBit/" + stream.name);
        // With zlib at 12 ms and MemUnZip at 8 ms, this prints 1.50.
        if (zlib > 0 && tables > 0)
            std::printf ("  %-18s MemUnZip %.2f", stream.name.c_str(), zlib / tables);
        if (zlib > 0 && bitByBit > 0)
            std::printf ("   bit by bit %.2f", zlib / bitByBit);
        if (zlib > 0 && tables > 0)
            std::printf ("\n");
    }
    benchmark::Shutdown();
    return 0;
}
