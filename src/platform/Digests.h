// SHA-1 and SHA-256, computed here: the system's cryptographic providers take milliseconds to load
// (tens of them under Wine) for a digest that takes microseconds.
#pragma once

#include <cstddef>
#include <cstdint>

// The 20-byte SHA-1 digest of `size` bytes at `data`.
void Sha1(const void* data, std::size_t size, std::uint8_t digest[20]);

// The 32-byte SHA-256 digest of `size` bytes at `data`.
void Sha256(const void* data, std::size_t size, std::uint8_t digest[32]);
