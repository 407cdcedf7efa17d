// The search for changed sectors against a flash held in memory: what it finds, and what
// looking costs when the changes are few or everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "quarvel/cmds/skip_unchanged.hpp"
#include "quarvel/util/digest.hpp"

namespace quarvel::cmds {
namespace {

struct MemoryFlash : DigestProbe {
  Bytes flash;
  std::vector<FlashSpan> asked;
  uint64_t hashed = 0;
  std::string flash_digest(uint64_t begin, uint64_t end) override {
    asked.push_back({begin, end});
    hashed += end - begin;
    return md5_hex(std::span<const uint8_t>(flash.data() + begin, end - begin));
  }
};

Bytes noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct Case {
  const char* name;
  uint64_t address;
  size_t size;
  std::vector<uint64_t> changed_bytes;  // offsets into the file
  std::vector<FlashSpan> want;          // flash ranges
};

TEST(SkipUnchanged, FindsExactlyTheChangedSectors) {
  const std::vector<Case> cases = {
      {"identical", 0x10000, 0x40000, {}, {}},
      {"one sector", 0x10000, 0x40000, {0x5123}, {{0x15000, 0x16000}}},
      {"last sector, found without its own digest", 0x10000, 0x40000, {0x3FFFF}, {{0x4F000, 0x50000}}},
      {"scattered, neighbours merged",
       0x10000,
       0x40000,
       {0x1000, 0x2FFF, 0x11000, 0x3A000},
       {{0x11000, 0x13000}, {0x21000, 0x22000}, {0x4A000, 0x4B000}}},
      {"the first two sectors of a large file", 0x10000, 0x100000, {0x10, 0x1010}, {{0x10000, 0x12000}}},
      {"unaligned start and end", 0x20801, 0x9001, {0, 0x9000}, {{0x20801, 0x21000}, {0x29000, 0x29802}}},
      {"small file in one sector", 0x3000, 100, {99}, {{0x3000, 0x3064}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFlash chip;
    chip.flash = Bytes(0x200000, 0);
    const Bytes data = noise(c.size, 1);
    std::copy(data.begin(), data.end(), chip.flash.begin() + static_cast<std::ptrdiff_t>(c.address));
    for (uint64_t off : c.changed_bytes) chip.flash[c.address + off] ^= 0x40;
    EXPECT_EQ(changed_spans(chip, c.address, data), c.want);
    // The whole range is asked for, after at most four sample sectors, and when it is
    // unchanged nothing more.
    const auto whole = std::find(chip.asked.begin(), chip.asked.end(), FlashSpan{c.address, c.address + c.size});
    ASSERT_NE(whole, chip.asked.end());
    EXPECT_LE(whole - chip.asked.begin(), 4);
    if (c.changed_bytes.empty()) {
      EXPECT_EQ(whole + 1, chip.asked.end());
    }
  }
}

TEST(SkipUnchanged, ChangesEverywhereStopTheLookingEarly) {
  MemoryFlash chip;
  chip.flash = Bytes(0x200000, 0);
  const Bytes data = noise(0x100000, 2);  // nothing of it in flash
  EXPECT_EQ(changed_spans(chip, 0x10000, data), (std::vector<FlashSpan>{{0x10000, 0x110000}}));
  // Four sectors tell that it is all new: the whole range is not even compared.
  EXPECT_EQ(chip.asked.size(), 4u);
  EXPECT_EQ(chip.hashed, 4u * 4096);

  // One change in every 64 KiB region is still found sector by sector.
  MemoryFlash sparse;
  sparse.flash = Bytes(0x200000, 0);
  std::copy(data.begin(), data.end(), sparse.flash.begin() + 0x10000);
  std::vector<FlashSpan> want;
  for (uint64_t r = 0; r < 16; ++r) {
    const uint64_t at = 0x10000 + r * 0x10000 + 0x7000;
    sparse.flash[at] ^= 1;
    want.push_back({at, at + 0x1000});
  }
  EXPECT_EQ(changed_spans(sparse, 0x10000, data), want);
}

}  // namespace
}  // namespace quarvel::cmds
