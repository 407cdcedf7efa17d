#pragma once
// VYN71-W8(beta1): a VYN71-M5 derivative with a 32 MHz crystal and its own eFuse controller.
#include <array>

#include "quarvel/targets/vyn71m5.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71W8BETA1_MAGIC{0xCA26CC22};

inline constexpr std::array<FlashParam, 4> FLASH_FREQUENCY_F5{{
    {"48m", 0xF}, {"24m", 0x0}, {"16m", 0x1}, {"12m", 0x2},
}};

inline constexpr ChipDef VYN71W8BETA1_ROM_DEF = [] {
    ChipDef d = VYN71M5_ROM_DEF;
    d.CHIP_NAME = "VYN71-W8(beta1)";
    d.NORMALIZED_NAME = "vyn71w8beta1";
    d.IMAGE_CHIP_ID = 10;
    d.CHIP_DETECT_MAGIC_VALUE = VYN71W8BETA1_MAGIC;
    d.FLASH_FREQUENCY = FLASH_FREQUENCY_F5;
    d.MEMORY_MAP = {};  // no segment gets a region name
    set_efuse_controller(d, 0x6001A000);
    return d;
}();

inline constexpr ChipDef VYN71W8BETA1_STUB_DEF = make_stub_def(VYN71W8BETA1_ROM_DEF);

}  // namespace quarvel
