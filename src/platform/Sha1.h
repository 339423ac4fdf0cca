// SHA-1 of a few bytes, computed here: the system's cryptographic providers take milliseconds to
// load (tens of them under Wine) for a digest that takes microseconds.
#pragma once

#include <cstddef>
#include <cstdint>

// The 20-byte digest of `size` bytes at `data`.
void Sha1(const void* data, std::size_t size, std::uint8_t digest[20]);
