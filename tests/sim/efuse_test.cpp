// eFuse and OTP words read back the way the host decodes them.
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

using namespace vynsim;
using namespace vynsim::test;

namespace {
// Extracts width bits starting at lsb: bits(0x00080000, 18, 2) is 2. The width must stay below 32,
// since shifting a 32-bit value by its full width is undefined.
uint32_t bits(uint32_t w, int lsb, int width) { return (w >> lsb) & ((1u << width) - 1); }

// The six MAC bytes all differ, so a swapped or shifted byte shows up in the comparison.
Config with(const std::string& chip, int pkg, int major, int minor) {
  Config c = chip_config(chip);
  c.efuse.pkg_version = pkg;
  c.efuse.major = major;
  c.efuse.minor = minor;
  c.efuse.mac = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  return c;
}
}  // namespace

// Each row says where a chip keeps package, major and minor: register address, lowest bit and, for
// the wider fields, the width. A min_hi_addr of 0 marks a minor held in one field.
TEST(Efuse, RevisionAndPackageFieldsPerChip) {
  struct Row {
    const char* chip;
    uint32_t pkg_addr;
    int pkg_lsb, pkg_w;
    uint32_t maj_addr;
    int maj_lsb, maj_w;
    uint32_t min_lo_addr;
    int min_lo_lsb, min_lo_w;
    uint32_t min_hi_addr;
    int min_hi_bit;  // 0: minor in one field
  };
  const Row rows[] = {
      {"vyn71t4", 0x3F41A054, 0, 4, 0x3F41A050, 18, 2, 0x3F41A054, 4, 3, 0x3F41A050, 20},
      {"vyn71t6", 0x60007050, 21, 3, 0x60007058, 24, 2, 0x60007050, 18, 3, 0x60007058, 23},
      {"vyn71t6beta2", 0x60007050, 21, 3, 0x60007058, 24, 2, 0x60007050, 18, 3, 0x60007058, 23},
      {"vyn71m5", 0x60008850, 21, 3, 0x60008858, 24, 2, 0x60008850, 18, 3, 0x60008858, 23},
      {"vyn71m7beta", 0x60008850, 21, 3, 0x60008858, 24, 2, 0x60008850, 18, 3, 0x60008858, 23},
      {"vyn71m1", 0x60008844, 22, 3, 0x60008844, 20, 2, 0x60008844, 16, 4, 0, 0},
      {"vyn71m7", 0x600B0850, 24, 3, 0x600B0850, 22, 2, 0x600B0850, 18, 4, 0, 0},
      {"vyn71m9beta3", 0x600B0850, 24, 3, 0x600B0850, 22, 2, 0x600B0850, 18, 4, 0, 0},
      {"vyn71w8", 0x600B0854, 0, 3, 0x600B0850, 21, 2, 0x600B0850, 18, 3, 0, 0},
      {"vyn71w8beta1", 0x6001A054, 0, 3, 0x6001A050, 21, 2, 0x6001A050, 18, 3, 0, 0},
      {"vyn71w8beta2", 0x6001A054, 0, 3, 0x6001A050, 21, 2, 0x6001A050, 18, 3, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.chip);
    const bool split = r.min_hi_addr != 0;
    // 11 is binary 1011 and needs the extra high bit, so split layouts are tested across both
    // fields. The others get 5, which fits their three or four bits.
    Sim s(with(r.chip, 1, 2, split ? 11 : 5));
    EXPECT_EQ(bits(s.read_reg(r.pkg_addr), r.pkg_lsb, r.pkg_w), 1u);
    EXPECT_EQ(bits(s.read_reg(r.maj_addr), r.maj_lsb, r.maj_w), 2u);
    uint32_t minor = bits(s.read_reg(r.min_lo_addr), r.min_lo_lsb, r.min_lo_w);
    // Puts the single high bit on top of the three low ones: 3 | 1 << 3 = 11.
    if (split) minor |= bits(s.read_reg(r.min_hi_addr), r.min_hi_bit, 1) << 3;
    EXPECT_EQ(minor, split ? 11u : 5u);
  }
}

