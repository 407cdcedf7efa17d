/*
 * Turns the configured identity and security settings of a chip into the register words a host
 * reads to recognise it. build_presets picks one layout routine by family and name, and that
 * routine packs its bit fields through Words into the read-only map. Console number, straps and
 * watchdogs go into the writable map instead. security_info reports some of the same settings in
 * reply form and shares crypt_cnt_bits with the layouts, so both views cut the count the same way.
 */
#include "efuse.hpp"

namespace vynsim {
namespace {

// Holds only a reference, so the map must outlive it. A word first touched here starts at zero,
// which lets several fields of one word be written in separate calls.
struct Words {
  std::map<uint32_t, uint32_t>& m;
  void set(uint32_t addr, int lsb, int width, uint32_t value) {
    // Shifting a 32-bit one by 32 is undefined, hence the separate full-width case. A value too
    // wide for its field is cut and cannot spill into its neighbours: set(a, 4, 3, 9) has mask
    // 0x70, so 0x90 becomes 0x10 and the field reads 1.
    const uint32_t mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << lsb;
    uint32_t& w = m[addr];
    w = (w & ~mask) | ((value << lsb) & mask);
  }
  void bit(uint32_t addr, int b, bool on) { set(addr, b, 1, on ? 1 : 0); }
};

// MAC as the later chips keep it: mac0 holds bytes 2-5, mac1 bytes 0-1 in bits 0-15.
void put_mac(Words& w, uint32_t reg, const std::vector<uint8_t>& mac) {
  // For the MAC 01:02:03:04:05:06 this stores 0x03040506 here and 0x0102 in the low half of the
  // next word. The upper half of that word is left alone, because some chips keep other fields
  // there.
  w.set(reg, 0, 32, (uint32_t(mac[2]) << 24) | (uint32_t(mac[3]) << 16) | (uint32_t(mac[4]) << 8) | mac[5]);
  w.set(reg + 4, 0, 16, (uint32_t(mac[0]) << 8) | mac[1]);
}

// Keeps the low bits as they stand, so 9 in three bits gives 1. The width must stay below 32 for
// the shift to be defined.
uint32_t crypt_cnt_bits(int cnt, int width) { return static_cast<uint32_t>(cnt) & ((1u << width) - 1); }

void v71(Words& w, const Config& cfg) {
  const auto& e = cfg.efuse;
  const uint32_t base = 0x3FF5A000;
  auto word = [&](int n) { return base + 4 * n; };
  // MAC: word 2 bits 8-15 and 0-7 are bytes 0 and 1, word 1 bytes 2-5
  w.set(word(2), 0, 16, (uint32_t(e.mac[0]) << 8) | e.mac[1]);
  w.set(word(1), 0, 32, (uint32_t(e.mac[2]) << 24) | (uint32_t(e.mac[3]) << 16) | (uint32_t(e.mac[4]) << 8) | e.mac[5]);
  // The package number has four bits in two places: 10 puts 2 into bits 9-11 and its top bit into
  // bit 2.
  w.set(word(3), 9, 3, e.pkg_version & 7);
  w.bit(word(3), 2, (e.pkg_version >> 3) & 1);
  w.bit(word(3), 0, e.single_core);
  w.bit(word(3), 1, e.bt_disabled);
  w.bit(word(3), 13, e.cpu_rated);
  w.bit(word(3), 12, e.cpu_rated_low);
  w.bit(word(3), 14, e.blk3_reserved);
  // major revision as three bits spread over two eFuse words and a register
  static const int rev_bits[4] = {0, 1, 3, 7};
  // The range test protects the table index, and a major outside 0 to 3 is stored as 0. Major 2
  // maps to 3, which sets the bits in words 3 and 5 and leaves the one in the separate register
  // clear.
  const int rb = e.major >= 0 && e.major <= 3 ? rev_bits[e.major] : 0;
  w.bit(word(3), 15, rb & 1);
  w.bit(word(5), 20, (rb >> 1) & 1);
  w.bit(0x3FF6607C, 31, (rb >> 2) & 1);
  w.set(word(5), 24, 2, e.minor);
  w.set(word(4), 8, 5, e.adc_vref);
  w.set(word(6), 0, 2, e.coding_scheme);
  // SPI pads: CLK, Q, D, HD, CS
  w.set(word(5), 0, 5, e.spi_pads[0]);
  w.set(word(5), 5, 5, e.spi_pads[1]);
  w.set(word(5), 10, 5, e.spi_pads[2]);
  // HD is the one pad that lives in word 3; the other four fill bits 0-19 of word 5, right below
  // the revision bit at 20.
  w.set(word(3), 4, 5, e.spi_pads[3]);
  w.set(word(5), 15, 5, e.spi_pads[4]);
  // security
  w.set(word(0), 20, 7, crypt_cnt_bits(e.flash_crypt_cnt, 7));
  w.bit(word(6), 7, e.dis_download_encrypt);
  // The major revision decides which of the two secure boot bits is used, so they are never both
  // set.
  w.bit(word(6), 4, e.secure_boot && e.major < 3);
  w.bit(word(6), 5, e.secure_boot && e.major >= 3);
  w.set(word(5), 28, 4, e.flash_crypt_config);
  w.bit(word(0), 16, e.key_read_protected);
  if (e.key_programmed) w.set(word(14), 0, 32, 0x5EC0DE01);
  // crystal calibration the ROM computed: value * 15625 * clk8m / 40 Hz, clk8m = 128
  const double xtal = e.rom_cal_xtal_hz > 0 ? e.rom_cal_xtal_hz : e.crystal_mhz.value_or(40) * 1e6;
  w.set(word(4), 0, 8, 128);
  // With clk8m at 128 the formula comes to value * 50000, so 40 MHz gives 800; adding 0.5 rounds
  // to the nearest step. The divisor depends on the 128 stored just above, so the two must change
  // together.
  w.set(0x3FF5F06C, 7, 25, static_cast<uint32_t>(xtal / 50000.0 + 0.5));
}

// Packs six 4-bit purposes across two words: the first two take the top byte of one, the other
// four the low half of the next, with p[5] in bits 12-15. The list must have at least six entries,
// as it is indexed without a check.
void purposes(Words& w, uint32_t base, const std::vector<int>& p) {
  w.set(base + 0x34, 24, 4, p[0]);
  w.set(base + 0x34, 28, 4, p[1]);
  for (int k = 2; k < 6; ++k) w.set(base + 0x38, (k - 2) * 4, 4, p[k]);
}

// The name chain places identity fields, which differ by chip; the security fields after it share
// one layout except on vyn71m1. A name that matches no branch gets no MAC or revision but still
// gets the security words.
void later(Words& w, const ChipDef& c, const Config& cfg) {
  const auto& e = cfg.efuse;
  const uint32_t base = c.efuse_base;
  const uint32_t b1 = base + 0x44;
  auto b1w = [&](int n) { return b1 + 4 * n; };
  const std::string& n = c.name;
  if (n == "vyn71t4") {
    const uint32_t b2 = base + 0x5C;
    w.set(b1w(4), 0, 4, e.pkg_version);
    w.set(b1w(3), 18, 2, e.major);
    // The minor revision is split, with its fourth bit in another word: 10 sets this bit and
    // stores 2 in the three-bit field.
    w.bit(b1w(3), 20, (e.minor >> 3) & 1);
    w.set(b1w(4), 4, 3, e.minor & 7);
    w.set(b1w(3), 21, 4, e.flash_cap);
    w.set(b1w(3), 28, 4, e.psram_cap);
    w.set(b2 + 16, 4, 3, e.block2_version);
    w.bit(base + 0x3C, 9, e.flash_type);
    put_mac(w, b1, e.mac);
    w.bit(base + 0x30, 19, e.dis_download_encrypt);
  } else if (n == "vyn71t6" || n == "vyn71t6beta2") {
    const uint32_t b2 = base + 0x5C;
    w.set(b1w(3), 21, 3, e.pkg_version);
    w.set(b1w(5), 24, 2, e.major);
    w.bit(b1w(5), 23, (e.minor >> 3) & 1);
    w.set(b1w(3), 18, 3, e.minor & 7);
    w.set(b2 + 16, 0, 2, e.blk_major);
    w.set(b1w(3), 24, 3, e.blk_minor);
    w.set(b1w(3), 27, 3, e.flash_cap);
    w.set(b1w(4), 0, 3, e.flash_vendor);
    w.set(b1w(4), 3, 2, e.psram_cap);
    w.set(b1w(4), 7, 2, e.psram_vendor);
    w.bit(base + 0x3C, 9, e.flash_type);
    put_mac(w, b1, e.mac);
  } else if (n == "vyn71m5" || n == "vyn71m7beta") {
    w.set(b1w(3), 21, 3, e.pkg_version);
    w.set(b1w(5), 24, 2, e.major);
    w.bit(b1w(5), 23, (e.minor >> 3) & 1);
    w.set(b1w(3), 18, 3, e.minor & 7);
    w.set(b1w(3), 27, 3, e.flash_cap);
    w.set(b1w(4), 0, 3, e.flash_vendor);
    put_mac(w, b1, e.mac);
  } else if (n == "vyn71w8beta1" || n == "vyn71w8beta2" || n == "vyn71w8") {
    w.set(b1w(4), 0, 3, e.pkg_version);
    w.set(b1w(3), 21, 2, e.major);
    w.set(b1w(3), 18, 3, e.minor);
    put_mac(w, b1, e.mac);
    // put_mac writes only the low half of this word, so the upper half is free for this value.
    if (n == "vyn71w8") w.set(b1 + 4, 16, 16, 0xFFFE);
  } else if (n == "vyn71m7" || n == "vyn71m9beta3") {
    w.set(b1w(3), 24, 3, e.pkg_version);
    w.set(b1w(3), 22, 2, e.major);
    w.set(b1w(3), 18, 4, e.minor);
    put_mac(w, b1, e.mac);
    w.set(b1 + 4, 16, 16, 0xFFFE);  // extension bytes ff:fe
  } else if (n == "vyn71m1") {
    const uint32_t b2 = base + 0x40;
    put_mac(w, b2, e.mac);
    // Package and revision sit in the upper half of the second MAC word: minor in bits 16-19,
    // major in 20-21, package in 22-24.
    w.set(b2 + 4, 22, 3, e.pkg_version);
    w.set(b2 + 4, 20, 2, e.major);
    w.set(b2 + 4, 16, 4, e.minor);
  } else if (n == "vyn71q7") {
    put_mac(w, b1, e.mac);
  }

  // This chip packs its security bits into one word and has no key purposes, so it must return
  // before the common layout below.
  if (n == "vyn71m1") {
    const uint32_t r = base + 0x30;
    w.bit(r, 6, e.dis_download_encrypt);
    w.set(r, 18, 3, crypt_cnt_bits(e.flash_crypt_cnt, 3));
    w.bit(r, 21, e.secure_boot);
    w.bit(r, 10, e.key_256);
    // A 256-bit key sets both protection bits, a shorter one only the lower.
    if (e.key_read_protected) w.set(r, 0, 2, e.key_256 ? 3 : 1);
    if (e.key_programmed) w.set(0x60008860, 0, 32, 0x5EC0DE01);
    return;
  }
  // vyn71t4 keeps this flag in bit 19, already set in its own branch.
  if (n != "vyn71t4") w.bit(base + 0x30, 20, e.dis_download_encrypt);
  w.set(base + 0x34, 18, 3, crypt_cnt_bits(e.flash_crypt_cnt, 3));
  w.bit(base + 0x38, 20, e.secure_boot);
  purposes(w, base, e.key_purposes);
}

void v5170(Words& w, const Config& cfg) {
  const auto& e = cfg.efuse;
  uint32_t otp[4] = {0, 0, 0, 0};
  // The MAC is scattered over three words: 01:02:03:04:05:06 gives 0x06000000 here, 0x0405 in word
  // 1 and 0x010203 in word 3.
  otp[0] = uint32_t(e.mac[5]) << 24;
  otp[1] = (uint32_t(e.mac[3]) << 8) | e.mac[4];
  otp[3] = (uint32_t(e.mac[0]) << 16) | (uint32_t(e.mac[1]) << 8) | e.mac[2];
  // embedded flash: 1 MB marker bit 4; 2 MB adds bit 122; 4 MB uses bits 121 and 122
  if (e.flash_cap == 1) otp[0] |= 1u << 4;
  // Bit numbers count across all four words, so bit 122 is bit 122 - 96 = 26 of word 3.
  if (e.flash_cap == 2) otp[0] |= 1u << 4, otp[3] |= 1u << 26;
  if (e.flash_cap == 4) otp[2] |= 1u << 16, otp[3] |= (1u << 25) | (1u << 26);
  // Runs last because a configured word replaces the computed one whole, MAC and flash marks
  // included. The test is for presence, so a configured 0 also replaces.
  for (int i = 0; i < 4; ++i)
    if (e.otp_words[i]) otp[i] = *e.otp_words[i];
  for (int i = 0; i < 4; ++i) w.set(0x3FF00050 + 4 * i, 0, 32, otp[i]);
}

}  // namespace

// An all-zero result means the chip has no known watchdog registers; build_presets checks
// wdt_config0 for that.
WatchdogRegs watchdog_regs(const ChipDef& c) {
  const std::string& n = c.name;
  if (n == "vyn71t6" || n == "vyn71t6beta2") return {0x60008098, 0x600080B0, 0x600080B4, 0x600080B8};
  if (n == "vyn71m7" || n == "vyn71m9beta3") return {0x600B1C00, 0x600B1C18, 0x600B1C1C, 0x600B1C20};
  if (n == "vyn71w8") return {0x600B1C00, 0x600B1C1C, 0x600B1C20, 0x600B1C24};
  if (c.family == Family::V71 && c.efuse_base == 0x60008800) return {0x60008090, 0x600080A8, 0x600080AC, 0x600080B0};
  if (n == "vyn71w8beta1" || n == "vyn71w8beta2") return {0x60008090, 0x600080A8, 0x600080AC, 0x600080B0};
  return {};
}

RegisterPresets build_presets(const ChipDef& c, const Config& cfg) {
  RegisterPresets p;
  Words ro{p.read_only};
  Words rw{p.writable};
  // The argument of value_or is evaluated even when the config supplies a value, so the chip's
  // magic list must not be empty.
  ro.set(kMagicRegAddr, 0, 32, cfg.efuse.magic.value_or(c.magic.front()));
  if (c.family == Family::V5170)
    v5170(ro, cfg);
  else if (c.name == "vyn71")
    v71(ro, cfg);
  else
    later(ro, c, cfg);

  // A chip without this register accepts only the "uart" console.
  if (c.uartdev_buf_no) {
    int no = 0;
    if (cfg.console == "usb-otg") no = c.uart_no_usb_otg;
    if (cfg.console == "usb-jtag-serial") no = c.uart_no_usb_jtag;
    // A negative number in the chip table marks a console the chip lacks. Plain UART keeps 0.
    if (no < 0) throw UsageError(c.display + " has no " + cfg.console + " console");
    rw.set(c.uartdev_buf_no, 0, 32, static_cast<uint32_t>(no));
  } else if (cfg.console != "uart") {
    throw UsageError(c.display + " has no " + cfg.console + " console");
  }
  if (c.name == "vyn71t4" || c.name == "vyn71t6" || c.name == "vyn71t6beta2") {
    const bool t4 = c.name == "vyn71t4";
    rw.bit(t4 ? 0x3F404038 : 0x60004038, 3, cfg.strap_spi_boot);
    rw.bit(t4 ? 0x3F408128 : 0x6000812C, 0, cfg.force_download_boot);
  }
  const WatchdogRegs wd = watchdog_regs(c);
  // Without this test a chip lacking watchdogs would get words preset at address 0.
  if (wd.wdt_config0) {
    rw.set(wd.wdt_config0, 0, 32, 0x8000D4A2);  // RTC watchdog armed
    rw.set(wd.wdt_wprotect, 0, 32, 0);
    rw.set(wd.swd_conf, 0, 32, 0x04B00000);  // super watchdog without auto feed
    rw.set(wd.swd_wprotect, 0, 32, 0);
  }
  return p;
}

SecurityInfo security_info(const ChipDef& c, const Config& cfg) {
  SecurityInfo s;
  const auto& e = cfg.efuse;
  // Configured flags are the starting point and the settings below only add bits, so they cannot
  // clear a flag given explicitly.
  s.flags = e.security_flags;
  if (e.secure_boot) s.flags |= 0x1;
  if (cfg.secure_download_mode) s.flags |= 0x4;
  s.crypt_cnt = static_cast<uint8_t>(crypt_cnt_bits(e.flash_crypt_cnt, 3));
  // vyn71m1 reports zeros here, and the seventh slot stays zero for every chip.
  if (c.name != "vyn71m1")
    for (int k = 0; k < 6; ++k) s.key_purposes[k] = static_cast<uint8_t>(e.key_purposes[k]);
  return s;
}

}  // namespace vynsim
