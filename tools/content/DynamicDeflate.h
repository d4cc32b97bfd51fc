#pragma once

// A DEFLATE encoder (RFC 1951) whose every block carries dynamic Huffman codes:
// the only kind of block the program's decoder takes. Hash chains give, at each
// position, the matches that are longer than all nearer ones; the parse is the
// cheapest one in bits under a model of the block's codes (a shortest path over
// the positions), found twice per 64 KiB, the second time with the codes that
// the first parse's symbols give. Segments of 1 MiB are parsed on their own,
// side by side, each with the 32 KiB before it in reach. Each block gets codes
// built from its own symbol counts, limited to 15 bits (7 for the code-length
// code), and every code has at least two used symbols, so that each one is
// complete: a block without matches still describes a distance code, and a
// block with nothing but its end still has two literal/length codes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace DynamicDeflate
{
// The content as a raw DEFLATE stream: one or more dynamic blocks, the last one
// final. Its 1 MiB segments are parsed on up to threads threads at once; the
// same content always gives the same bytes, whatever threads is. An empty
// content gives a single block with only its end. size is below 4 GiB.
std::vector<uint8_t> compress (const uint8_t* data, size_t size, int threads = 1);

// Code lengths for the symbols' counts: 0 for an unused symbol, none above
// maxLength, and a complete code (Kraft sum exactly 1). When fewer than two
// symbols are used, the lowest unused ones are given codes too, so that there
// are two. Exposed for the tests; n is at most 286.
std::vector<uint8_t> codeLengths (const uint32_t* counts, int n, int maxLength);
} // namespace DynamicDeflate