TEST(Efuse, Vyn71RevisionBitsAndFeatures) {
  struct Case {
    int major;
    unsigned b0, b1, b2;
  };
  // The major revision is coded by how many of three bits are set, not as a binary number: 1 sets
  // the first, 2 the first two, 3 all of them. The bits lie in three different registers.
  for (auto c : {Case{0, 0, 0, 0}, Case{1, 1, 0, 0}, Case{2, 1, 1, 0}, Case{3, 1, 1, 1}}) {
    Config cfg = with("vyn71", 9, c.major, 2);
    cfg.efuse.single_core = true;
    cfg.efuse.coding_scheme = 2;
    Sim s(cfg);
    const uint32_t w3 = s.read_reg(0x3FF5A00C), w5 = s.read_reg(0x3FF5A014);
    EXPECT_EQ(bits(w3, 15, 1), c.b0);
    EXPECT_EQ(bits(w5, 20, 1), c.b1);
    EXPECT_EQ(bits(s.read_reg(0x3FF6607C), 31, 1), c.b2);
    EXPECT_EQ(bits(w5, 24, 2), 2u);
    // The package number is split: three low bits at bit 9 and the fourth at bit 2. Package 9
    // reads as 1 | 1 << 3.
    EXPECT_EQ(bits(w3, 9, 3) | (bits(w3, 2, 1) << 3), 9u);
    EXPECT_EQ(bits(w3, 0, 1), 1u);
    EXPECT_EQ(bits(s.read_reg(0x3FF5A018), 0, 2), 2u);
  }
}

