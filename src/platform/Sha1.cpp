// SHA-1 (FIPS 180-4), for short inputs.
#include "platform/Sha1.h"

#include <cstring>

namespace {

std::uint32_t Rotate(std::uint32_t value, int bits)
{
    // `bits` must be from 1 to 31, as a shift by 32 is undefined; the calls here use 1, 5 and 30.
    return (value << bits) | (value >> (32 - bits));
}

// Mixes one 64-byte block into the running state, which carries the result from block to block.
void Block(std::uint32_t state[5], const std::uint8_t* block)
{
    std::uint32_t w[80];
    // Words are big-endian whatever the processor: the bytes 61 62 63 80 become 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
               std::uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 80; ++i)
        w[i] = Rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        const std::uint32_t f = i < 20 ? (b & c) | (~b & d) : i < 40 || i >= 60 ? b ^ c ^ d : (b & c) | (b & d) | (c & d);
        const std::uint32_t k = i < 20 ? 0x5A827999 : i < 40 ? 0x6ED9EBA1 : i < 60 ? 0x8F1BBCDC : 0xCA62C1D6;
        const std::uint32_t next = Rotate(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotate(b, 30);
        b = a;
        a = next;
    }
    // Added to the old state, not put in its place, with unsigned wrap-around as the algorithm
    // needs.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void Sha1(const void* data, std::size_t size, std::uint8_t digest[20])
{
    std::uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t left = size;
    for (; left >= 64; left -= 64, bytes += 64)
        Block(state, bytes);
    // The rest, a 1 bit, zeros and the length in bits: one block or two.
    std::uint8_t tail[128] = {};
    std::memcpy(tail, bytes, left);
    tail[left] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit too: 55 left bytes make exactly 64, while 56
    // need a second block.
    const std::size_t blocks = left < 56 ? 1 : 2;
    const unsigned long long bits = static_cast<unsigned long long>(size) * 8;
    // Filled from the last byte backwards, so the length is big-endian: 3 input bytes are 24 bits,
    // and 0x18 lands in tail[63].
    for (int i = 0; i < 8; ++i)
        tail[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    for (std::size_t i = 0; i < blocks; ++i)
        Block(state, tail + 64 * i);
    // The highest byte of a word goes first: digest[5] is state[1] shifted right by 16.
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
}
