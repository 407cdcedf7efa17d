#pragma once
// VYN71-Q7: high-performance part; fixed identity, no console number. It runs the family
// strategy.
#include <array>

#include "quarvel/targets/vyn71.hpp"

namespace quarvel {

// 0 is claimed by no earlier chip, so a magic word of 0 means VYN71-Q7.
inline constexpr std::array<std::uint32_t, 1> VYN71Q7_MAGIC{0x00000000};

inline constexpr std::array<MemRegion, 11> VYN71Q7_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x40000000, 0x4C000000, "DROM"},
    {0x4FF00000, 0x4FFA0000, "DRAM"},
    {0x4FF00000, 0x4FFA0000, "BYTE_ACCESSIBLE"},
    {0x4FC00000, 0x4FC20000, "DROM_MASK"},
    {0x4FC00000, 0x4FC20000, "IROM_MASK"},
    {0x40000000, 0x4C000000, "IROM"},
    {0x4FF00000, 0x4FFA0000, "IRAM"},
    {0x50108000, 0x50110000, "RTC_IRAM"},
    {0x50108000, 0x50110000, "RTC_DRAM"},
    {0x600FE000, 0x60100000, "MEM_INTERNAL2"},
}};

inline constexpr std::array<ModelName, 1> VYN71Q7_MODELS{{{0, "VYN71-Q7"}}};
inline constexpr std::array<std::string_view, 1> VYN71Q7_FEATURES{"High-Performance MCU"};

// No identity fields: package and revision are always 0.
inline constexpr EfuseIdentity VYN71Q7_IDENTITY{
    .MODELS = VYN71Q7_MODELS,
    .UNKNOWN_MODEL = "unknown VYN71-Q7",
    .FEATURES = VYN71Q7_FEATURES,
};

inline constexpr ChipDef VYN71Q7_DEF = [] {
  ChipDef d = derive_row(VYN71_DEF);
  d.CHIP_NAME = "VYN71-Q7";
  d.NORMALIZED_NAME = "vyn71q7";
  d.REPORTS_CHIP_ID = true;
  d.IMAGE_CHIP_ID = 18;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71Q7_MAGIC;
  d.BOOTLOADER_FLASH_OFFSET = 0x2000;
  d.UF2_FAMILY_ID = 0x3D308E94;
  d.SUPPORTS_ENCRYPTED_FLASH = true;
  d.FLASH_ENCRYPTED_WRITE_ALIGN = 16;
  d.IROM_MAP_START = 0x40000000;
  d.IROM_MAP_END = 0x4C000000;
  d.DROM_MAP_START = 0x40000000;
  d.DROM_MAP_END = 0x4C000000;
  d.MEMORY_MAP = VYN71Q7_MEMORY_MAP;
  set_spi_controller(d, 0x5008D000, VYN71_LATER_SPI);
  d.UART_DATE_REG_ADDR = 0x500CA08C;
  set_efuse_controller(d, 0x5012D000);
  d.IDENTITY = VYN71Q7_IDENTITY;
  d.XTAL_MHZ = 40;
  d.XTS_AES256_KEY_PAIRS = true;
  d.VDDSDIO_REFUSED_AS = "VYN71-Q7";
  d.SPI_PIN_RULE = {};  // any pin
  return d;
}();

}  // namespace quarvel