TEST(Efuse, MacLayouts) {
  const Bytes mac{0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  // Rebuilds the address from two words: the low half of mac1 holds the first two bytes and mac0
  // the other four, highest byte first. Here that is 0x1020 and 0x30405060. The casts drop the
  // upper half of mac1, which may carry other data.
  auto later = [](uint32_t mac0, uint32_t mac1) {
    return Bytes{static_cast<uint8_t>(mac1 >> 8),  static_cast<uint8_t>(mac1),      static_cast<uint8_t>(mac0 >> 24),
                 static_cast<uint8_t>(mac0 >> 16), static_cast<uint8_t>(mac0 >> 8), static_cast<uint8_t>(mac0)};
  };
  for (auto [chip, reg] : {std::pair{"vyn71t4", 0x3F41A044u},
                           {"vyn71m5", 0x60008844u},
                           {"vyn71m1", 0x60008840u},
                           {"vyn71m7", 0x600B0844u},
                           {"vyn71q7", 0x5012D044u},
                           {"vyn71w8beta1", 0x6001A044u}}) {
    Sim s(with(chip, 0, 0, 0));
    EXPECT_EQ(later(s.read_reg(reg), s.read_reg(reg + 4)), mac) << chip;
  }
  Sim m7(with("vyn71m7", 0, 0, 0));
  EXPECT_EQ(m7.read_reg(0x600B0848) >> 16, 0xFFFEu);  // extension bytes for EUI-64
  Sim v(with("vyn71", 0, 0, 0));
  const uint32_t w1 = v.read_reg(0x3FF5A004), w2 = v.read_reg(0x3FF5A008);
  EXPECT_EQ(later(w1, w2), mac);
  Sim o(with("vyn5170", 0, 0, 0));
  const uint32_t otp0 = o.read_reg(0x3FF00050), otp1 = o.read_reg(0x3FF00054), otp3 = o.read_reg(0x3FF0005C);
  // This chip spreads the address over three words: three bytes in the low part of the fourth
  // word, two in the second, and the last byte at the top of the first.
  EXPECT_EQ(otp3 & 0xFFFFFF, 0x102030u);
  EXPECT_EQ(otp1 & 0xFFFF, 0x4050u);
  EXPECT_EQ(otp0 >> 24, 0x60u);
}

TEST(Efuse, Vyn5170EmbeddedFlashBits) {
  // The names count bits across the four OTP words: bit 25 of the fourth word is 3 * 32 + 25 =
  // 121, and bit 16 of the third is 80. Capacity 2 sets bits 4 and 122, while 4 clears bit 4 and
  // sets the other three.
  for (auto [cap, b4, b121, b122, m80] : {std::tuple{1, 1u, 0u, 0u, 0u}, {2, 1u, 0u, 1u, 0u}, {4, 0u, 1u, 1u, 1u}}) {
    Config c = chip_config("vyn5170");
    c.efuse.flash_cap = cap;
    Sim s(c);
    EXPECT_EQ(bits(s.read_reg(0x3FF00050), 4, 1), b4);
    EXPECT_EQ(bits(s.read_reg(0x3FF0005C), 25, 1), b121);
    EXPECT_EQ(bits(s.read_reg(0x3FF0005C), 26, 1), b122);
    EXPECT_EQ(bits(s.read_reg(0x3FF00058), 16, 1), m80);
  }
  Config raw = chip_config("vyn5170");
  // Words given directly are read back unchanged instead of being built from the other fields.
  raw.efuse.otp_words[0] = 0x12000000;
  raw.efuse.otp_words[1] = 0x00345678;
  raw.efuse.otp_words[2] = 0;
  raw.efuse.otp_words[3] = 0;
  Sim s(raw);
  EXPECT_EQ(s.read_reg(0x3FF00054), 0x00345678u);
}

TEST(Efuse, SecurityFlagsAndKeyPurposes) {
  Config c = chip_config("vyn71t6");
  c.efuse.flash_crypt_cnt = 1;
  c.efuse.secure_boot = true;
  c.efuse.dis_download_encrypt = true;
  // Purposes take four bits each and run on across two registers: index 1 sits in the top bits of
  // the first, index 3 at bit 4 and index 5 at bit 12 of the second. The zeros between them would
  // expose a shift by one slot.
  c.efuse.key_purposes = {0, 2, 0, 3, 0, 4};
  Sim s(c);
  EXPECT_EQ(s.read_reg(0x60007030) & 0x00100000, 0x00100000u);
  // The mask covers a three-bit field at bit 18, so a count of 1 reads as 0x00040000.
  EXPECT_EQ(s.read_reg(0x60007034) & 0x001C0000, 0x00040000u);
  EXPECT_EQ(s.read_reg(0x60007038) & 0x00100000, 0x00100000u);
  EXPECT_EQ(bits(s.read_reg(0x60007034), 28, 4), 2u);
  EXPECT_EQ(bits(s.read_reg(0x60007038), 4, 4), 3u);
  EXPECT_EQ(bits(s.read_reg(0x60007038), 12, 4), 4u);
  auto info = s.cmd(op::GET_SECURITY_INFO).payload();
  EXPECT_EQ(get32(info, 0) & 1, 1u);
  EXPECT_EQ(info[4], 1);
  // The purposes start at byte 5 of the reply, after the 32-bit flags and the count byte, so index
  // 1 is byte 6 and index 5 is byte 10.
  EXPECT_EQ(info[6], 2);
  EXPECT_EQ(info[10], 4);

  Config m1 = chip_config("vyn71m1");
  m1.efuse.secure_boot = true;
  m1.efuse.key_256 = true;
  m1.efuse.key_read_protected = true;
  m1.efuse.dis_download_encrypt = true;
  Sim t(m1);
  // On this chip the four settings all show in a single word, which is why one read serves the
  // checks below.
  const uint32_t w = t.read_reg(0x60008830);
  EXPECT_EQ(w & 0x00200000, 0x00200000u);
  EXPECT_EQ(w & 0x400, 0x400u);
  EXPECT_EQ(w & 0x3, 0x3u);
  EXPECT_EQ(w & 0x40, 0x40u);

  Config t4 = chip_config("vyn71t4");
  t4.efuse.dis_download_encrypt = true;
  Sim u(t4);
  // Compares the whole word, so a stray second bit would fail the test too.
  EXPECT_EQ(u.read_reg(0x3F41A030), 0x00080000u);
}

TEST(Efuse, Vyn71CryptConfigPadsAndKey) {
  Config c = chip_config("vyn71");
  c.efuse.flash_crypt_config = 0xF;
  c.efuse.flash_crypt_cnt = 0x7;
  // Five different pad numbers, so mixed-up fields are noticed. The fourth, 11, is stored in
  // another word from bit 4; the other four are packed in five-bit steps in w5, with the fifth
  // directly after the third.
  c.efuse.spi_pads = {6, 17, 8, 11, 16};
  c.efuse.key_programmed = true;
  Sim s(c);
  const uint32_t w5 = s.read_reg(0x3FF5A014);
  EXPECT_EQ(bits(w5, 28, 4), 0xFu);
  EXPECT_EQ(bits(s.read_reg(0x3FF5A000), 20, 7), 0x7u);
  EXPECT_EQ(bits(w5, 0, 5), 6u);
  EXPECT_EQ(bits(w5, 5, 5), 17u);
  EXPECT_EQ(bits(w5, 10, 5), 8u);
  EXPECT_EQ(bits(w5, 15, 5), 16u);
  EXPECT_EQ(bits(s.read_reg(0x3FF5A00C), 4, 5), 11u);
  EXPECT_NE(s.read_reg(0x3FF5A038), 0u);  // word 14: first key word
}

TEST(Efuse, CrystalShowsInTheUartDivider) {
  for (auto [chip, xtal] :
       {std::pair{"vyn71", 40}, {"vyn71", 26}, {"vyn5170", 26}, {"vyn71m1", 26}, {"vyn71m9beta3", 48}}) {
    Config c = chip_config(chip);
    c.efuse.crystal_mhz = xtal;
    Sim s(c);
    const ChipDef& d = s.dev().chip();
    // Works back from the divider to the crystal frequency in MHz. A divider of 347 with
    // xtal_clk_divider 1 gives 115200 * 347 / 1e6 = 39.97. The divider is a whole number, so the
    // result is slightly off and the check allows 0.5.
    const double est = 115200.0 * (s.read_reg(d.uart_clkdiv_reg) & 0xFFFFF) / 1e6 / d.xtal_clk_divider;
    EXPECT_NEAR(est, xtal, 0.5) << chip;
  }
}

TEST(Efuse, ConsoleStrapsAndWatchdogs) {
  Config c = chip_config("vyn71t6");
  c.console = "usb-jtag-serial";
  c.strap_spi_boot = false;
  Sim s(c);
  EXPECT_EQ(s.read_reg(0x3FCEF14C) & 0xFF, 4u);
  EXPECT_EQ(s.read_reg(0x60004038) & 0x8, 0u);
  EXPECT_EQ(s.read_reg(0x6000812C) & 0x1, 0u);
  // locked watchdog registers ignore writes; unlocked, the switch-off sticks
  s.write_reg(0x60008098, 0);
  EXPECT_NE(s.read_reg(0x60008098), 0u);
  // The same write of zero was ignored above; after these two unlock values it takes effect.
  s.write_reg(0x600080B8, 0x12345678);
  s.write_reg(0x600080B0, 0x50D83AA1);
  s.write_reg(0x60008098, 0);
  // Sets the top bit and writes the others back as read.
  s.write_reg(0x600080B4, s.read_reg(0x600080B4) | 0x80000000);
  EXPECT_EQ(s.read_reg(0x60008098), 0u);
  EXPECT_EQ(s.read_reg(0x600080B4) & 0x80000000, 0x80000000u);
  // The console number depends on the chip: usb-jtag-serial is 3 on vyn71m5 but 4 on the vyn71t6
  // above. The register address comes from the chip definition.
  for (auto [chip, console, no] :
       {std::tuple{"vyn71t4", "usb-otg", 2u}, {"vyn71m5", "usb-jtag-serial", 3u}, {"vyn71m7", "uart", 0u}}) {
    Config k = chip_config(chip);
    k.console = console;
    Sim t(k);
    EXPECT_EQ(t.read_reg(t.dev().chip().uartdev_buf_no), no) << chip;
  }
  // A console the chip does not offer is refused when the Sim is constructed, before a register
  // can be read.
  Config bad = chip_config("vyn71m5");
  bad.console = "usb-otg";
  EXPECT_THROW(Sim{bad}, UsageError);
}
