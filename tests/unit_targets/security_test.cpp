// Security configuration readers over a fake register map.
#include <gtest/gtest.h>

#include "unit_targets/rig.hpp"

namespace quarvel {
namespace {

using targets_test::ChipRig;

using targets_test::W;

// One register address and bit mask for each of the three flags: encrypted download disabled,
// flash encryption counter, secure boot. The counter mask must be three adjacent bits for the odd
// and even checks in the test to hold.
struct FlagRegs {
  std::string_view chip;
  uint32_t dis_reg, dis_mask, cnt_reg, cnt_mask, sb_reg, sb_mask;
};

// Every VYN71-family chip with its three flag registers.
constexpr FlagRegs FLAG_REGS[] = {
    {"vyn71t4", 0x3F41A030, 0x00080000, 0x3F41A034, 0x001C0000, 0x3F41A038, 0x00100000},
    {"vyn71t6beta2", 0x60007030, 0x00100000, 0x60007034, 0x001C0000, 0x60007038, 0x00100000},
    {"vyn71t6", 0x60007030, 0x00100000, 0x60007034, 0x001C0000, 0x60007038, 0x00100000},
    {"vyn71m5", 0x60008830, 0x00100000, 0x60008834, 0x001C0000, 0x60008838, 0x00100000},
    {"vyn71m7beta", 0x60008830, 0x00100000, 0x60008834, 0x001C0000, 0x60008838, 0x00100000},
    {"vyn71w8beta1", 0x6001A030, 0x00100000, 0x6001A034, 0x001C0000, 0x6001A038, 0x00100000},
    {"vyn71w8beta2", 0x6001A030, 0x00100000, 0x6001A034, 0x001C0000, 0x6001A038, 0x00100000},
    {"vyn71m1", 0x60008830, 0x00000040, 0x60008830, 0x001C0000, 0x60008830, 0x00200000},
    {"vyn71m7", 0x600B0830, 0x00100000, 0x600B0834, 0x001C0000, 0x600B0838, 0x00100000},
    {"vyn71m9beta3", 0x600B0830, 0x00100000, 0x600B0834, 0x001C0000, 0x600B0838, 0x00100000},
    {"vyn71w8", 0x600B0830, 0x00100000, 0x600B0834, 0x001C0000, 0x600B0838, 0x00100000},
    {"vyn71q7", 0x5012D030, 0x00100000, 0x5012D034, 0x001C0000, 0x5012D038, 0x00100000},
};

TEST(Security, FlagRegistersOfEveryLaterChip) {
  for (const auto& f : FLAG_REGS) {
    SCOPED_TRACE(std::string(f.chip));
    ChipRig r(f.chip);
    // everything outside the masks is set: no flag may read it
    r.chip.regs[f.dis_reg] = ~f.dis_mask;
    r.chip.regs[f.cnt_reg] = ~f.cnt_mask;
    // On vyn71m1 all three flags share one register, so this last write replaces the two before it
    // and leaves the other flags' bits set. That is why the checks for false are skipped there.
    r.chip.regs[f.sb_reg] = ~f.sb_mask;
    if (f.dis_reg != f.cnt_reg) {
      EXPECT_FALSE(r.loader->get_encrypted_download_disabled());
      EXPECT_FALSE(r.loader->get_flash_encryption_enabled());
      EXPECT_FALSE(r.loader->get_secure_boot_enabled());
    }
    r.chip.regs[f.dis_reg] = f.dis_mask;
    EXPECT_TRUE(r.loader->get_encrypted_download_disabled());
    // the counter is on when an odd number of its bits is set
    const uint32_t low = f.cnt_mask & (~f.cnt_mask + 1);
    // low is the lowest bit of the mask: 0x001C0000 & 0xFFE40000 = 0x00040000. One bit set means
    // on, two bits (0x000C0000) mean off, and the full mask of three bits means on again.
    r.chip.regs[f.cnt_reg] = low;
    EXPECT_TRUE(r.loader->get_flash_encryption_enabled());
    r.chip.regs[f.cnt_reg] = low | (low << 1);
    EXPECT_FALSE(r.loader->get_flash_encryption_enabled());
    r.chip.regs[f.cnt_reg] = f.cnt_mask;
    EXPECT_TRUE(r.loader->get_flash_encryption_enabled());
    r.chip.regs[f.sb_reg] = f.sb_mask;
    EXPECT_TRUE(r.loader->get_secure_boot_enabled());
    EXPECT_FALSE(r.loader->get_flash_crypt_config().has_value());
  }
}

TEST(Security, Vyn71FlashCryptConfigAndCounter) {
  ChipRig r("vyn71");
  r.chip.set(W(5), 28, 31, 0xA);
  EXPECT_EQ(r.loader->get_flash_crypt_config(), 0xAu);
  // The field is cleared first, so the 0xF expected below can come only from the read protection
  // and not from stored bits.
  r.chip.set(W(5), 28, 31, 0);
  r.chip.set(W(0), 19, 19, 1);  // read-protected configuration
  r.chip.reads.clear();
  EXPECT_EQ(r.loader->get_flash_crypt_config(), 0xFu);
  // With the protection bit set, the answer must come from word 0 alone, without reading the
  // protected word 5.
  EXPECT_EQ(r.chip.reads, std::vector<uint32_t>{W(0)});

  // The counter is seven bits wide and follows parity: two bits set is off, three is on, and all
  // seven is on.
  r.chip.set(W(0), 20, 26, 0b0000011);
  EXPECT_FALSE(r.loader->get_flash_encryption_enabled());
  r.chip.set(W(0), 20, 26, 0b0000111);
  EXPECT_TRUE(r.loader->get_flash_encryption_enabled());
  r.chip.set(W(0), 20, 26, 0b1111111);
  EXPECT_TRUE(r.loader->get_flash_encryption_enabled());
  EXPECT_FALSE(r.loader->get_encrypted_download_disabled());
  r.chip.set(W(6), 7, 7, 1);
  EXPECT_TRUE(r.loader->get_encrypted_download_disabled());
}

TEST(Security, Vyn71SecureBootDependsOnRevision) {
  // Bit 5 (0x20) turns secure boot on at v3.0 but is ignored at v1.0, where bit 4 (0x10) does it.
  const struct {
    bool rev3;
    uint32_t w6;
    bool on;
  } cases[] = {{false, 0x20, false}, {true, 0x20, true}, {false, 0x10, true}, {true, 0x00, false}};
  for (const auto& c : cases) {
    ChipRig r("vyn71");
    r.chip.set(W(3), 15, 15, 1);  // v1.0, or v3.0 with the two other bits
    if (c.rev3) {
      r.chip.set(W(5), 20, 20, 1);
      r.chip.set(0x3FF6607C, 31, 31, 1);
    }
    r.chip.regs[W(6)] = c.w6;
    EXPECT_EQ(r.loader->get_secure_boot_enabled(), c.on) << c.rev3 << " " << c.w6;
  }
}

TEST(Security, Vyn71KeyWords) {
  // Words 14 and 20 count as key material and word 21 does not, which pins the end of the scanned
  // range. Each word gets a new rig so that an earlier one cannot make the key look valid.
  for (auto [word, valid] : {std::pair{14u, true}, {20u, true}, {21u, false}}) {
    ChipRig r("vyn71");
    r.chip.regs[W(word)] = 1;
    EXPECT_EQ(r.loader->is_flash_encryption_key_valid(), valid) << word;
  }
  ChipRig r("vyn71");
  // No key word is set on this rig, so the protection bit by itself has to make the key count as
  // valid.
  r.chip.set(W(0), 16, 16, 1);  // block 1 read-protected
  EXPECT_TRUE(r.loader->is_flash_encryption_key_valid());
}

TEST(Security, Vyn71M1KeyLengthAndReadProtection) {
  constexpr uint32_t FLAGS = 0x60008830, KEY = 0x60008860;
  // Without key256, a protection value of 1 is enough, while 3 falls back to the key words, of
  // which word 2 counts and word 3 does not. With key256 the value must be 3, and the words count
  // up to word 6 but not word 7.
  const struct {
    bool key256;
    uint32_t rd_dis;
    int nonzero_word;  // -1: none
    bool valid;
  } cases[] = {
      {false, 1, -1, true}, {false, 3, -1, false}, {false, 3, 2, true}, {false, 0, 3, false},
      {true, 3, -1, true},  {true, 1, -1, false},  {true, 0, 6, true},  {true, 0, 7, false},
  };
  for (const auto& c : cases) {
    ChipRig r("vyn71m1");
    // Key length and read protection share this register: 0x400 selects the longer key and the low
    // two bits hold rd_dis.
    r.chip.regs[FLAGS] = (c.key256 ? 0x400 : 0) | c.rd_dis;
    if (c.nonzero_word >= 0) r.chip.regs[KEY + 4 * static_cast<uint32_t>(c.nonzero_word)] = 0x1234;
    EXPECT_EQ(r.loader->is_flash_encryption_key_valid(), c.valid)
        << c.key256 << " " << c.rd_dis << " " << c.nonzero_word;
  }
  ChipRig r("vyn71m1");
  r.chip.regs[0x60008838] = 0x00100000;  // VYN71-M5's secure boot bit means nothing here
  EXPECT_FALSE(r.loader->get_secure_boot_enabled());
  r.chip.regs[FLAGS] = 0x00200000;
  EXPECT_TRUE(r.loader->get_secure_boot_enabled());
}

// Sets key block `block`'s purpose field on a chip with its eFuse controller at `base`.
void set_purpose(targets_test::FakeChip& c, uint32_t base, int block, uint32_t purpose) {
  // Each purpose is four bits wide. Blocks 0 and 1 fill the top byte of the first register, and
  // blocks 2 to 5 start at bit 0 of the next. Block 1 lands in bits 28-31 and block 5 in bits
  // 12-15, so purpose must not exceed 15.
  const uint32_t reg = block < 2 ? base + 0x34 : base + 0x38;
  const unsigned shift = block < 2 ? 24 + 4 * static_cast<unsigned>(block) : 4 * static_cast<unsigned>(block - 2);
  c.set(reg, shift, shift + 3, purpose);
}

TEST(Security, KeyPurposesAndKeyValidity) {
  const struct {
    std::string_view chip;
    uint32_t base;
    // Whether purposes 2 and 3, held by two different blocks, together count as a valid key on
    // this chip.
    bool pair_accepted;
  } chips[] = {
      {"vyn71t4", 0x3F41A000, true},       {"vyn71t6", 0x60007000, true},       {"vyn71t6beta2", 0x60007000, true},
      {"vyn71q7", 0x5012D000, true},       {"vyn71m5", 0x60008800, false},      {"vyn71m7beta", 0x60008800, false},
      {"vyn71w8beta1", 0x6001A000, false}, {"vyn71w8beta2", 0x6001A000, false}, {"vyn71m7", 0x600B0800, false},
      {"vyn71m9beta3", 0x600B0800, false}, {"vyn71w8", 0x600B0800, false},
  };
  for (const auto& c : chips) {
    SCOPED_TRACE(std::string(c.chip));
    {
      ChipRig r(c.chip);
      // Blocks 0 to 5 get 9 to 14: all different, so a wrong register or shift is noticed, and
      // none of them 2, 3 or 4, so the key must count as invalid.
      for (int b = 0; b < 6; ++b) set_purpose(r.chip, c.base, b, static_cast<uint32_t>(b + 9));
      for (int b = 0; b < 6; ++b) EXPECT_EQ(r.loader->get_key_block_purpose(b), static_cast<uint32_t>(b + 9));
      EXPECT_FALSE(r.loader->is_flash_encryption_key_valid());
    }
    {
      ChipRig r(c.chip);
      // Purpose 4 is enough by itself, and putting it in the last block shows that the search
      // reaches block 5.
      set_purpose(r.chip, c.base, 5, 4);
      EXPECT_TRUE(r.loader->is_flash_encryption_key_valid());
    }
    {
      ChipRig r(c.chip);
      // The two halves sit in blocks 1 and 4, so a chip that accepts the pair must not expect them
      // side by side.
      set_purpose(r.chip, c.base, 1, 2);
      set_purpose(r.chip, c.base, 4, 3);
      EXPECT_EQ(r.loader->is_flash_encryption_key_valid(), c.pair_accepted);
    }
    {
      ChipRig r(c.chip);
      // One half of the pair is not a key, even on the chips that accept both together.
      set_purpose(r.chip, c.base, 0, 2);
      EXPECT_FALSE(r.loader->is_flash_encryption_key_valid());
    }
  }
}

TEST(Security, KeyBlockOutOfRangeIsRefusedBeforeAnyRead) {
  // The nearest values on either side of 0-5. The empty request log shows that the range is
  // checked before the chip is asked.
  for (int block : {-1, 6}) {
    ChipRig r("vyn71t6");
    try {
      r.loader->get_key_block_purpose(block);
      ADD_FAILURE() << block;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "Valid key block numbers must be in range 0-5");
    }
    EXPECT_TRUE(r.chip.requests.empty());
  }
}

}  // namespace
}  // namespace quarvel
