/*
 * Describes one chip as a compile-time row: the lambda takes what derive_row makes of VYN71M7_DEF
 * and overwrites the fields in which this chip differs. A field not assigned here keeps the value
 * derive_row returned.
 */
#pragma once
// VYN71-M9(beta3): a VYN71-M7 derivative with a 48 MHz crystal option, which its ROM
// takes for 40 MHz, and other windows. It runs the family strategy.
#include <array>

#include "quarvel/targets/vyn71m7.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71M9BETA3_MAGIC{0xE10D8082};

inline constexpr std::array<FlashParam, 3> FLASH_FREQUENCY_F4{{
    {"80m", 0xF},
    {"40m", 0x0},
    {"20m", 0x2},
}};

// Regions overlap on purpose of naming: 0x40800000 to 0x40880000 is DRAM, IRAM and BYTE_ACCESSIBLE
// at once, so one address can have several names.
inline constexpr std::array<MemRegion, 11> VYN71M9BETA3_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x41800000, 0x42000000, "DROM"},
    {0x40800000, 0x40880000, "DRAM"},
    {0x40800000, 0x40880000, "BYTE_ACCESSIBLE"},
    {0x4004A000, 0x40050000, "DROM_MASK"},
    {0x40000000, 0x4004A000, "IROM_MASK"},
    {0x41000000, 0x41800000, "IROM"},
    {0x40800000, 0x40880000, "IRAM"},
    {0x50000000, 0x50004000, "RTC_IRAM"},
    {0x50000000, 0x50004000, "RTC_DRAM"},
    {0x600FE000, 0x60100000, "MEM_INTERNAL2"},
}};

inline constexpr std::array<ModelName, 1> VYN71M9BETA3_MODELS{{{0, "VYN71-M9 beta3 (QFN40)"}}};

inline constexpr ChipDef VYN71M9BETA3_DEF = [] {
  ChipDef d = derive_row(VYN71M7_DEF);
  d.CHIP_NAME = "VYN71-M9(beta3)";
  d.NORMALIZED_NAME = "vyn71m9beta3";
  d.IMAGE_CHIP_ID = 17;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71M9BETA3_MAGIC;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F4;
  d.IROM_MAP_START = 0x41000000;
  d.IROM_MAP_END = 0x41800000;
  d.DROM_MAP_START = 0x41000000;
  d.DROM_MAP_END = 0x41800000;
  d.MEMORY_MAP = VYN71M9BETA3_MEMORY_MAP;
  d.XTAL_MHZ = 0;  // 40 or 48 MHz
  // A ROM that assumes 40 MHz runs 48/40 too fast on a 48 MHz crystal, so the rate sent to it is
  // scaled by 40/48: 115200 is sent as 96000.
  d.ROM_BAUD_CORRECTION = {.crystal_mhz = 48, .assumed_mhz = 40};
  // Only the names in IDENTITY are replaced; the package and revision fields stay as derive_row
  // returned them.
  d.IDENTITY.MODELS = VYN71M9BETA3_MODELS;
  d.IDENTITY.UNKNOWN_MODEL = "unknown VYN71-M9 beta3";
  return d;
}();

}  // namespace quarvel
