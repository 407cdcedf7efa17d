// The VYN71 strategy: identity and security from its raw eFuse words and a ROM that
// derives its baud divider from its calibrated crystal; the family's shared pieces do
// the rest (VDD_SDIO, SPI pins and pads, the ROM's slow flash read).
#include "quarvel/targets/vyn71.hpp"

#include "quarvel/targets/efuse_fields.hpp"
#include "quarvel/targets/vyn71_family.hpp"
#include "quarvel/util/printf_format.hpp"

namespace quarvel {

namespace {

// eFuse word n at EFUSE_RD_REG_BASE + 4n
uint32_t read_efuse(VYNLoader& l, unsigned n) { return l.read_reg(*l.def().EFUSE_RD_REG_BASE + 4 * n); }

// The crystal frequency the ROM calibrated itself to, in Hz.
double rom_cal_crystal_freq(VYNLoader& l) {
  const ChipDef& d = l.def();
  const uint32_t cali = (l.read_reg(d.RTCCALICFG1) >> d.TIMERS_RTC_CALI_VALUE_S) & d.TIMERS_RTC_CALI_VALUE;
  const uint32_t clk_8m = bits(read_efuse(l, 4), 0, 7);
  return static_cast<double>(cali) * 15625.0 * clk_8m / 40.0;
}

class Vyn71Ops final : public ChipOps {
 public:
  // ---- identity ----

  uint32_t get_pkg_version(VYNLoader& l) const override {
    const uint32_t w3 = read_efuse(l, 3);
    return bits(w3, 9, 11) | (bit(w3, 2) << 3);
  }

  uint32_t get_major_chip_version(VYNLoader& l) const override {
    const uint32_t b0 = bit(read_efuse(l, 3), 15);
    const uint32_t b1 = bit(read_efuse(l, 5), 20);
    const ChipDef& d = l.def();
    const uint32_t b2 = (l.read_reg(d.APB_CTL_DATE_ADDR) >> d.APB_CTL_DATE_S) & d.APB_CTL_DATE_V;
    switch (b2 << 2 | b1 << 1 | b0) {
      case 1:
        return 1;
      case 3:
        return 2;
      case 7:
        return 3;
      default:
        return 0;
    }
  }

  uint32_t get_minor_chip_version(VYNLoader& l) const override { return bits(read_efuse(l, 5), 24, 25); }

  uint32_t get_chip_revision(VYNLoader& l) const override {
    return get_major_chip_version(l) * 100 + get_minor_chip_version(l);
  }

  std::string get_chip_description(VYNLoader& l) const override {
    const uint32_t pkg = get_pkg_version(l);
    const uint32_t major = get_major_chip_version(l);
    const uint32_t minor = get_minor_chip_version(l);
    const bool rev3 = major == 3;
    const bool single_core = bit(read_efuse(l, 3), 0);
    std::string name;
    switch (pkg) {
      case 0:
        name = single_core ? "VYN71-J0LMQ6" : "VYN71-K0LMQ6";
        break;
      case 1:
        name = single_core ? "VYN71-J0LM" : "VYN71-K0LM";
        break;
      case 2:
        name = "VYN71-K2LM";
        break;
      case 4:
        name = "VYN71-R4LMP";
        break;
      case 5:
        name = rev3 ? "VYN71-TAVO-V3" : "VYN71-TAVO-K4";
        break;
      case 6:
        name = "VYN71-TAVO-V3-02";
        break;
      case 7:
        name = "VYN71-K0LMK2-V3";
        break;
      default:
        name = "unknown VYN71";
        break;
    }
    if (name.starts_with("VYN71-K0LM") && rev3) name += "-V3";
    return vyn71::with_revision(name, major, minor);
  }

