#pragma once
// Bit-field helpers for eFuse and register words.
#include <cstdint>

namespace quarvel {

// Bits lo..hi (inclusive) of `word`, lo being the least significant bit of the result.
constexpr std::uint32_t bits(std::uint32_t word, unsigned lo, unsigned hi) {
  const unsigned width = hi - lo + 1;
  const std::uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
  return (word >> lo) & mask;
}

constexpr std::uint32_t bit(std::uint32_t word, unsigned n) { return (word >> n) & 1u; }

}  // namespace quarvel
