// The VYN71-T6 strategy: identity in eFuse blocks 1 and 2 with a first-silicon revision
// rule, USB-OTG and USB-JTAG-serial consoles.
#include "quarvel/targets/vyn71t6.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

namespace {

constexpr ModelName VYN71T6_MODELS[] = {{0, "VYN71-T6 (QFN56)"}, {1, "VYN71-T6-TAVO-1 (LGA56)"}};
constexpr ModelName FLASH_VENDORS[] = {{1, "XMC"}, {2, "GD"}, {3, "FM"}, {4, "TT"}, {5, "BY"}};
constexpr ModelName PSRAM_VENDORS[] = {{1, "AP_3v3"}, {2, "AP_1v8"}};

class Vyn71T6Ops final : public Vyn71Ops {
 public:
  uint32_t get_pkg_version(VYNLoader& l) const override { return bits(efuse_block1(l, 3), 21, 23); }
  static uint32_t raw_minor(VYNLoader& l) {
    const uint32_t hi = bit(efuse_block1(l, 5), 23);
    const uint32_t lo = bits(efuse_block1(l, 3), 18, 20);
    return hi * 8 + lo;
  }
  static uint32_t raw_major(VYNLoader& l) { return bits(efuse_block1(l, 5), 24, 25); }
  // first silicon carries no revision of its own: both parts read as 0
  static bool is_eco0(VYNLoader& l, uint32_t minor_raw) {
    return (minor_raw & 0x7) == 0 && bits(efuse_block2(l, 4), 0, 1) == 1 && bits(efuse_block1(l, 3), 24, 26) == 1;
  }
  uint32_t get_minor_chip_version(VYNLoader& l) const override {
    const uint32_t minor_raw = raw_minor(l);
    return is_eco0(l, minor_raw) ? 0 : minor_raw;
  }
  uint32_t get_major_chip_version(VYNLoader& l) const override {
    const uint32_t minor_raw = raw_minor(l);
    return is_eco0(l, minor_raw) ? 0 : raw_major(l);
  }
  std::string get_chip_description(VYNLoader& l) const override {
    return with_revision(l, model_name(VYN71T6_MODELS, get_pkg_version(l), "unknown VYN71-T6"));
  }
  std::vector<std::string> get_chip_features(VYNLoader& l) const override;
  bool uses_usb_otg(VYNLoader& l) const override { return console_is(l, l.def().UARTDEV_BUF_NO_USB_OTG); }
  bool uses_usb_jtag_serial(VYNLoader& l) const override {
    return console_is(l, l.def().UARTDEV_BUF_NO_USB_JTAG_SERIAL);
  }
  void disable_watchdogs(VYNLoader& l) const override { disable_watchdogs_over_usb_jtag_serial(l); }
  void post_connect(VYNLoader& l) const override {
    apply_usb_otg_block_sizes(l);
    if (!l.sync_stub_detected) disable_watchdogs(l);
  }
  // The console number is normally cached by now (shared cache); when it is not, it is
  // read through the stub, since the stub is what answers.
  void stub_started(VYNLoader& l) const override { apply_usb_otg_block_sizes(l); }
  void check_if_can_reset(VYNLoader& l) const override { check_strapping_for_reset(l); }
  void hard_reset(VYNLoader& l) const override { hard_reset_with_usb_otg_check(l); }
  void change_baud(VYNLoader& l, uint32_t baud) const override { ChipOps::change_baud(l, baud); }
};

std::vector<std::string> Vyn71T6Ops::get_chip_features(VYNLoader& l) const {
  std::vector<std::string> features{"WiFi", "BLE"};
  const uint32_t flash = bits(efuse_block1(l, 3), 27, 29);
  if (flash != 0) {
    const char* text = flash == 1 ? "Embedded Flash 8MB" : flash == 2 ? "Embedded Flash 4MB" : "Unknown Embedded Flash";
    const std::string_view vendor = model_name(FLASH_VENDORS, bits(efuse_block1(l, 4), 0, 2), "");
    features.push_back(std::string(text) + " (" + std::string(vendor) + ")");
  }
  const uint32_t psram = bits(efuse_block1(l, 4), 3, 4);
  if (psram != 0) {
    const char* text = psram == 1 ? "Embedded PSRAM 8MB" : psram == 2 ? "Embedded PSRAM 2MB" : "Unknown Embedded PSRAM";
    const std::string_view vendor = model_name(PSRAM_VENDORS, bits(efuse_block1(l, 4), 7, 8), "");
    features.push_back(std::string(text) + " (" + std::string(vendor) + ")");
  }
  return features;
}

}  // namespace

const ChipOps& vyn71t6_ops() {
  static const Vyn71T6Ops ops;
  return ops;
}

}  // namespace quarvel