  std::vector<std::string> get_chip_features(VYNLoader& l) const override {
    std::vector<std::string> features{"WiFi"};
    const uint32_t w3 = read_efuse(l, 3);
    if (!bit(w3, 1)) features.emplace_back("BT");
    features.emplace_back(bit(w3, 0) ? "Single Core" : "Dual Core");
    if (bit(w3, 13)) features.emplace_back(bit(w3, 12) ? "160MHz" : "240MHz");
    const uint32_t pkg = get_pkg_version(l);
    if (pkg == 2 || pkg == 4 || pkg == 5 || pkg == 6) features.emplace_back("Embedded Flash");
    if (pkg == 6) features.emplace_back("Embedded PSRAM");
    if (bits(read_efuse(l, 4), 8, 12) != 0) features.emplace_back("VRef calibration in efuse");
    if (bit(w3, 14)) features.emplace_back("BLK3 partially reserved");
    static constexpr std::string_view schemes[] = {"None", "3/4", "Repeat (UNSUPPORTED)",
                                                   "None (may contain encoding data)"};
    features.emplace_back("Coding Scheme " + std::string(schemes[bits(read_efuse(l, 6), 0, 1)]));
    return features;
  }

  std::optional<Bytes> read_mac(VYNLoader& l, std::string_view kind) const override {
    if (kind != "BASE_MAC") return std::nullopt;
    const uint32_t w1 = read_efuse(l, 1);
    const uint32_t w2 = read_efuse(l, 2);
    return vyn71::mac_from_words(w1, w2);
  }

  // ---- security configuration ----

  std::optional<uint32_t> get_flash_crypt_config(VYNLoader& l) const override {
    // bit 19 read-protects the configuration field: report it as fully set
    if (bit(read_efuse(l, 0), 19)) return 0xF;
    return bits(read_efuse(l, 5), 28, 31);
  }

  bool get_encrypted_download_disabled(VYNLoader& l) const override { return vyn71::encrypted_download_disabled(l); }
  bool get_flash_encryption_enabled(VYNLoader& l) const override { return vyn71::flash_encryption_enabled(l); }

  bool get_secure_boot_enabled(VYNLoader& l) const override {
    const ChipDef& d = l.def();
    const uint32_t w6 = l.read_reg(d.EFUSE_RD_ABS_DONE_REG);
    const uint32_t revision = get_chip_revision(l);
    return (w6 & d.EFUSE_RD_ABS_DONE_0_MASK) != 0 || (revision >= 300 && (w6 & d.EFUSE_RD_ABS_DONE_1_MASK) != 0);
  }

  bool is_flash_encryption_key_valid(VYNLoader& l) const override {
    if (bit(read_efuse(l, 0), 16)) return true;  // block 1 read-protected: assume programmed
    for (unsigned n = 14; n <= 20; ++n)
      if (read_efuse(l, n) != 0) return true;
    return false;
  }

  // ---- link behaviour ----

  void override_vddsdio(VYNLoader& l, std::string_view voltage) const override { vyn71::override_vddsdio(l, voltage); }
  void check_spi_connection(VYNLoader& l, std::span<const uint32_t> pins) const override {
    vyn71::check_spi_connection(l, pins);
  }
  std::array<uint32_t, 5> get_chip_spi_pads(VYNLoader& l) const override { return vyn71::spi_pads_from_efuse(l); }
  Bytes read_flash_slow(VYNLoader& l, uint32_t offset, uint32_t length,
                        const VYNLoader::ProgressFn& progress_fn) const override {
    return vyn71::read_flash_slow(l, offset, length, progress_fn);
  }

  // ROM: the rate corrected for the crystal the ROM calibrated itself to; the stub
  // computes its divider itself.
  void change_baud(VYNLoader& l, uint32_t baud) const override {
    if (l.is_stub()) return l.send_change_baud(baud);
    // The ROM derives its divider from its calibrated crystal: send a rate that comes
    // out right on the wire.
    const double rom_xtal = rom_cal_crystal_freq(l);
    const double valid_xtal = rom_xtal > 33e6 ? 40e6 : 26e6;
    const double corrected = static_cast<double>(baud) * rom_xtal / valid_xtal;
    // The calibration comes from the chip; a value read wrong must not wrap the rate.
    if (!(corrected < 4294967296.0)) {
      throw FatalError(
          strfmt("Cannot change baud rate to %u: the ROM's calibrated crystal frequency %.0f Hz gives a rate that "
                 "does not fit in 32 bits",
                 baud, rom_xtal));
    }
    l.send_change_baud_corrected(baud, static_cast<uint32_t>(corrected));
  }
};

}  // namespace

const ChipOps& vyn71_ops() {
  static const Vyn71Ops ops;
  return ops;
}

}  // namespace quarvel
