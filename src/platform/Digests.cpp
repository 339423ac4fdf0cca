// SHA-1 and SHA-256 (FIPS 180-4).
#include "platform/Digests.h"

#include <cstring>

namespace {

// `bits` must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for
// a 32-bit value. The callers pass 1, 5 and 30.
std::uint32_t RotateLeft(std::uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

std::uint32_t RotateRight(std::uint32_t value, int bits)
{
    return (value >> bits) | (value << (32 - bits));
}

std::uint32_t BigEndian(const std::uint8_t* bytes)
{
    // Each byte is widened before its shift, since a plain byte promotes to signed int and 0x80 or
    // more shifted by 24 would reach the sign bit. Reading byte by byte also needs no alignment of
    // the input.
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

// Folds exactly 64 bytes into the five words of `state`, which carry the result from one block to
// the next.
void Sha1Block(std::uint32_t state[], const std::uint8_t* block)
{
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = BigEndian(block + 4 * i);
    for (int i = 16; i < 80; ++i)
        w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        // The mixing function changes every 20 rounds: b chooses between c and d, then parity,
        // then the majority of the three, then parity again for rounds 60 to 79.
        const std::uint32_t f = i < 20 ? (b & c) | (~b & d) : i < 40 || i >= 60 ? b ^ c ^ d : (b & c) | (b & d) | (c & d);
        const std::uint32_t k = i < 20 ? 0x5A827999 : i < 40 ? 0x6ED9EBA1 : i < 60 ? 0x8F1BBCDC : 0xCA62C1D6;
        const std::uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
        // The order matters: each variable takes its neighbour's old value before that neighbour
        // is overwritten.
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

constexpr std::uint32_t Sha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void Sha256Block(std::uint32_t state[], const std::uint8_t* block)
{
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = BigEndian(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // v[0] to v[7] are the working variables a to h; `state` itself stays untouched until the
    // rounds are over, as its old values are added at the end.
    std::uint32_t v[8];
    std::memcpy(v, state, sizeof v);
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = RotateRight(v[4], 6) ^ RotateRight(v[4], 11) ^ RotateRight(v[4], 25);
        const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + choice + Sha256Rounds[i] + w[i];
        const std::uint32_t s0 = RotateRight(v[0], 2) ^ RotateRight(v[0], 13) ^ RotateRight(v[0], 22);
        const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        // Moves a..g one place up, dropping h, whose value is already in `t1`. The ranges overlap,
        // hence memmove. v[4] then holds the old d, so adding `t1` completes the new e.
        std::memmove(v + 1, v, 7 * sizeof v[0]);
        v[4] += t1;
        v[0] = t1 + s0 + majority;
    }
    for (int i = 0; i < 8; ++i)
        state[i] += v[i];
}

// Both digests take the message in 64-byte blocks, then the rest with a 1 bit, zeros and the
// length in bits (big-endian) in one block or two, and give their state's words big-endian.
void Digest(void (*block)(std::uint32_t[], const std::uint8_t*), std::uint32_t state[], int words, const void* data,
            std::size_t size, std::uint8_t* digest)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t left = size;
    for (; left >= 64; left -= 64, bytes += 64)
        block(state, bytes);
    std::uint8_t tail[128] = {};
    std::memcpy(tail, bytes, left);
    tail[left] = 0x80;
    // The 0x80 byte and the 8 length bytes need 9 bytes after the rest: 55 left over fill one
    // block exactly (55 + 1 + 8 = 64), 56 need a second.
    const std::size_t blocks = left < 56 ? 1 : 2;
    // Widened before multiplying, so that a 32-bit size_t doesn't overflow from 512 MB on.
    const unsigned long long bits = static_cast<unsigned long long>(size) * 8;
    // Written from the last byte backwards: for a 3-byte message, 24 goes into tail[63] and zeros
    // into the seven bytes before it.
    for (int i = 0; i < 8; ++i)
        tail[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    for (std::size_t i = 0; i < blocks; ++i)
        block(state, tail + 64 * i);
    // Byte 5, for example, is state[1] shifted right by 16, its second-highest byte.
    for (int i = 0; i < 4 * words; ++i)
        digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
}

}  // namespace

void Sha1(const void* data, std::size_t size, std::uint8_t digest[20])
{
    std::uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    Digest(Sha1Block, state, 5, data, size, digest);
}

void Sha256(const void* data, std::size_t size, std::uint8_t digest[32])
{
    // The state starts afresh in each call, so calls share nothing; its eight words make the 32
    // bytes of `digest`.
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    Digest(Sha256Block, state, 8, data, size, digest);
}
