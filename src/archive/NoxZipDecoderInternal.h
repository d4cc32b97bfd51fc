#pragma once

// The block decoder's bit-by-bit path: a symbol is read one bit at a time and
// looked up through the canonical code's counts, exactly as the DEFLATE format
// describes it, with about 1.7 KB of state. MemUnZip decodes with lookup tables
// (about 17 KB of stack at most) and hands over to this path near the ends of
// its buffers and at any symbol it cannot decode, so that every result code is
// this path's; the tests and the fuzzer hold MemUnZip to this path's result
// and bytes on every input.

#include <cstdint>

// Same arguments and results as MemUnZip.
int MemUnZipBitByBit (const uint8_t* block, uint32_t blockBytes, uint8_t* out, uint32_t outCapacity);

// MemUnZip's table-driven path as compiled for every processor; MemUnZip itself
// takes a copy compiled for BMI2 where the processor has it (x86-64, not on
// Windows). The tests and the fuzzer hold both copies to the bit-by-bit path.
int MemUnZipWithTables (const uint8_t* block, uint32_t blockBytes, uint8_t* out, uint32_t outCapacity);
