#pragma once
// VYN71-M1: a VYN71-M5 derivative whose identity lives in eFuse block 2, whose security
// flags share one word and whose ROM takes a 26 MHz crystal for 40 MHz. Its strategy is the
// family's with code of its own (vyn71m1.cpp).
#include <array>

#include "quarvel/targets/vyn71m5.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 2> VYN71M1_MAGIC{0x6F51306F, 0x7C41A06F};

inline constexpr std::array<FlashParam, 4> FLASH_FREQUENCY_F2{{
    {"60m", 0xF},
    {"30m", 0x0},
    {"20m", 0x1},
    {"15m", 0x2},
}};

inline constexpr std::array<MemRegion, 8> VYN71M1_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x3C000000, 0x3C400000, "DROM"},
    {0x3FCA0000, 0x3FCE0000, "DRAM"},
    {0x3FC88000, 0x3FD00000, "BYTE_ACCESSIBLE"},
    {0x3FF00000, 0x3FF50000, "DROM_MASK"},
    {0x40000000, 0x40090000, "IROM_MASK"},
    {0x42000000, 0x42400000, "IROM"},
    {0x4037C000, 0x403C0000, "IRAM"},
}};

inline constexpr std::array<std::uint32_t, 3> VYN71M1_MMU_PAGE_SIZES{16384, 32768, 65536};

inline constexpr std::array<ChipDef::PinRange, 1> VYN71M1_SPI_PINS{{{0, 20}}};

inline constexpr std::array<ModelName, 2> VYN71M1_MODELS{{{0, "VYN71-M1"}, {1, "VYN71-M1"}}};

// Identity in eFuse block 2 word 1; no embedded flash fields.
inline constexpr EfuseIdentity VYN71M1_IDENTITY{
    .PKG_VERSION = {2, 1, 22, 24},
    .MAJOR_VERSION = {2, 1, 20, 21},
    .MINOR_VERSION = {2, 1, 16, 19},
    .MODELS = VYN71M1_MODELS,
    .UNKNOWN_MODEL = "unknown VYN71-M1",
    .FEATURES = VYN71M5_FEATURES,
};

inline constexpr ChipDef VYN71M1_DEF = [] {
  ChipDef d = derive_row(VYN71M5_DEF);
  d.CHIP_NAME = "VYN71-M1";
  d.NORMALIZED_NAME = "vyn71m1";
  d.IMAGE_CHIP_ID = 12;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71M1_MAGIC;
  d.UF2_FAMILY_ID = 0x2B88D29C;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F2;
  d.IROM_MAP_START = 0x42000000;
  d.IROM_MAP_END = 0x42400000;
  d.DROM_MAP_START = 0x3C000000;
  d.DROM_MAP_END = 0x3C400000;
  d.MEMORY_MAP = VYN71M1_MEMORY_MAP;
  d.EFUSE_BLOCK2_ADDR = 0x60008840;
  d.MAC_EFUSE_REG = 0x60008840;
  // all security flags in the word at EFUSE_BASE + 0x30
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = 0x60008830;
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 0x00000040;
  d.EFUSE_SPI_BOOT_CRYPT_CNT_REG = 0x60008830;
  d.EFUSE_SPI_BOOT_CRYPT_CNT_MASK = 0x001C0000;
  d.EFUSE_SECURE_BOOT_EN_REG = 0x60008830;
  d.EFUSE_SECURE_BOOT_EN_MASK = 0x00200000;
  d.EFUSE_XTS_KEY_LENGTH_256_REG = 0x60008830;
  d.EFUSE_XTS_KEY_LENGTH_256 = 0x400;
  d.EFUSE_RD_DIS_REG = 0x60008830;
  d.EFUSE_RD_DIS = 0x3;
  d.EFUSE_BLOCK_KEY0_REG = 0x60008860;
  d.IDENTITY = VYN71M1_IDENTITY;
  d.DISABLE_WATCHDOGS_AT_CONNECT = false;
  d.XTAL_MHZ = 0;  // 26 or 40 MHz
  d.ROM_BAUD_CORRECTION = {.crystal_mhz = 26, .assumed_mhz = 40};
  d.SPI_PIN_RULE = {.allowed = VYN71M1_SPI_PINS, .message = "SPI Pin numbers must be in the range 0-20."};
  d.quirks.LOW_BAUD_CONNECT_NOTE = true;
  d.MMU_PAGE_SIZES = VYN71M1_MMU_PAGE_SIZES;
  d.MMU_PAGE_SIZE_CHIP = "VYN71-M1";
  d.MMU_PAGE_SIZE_CHOICES = "64KB, 32KB, 16KB";
  return d;
}();

const ChipOps& vyn71m1_ops();

}  // namespace quarvel
