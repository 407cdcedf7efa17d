// The VYN71-T4 strategy: identity in eFuse blocks 1 and 2, a USB-OTG console.
#include "quarvel/targets/vyn71t4.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

namespace {

constexpr ModelName VYN71T4_MODELS[] = {
    {0, "VYN71-T4"}, {1, "VYN71-T4LP2"}, {2, "VYN71-T4LP4"}, {102, "VYN71-T4LGK2"}, {100, "VYN71-T4K2"},
};

class Vyn71T4Ops final : public Vyn71Ops {
 public:
  uint32_t get_pkg_version(VYNLoader& l) const override { return bits(efuse_block1(l, 4), 0, 3); }
  uint32_t get_major_chip_version(VYNLoader& l) const override { return bits(efuse_block1(l, 3), 18, 19); }
  uint32_t get_minor_chip_version(VYNLoader& l) const override {
    const uint32_t hi = bit(efuse_block1(l, 3), 20);
    const uint32_t lo = bits(efuse_block1(l, 4), 4, 6);
    return hi * 8 + lo;
  }
  static uint32_t flash_version(VYNLoader& l) { return bits(efuse_block1(l, 3), 21, 24); }
  static uint32_t psram_version(VYNLoader& l) { return bits(efuse_block1(l, 3), 28, 31); }
  static uint32_t block2_version(VYNLoader& l) { return bits(efuse_block2(l, 4), 4, 6); }

  std::string get_chip_description(VYNLoader& l) const override {
    const uint32_t key = flash_version(l) + 100 * psram_version(l);
    return with_revision(l, model_name(VYN71T4_MODELS, key, "unknown VYN71-T4"));
  }
  std::vector<std::string> get_chip_features(VYNLoader& l) const override;
  bool uses_usb_otg(VYNLoader& l) const override { return console_is(l, l.def().UARTDEV_BUF_NO_USB_OTG); }
  void post_connect(VYNLoader& l) const override { apply_usb_otg_block_sizes(l); }
  // The console number is normally cached by now (shared cache); when it is not, it is
  // read through the stub, since the stub is what answers.
  void stub_started(VYNLoader& l) const override { apply_usb_otg_block_sizes(l); }
  void check_if_can_reset(VYNLoader& l) const override { check_strapping_for_reset(l); }
  void hard_reset(VYNLoader& l) const override { hard_reset_with_usb_otg_check(l); }
  void change_baud(VYNLoader& l, uint32_t baud) const override { ChipOps::change_baud(l, baud); }
};

std::vector<std::string> Vyn71T4Ops::get_chip_features(VYNLoader& l) const {
  std::vector<std::string> features{"WiFi"};
  switch (flash_version(l)) {
    case 0:
      features.emplace_back("No Embedded Flash");
      break;
    case 1:
      features.emplace_back("Embedded Flash 2MB");
      break;
    case 2:
      features.emplace_back("Embedded Flash 4MB");
      break;
    default:
      features.emplace_back("Unknown Embedded Flash");
      break;
  }
  switch (psram_version(l)) {
    case 0:
      features.emplace_back("No Embedded PSRAM");
      break;
    case 1:
      features.emplace_back("Embedded PSRAM 2MB");
      break;
    case 2:
      features.emplace_back("Embedded PSRAM 4MB");
      break;
    default:
      features.emplace_back("Unknown Embedded PSRAM");
      break;
  }
  switch (block2_version(l)) {
    case 0:
      features.emplace_back("No calibration in BLK2 of efuse");
      break;
    case 1:
      features.emplace_back("ADC and temperature sensor calibration in BLK2 of efuse V1");
      break;
    case 2:
      features.emplace_back("ADC and temperature sensor calibration in BLK2 of efuse V2");
      break;
    default:
      features.emplace_back("Unknown Calibration in BLK2");
      break;
  }
  return features;
}

}  // namespace

const ChipOps& vyn71t4_ops() {
  static const Vyn71T4Ops ops;
  return ops;
}

}  // namespace quarvel
