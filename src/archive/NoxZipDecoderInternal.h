#pragma once

// The block decoder's bit-by-bit path: a symbol is read one bit at a time and
// looked up through the canonical code's counts, exactly as the DEFLATE format
// describes it. MemUnZip decodes with lookup tables and falls back to this path
// near the ends of its buffers; the tests, the benchmark and the fuzzer use this
// path as the reference that MemUnZip must agree with on every input.

#include <cstdint>

// Same arguments and results as MemUnZip.
int MemUnZipBitByBit (const uint8_t* block, uint32_t blockBytes, uint8_t* out, uint32_t outCapacity);
