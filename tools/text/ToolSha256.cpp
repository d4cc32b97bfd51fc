/*
 * Computes SHA-256 digests piece by piece. add() cuts input of any size into 64-byte blocks, keeps
 * an incomplete tail in pending and passes full blocks to compress(), which folds them into state.
 * finish() sends its padding through add() too and then reads the digest from state, so the object
 * cannot be used for another message. ofFile() runs this sequence over a range of a file.
 */
#include "ToolSha256.h"

#include <cstring>
#include <memory>

namespace
{
constexpr uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
};

// n must lie between 1 and 31: for 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr uint32_t rotateRight (uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

uint32_t readBigEndian (const uint8_t* p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | (uint32_t) p[3];
}
} // namespace

ToolSha256::ToolSha256()
    : state { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 }
{
}

void ToolSha256::compress (const uint8_t* block)
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = readBigEndian (block + 4 * i);
    // Needs ascending order, since later words build on earlier ones: w[16] comes from w[0], w[1],
    // w[9] and w[14]. Sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i)
    {
        const uint32_t s0 = rotateRight (w[i - 15], 7) ^ rotateRight (w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotateRight (w[i - 2], 17) ^ rotateRight (w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i)
    {
        const uint32_t sum1 = rotateRight (e, 6) ^ rotateRight (e, 11) ^ rotateRight (e, 25);
        const uint32_t choice = (e & f) ^ (~e & g);
        const uint32_t t1 = h + sum1 + choice + roundConstants[i] + w[i];
        const uint32_t sum0 = rotateRight (a, 2) ^ rotateRight (a, 13) ^ rotateRight (a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = sum0 + majority;
        // Shifted from h down to a so that each old value is copied before it is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Added to the old state, not stored over it, so that the digest depends on all earlier
    // blocks.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void ToolSha256::add (const void* data, size_t length)
{
    auto* bytes = static_cast<const uint8_t*> (data);
    totalBytes += length;
    if (pendingBytes > 0)
    {
        // With 60 bytes pending and 10 added, 4 complete the block and the other 6 become the new
        // tail below.
        const size_t taken = std::min (length, sizeof (pending) - pendingBytes);
        std::memcpy (pending + pendingBytes, bytes, taken);
        pendingBytes += taken;
        bytes += taken;
        length -= taken;
        if (pendingBytes < sizeof (pending))
            return;
        compress (pending);
        pendingBytes = 0;
    }
    for (; length >= 64; bytes += 64, length -= 64)
        compress (bytes);
    if (length > 0)
        std::memcpy (pending, bytes, length);
    pendingBytes = length;
}

std::array<uint8_t, 32> ToolSha256::finish()
{
    // A one bit, zeros up to 56 bytes of the last block, the length in bits.
    const uint64_t bits = totalBytes * 8;
    uint8_t padding[72] = { 0x80 };
    // Counts the 0x80 byte too. With 3 bytes pending it is 53, and 3 + 53 + 8 fills one block;
    // with 60 pending the length no longer fits, so 60 + 60 + 8 fills two. The maximum, 64 at 56
    // pending, plus 8 is the size of padding.
    const size_t zeros = (pendingBytes < 56 ? 56 : 120) - pendingBytes;
    for (int i = 0; i < 8; ++i)
        padding[zeros + (size_t) i] = (uint8_t) (bits >> (56 - 8 * i));
    // Raises totalBytes, so bits had to be taken before. It ends on a block boundary, leaving
    // nothing pending.
    add (padding, zeros + 8);

    std::array<uint8_t, 32> digest {};
    for (size_t i = 0; i < 8; ++i)
        for (size_t j = 0; j < 4; ++j)
            digest[4 * i + j] = (uint8_t) (state[i] >> (24 - 8 * j));
    return digest;
}

juce::String ToolSha256::hex (const std::array<uint8_t, 32>& digest)
{
    return juce::String::toHexString (digest.data(), (int) digest.size(), 0);
}

juce::String ToolSha256::ofFile (const juce::File& file, int64_t offset, int64_t length)
{
    juce::FileInputStream in (file);
    if (! in.openedOk() || offset < 0 || length < 0 || ! in.setPosition (offset))
        return {};
    ToolSha256 sha;
    const auto buffer = std::make_unique<uint8_t[]> (1 << 16);
    for (int64_t left = length; left > 0;)
    {
        const int wanted = (int) std::min<int64_t> (left, 1 << 16);
        // A short read gives no digest rather than one of fewer bytes than asked for.
        if (in.read (buffer.get(), wanted) != wanted)
            return {};
        sha.add (buffer.get(), (size_t) wanted);
        left -= wanted;
    }
    return hex (sha.finish());
}
