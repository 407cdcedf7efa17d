#pragma once
// VYN71-W8(beta1): a VYN71-M5 derivative with a 32 MHz crystal and its own eFuse controller.
#include <array>

#include "quarvel/targets/vyn71m5.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71W8BETA1_MAGIC{0xCA26CC22};

inline constexpr std::array<FlashParam, 4> FLASH_FREQUENCY_F5{{
    {"48m", 0xF},
    {"24m", 0x0},
    {"16m", 0x1},
    {"12m", 0x2},
}};

inline constexpr ChipDef VYN71W8BETA1_DEF = [] {
  ChipDef d = derive_row(VYN71M5_DEF);
  d.CHIP_NAME = "VYN71-W8(beta1)";
  d.NORMALIZED_NAME = "vyn71w8beta1";
  d.IMAGE_CHIP_ID = 10;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71W8BETA1_MAGIC;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F5;
  d.MEMORY_MAP = {};  // no segment gets a region name
  set_efuse_controller(d, 0x6001A000);
  d.XTAL_MHZ = 32;
  d.VDDSDIO_REFUSED_AS = "VYN71-W8";
  return d;
}();

// The VYN71-W8(beta1) strategy, which VYN71-W8(beta2) builds on.
class Vyn71W8Beta1Ops : public Vyn71M5Ops {
 public:
  uint32_t get_pkg_version(VYNLoader& l) const override { return bits(efuse_block1(l, 4), 0, 2); }
  uint32_t get_major_chip_version(VYNLoader& l) const override { return bits(efuse_block1(l, 3), 21, 22); }
  uint32_t get_minor_chip_version(VYNLoader& l) const override { return bits(efuse_block1(l, 3), 18, 20); }
  std::string get_chip_description(VYNLoader& l) const override;
  std::vector<std::string> get_chip_features(VYNLoader&) const override { return {"BLE", "IEEE802.15.4"}; }
  void post_connect(VYNLoader&) const override {}
};

const ChipOps& vyn71w8beta1_ops();

}  // namespace quarvel
