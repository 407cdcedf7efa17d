#pragma once
// VYN71-W8(beta1): a VYN71-M5 derivative with a 32 MHz crystal and its own eFuse controller.
// It runs the family strategy and leaves the watchdogs alone at connect.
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

inline constexpr std::array<ModelName, 1> VYN71W8_MODELS{{{0, "VYN71-W8"}}};
inline constexpr std::array<std::string_view, 2> VYN71W8_FEATURES{"BLE", "IEEE802.15.4"};

// Identity in eFuse block 1 words 3 and 4; also VYN71-W8's.
inline constexpr EfuseIdentity VYN71W8_IDENTITY{
    .PKG_VERSION = {1, 4, 0, 2},
    .MAJOR_VERSION = {1, 3, 21, 22},
    .MINOR_VERSION = {1, 3, 18, 20},
    .MODELS = VYN71W8_MODELS,
    .UNKNOWN_MODEL = "unknown VYN71-W8",
    .FEATURES = VYN71W8_FEATURES,
};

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
  d.IDENTITY = VYN71W8_IDENTITY;
  d.DISABLE_WATCHDOGS_AT_CONNECT = false;
  return d;
}();

}  // namespace quarvel
