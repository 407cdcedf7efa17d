#pragma once
// VYN71: root of the VYN71 family. Reads eFuse words directly at EFUSE_RD_REG_BASE + 4n.
// Its row, the tables and controller layouts the later chips' rows start from, and its
// strategy.
#include <array>

#include "quarvel/loader/chip.hpp"
#include "quarvel/targets/vyn5170.hpp"  // FLASH_FREQUENCY_F1

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71_MAGIC{0x00F01D83};

// Flash size table of every VYN71-family chip.
inline constexpr std::array<FlashParam, 8> VYN71_FLASH_SIZES{{
    {"1MB", 0x00},
    {"2MB", 0x10},
    {"4MB", 0x20},
    {"8MB", 0x30},
    {"16MB", 0x40},
    {"32MB", 0x50},
    {"64MB", 0x60},
    {"128MB", 0x70},
}};

inline constexpr std::array<MemRegion, 15> VYN71_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x3F400000, 0x3F800000, "DROM"},
    {0x3F800000, 0x3FC00000, "EXTRAM_DATA"},
    {0x3FF80000, 0x3FF82000, "RTC_DRAM"},
    {0x3FF90000, 0x40000000, "BYTE_ACCESSIBLE"},
    {0x3FFAE000, 0x40000000, "DRAM"},
    {0x3FFE0000, 0x3FFFFFFC, "DIRAM_DRAM"},
    {0x40000000, 0x40070000, "IROM"},
    {0x40070000, 0x40078000, "CACHE_PRO"},
    {0x40078000, 0x40080000, "CACHE_APP"},
    {0x40080000, 0x400A0000, "IRAM"},
    {0x400A0000, 0x400BFFFC, "DIRAM_IRAM"},
    {0x400C0000, 0x400C2000, "RTC_IRAM"},
    {0x400D0000, 0x40400000, "IROM"},
    {0x50000000, 0x50002000, "RTC_DATA"},
}};

inline constexpr std::array<std::string_view, 3> VYN71_OVERRIDE_VDDSDIO_CHOICES{"1.8V", "1.9V", "OFF"};

inline constexpr std::array<ChipDef::PinRange, 2> VYN71_SPI_PINS{{{0, 29}, {32, 33}}};

// Register offsets of an SPI flash controller, from its base.
struct SpiLayout {
  std::uint32_t usr, usr1, usr2, mosi_dlen, miso_dlen, w0;
};
inline constexpr SpiLayout VYN71_SPI{0x1C, 0x20, 0x24, 0x28, 0x2C, 0x80};
// The layout of every later chip of the family.
inline constexpr SpiLayout VYN71_LATER_SPI{0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};

// The SPI flash controller at `base`, laid out as `layout`.
constexpr void set_spi_controller(ChipDef& d, std::uint32_t base, const SpiLayout& layout) {
  d.SPI_REG_BASE = base;
  d.SPI_USR_OFFS = layout.usr;
  d.SPI_USR1_OFFS = layout.usr1;
  d.SPI_USR2_OFFS = layout.usr2;
  d.SPI_MOSI_DLEN_OFFS = layout.mosi_dlen;
  d.SPI_MISO_DLEN_OFFS = layout.miso_dlen;
  d.SPI_W0_OFFS = layout.w0;
}

inline constexpr ChipDef VYN71_DEF = [] {
  ChipDef d;
  d.CHIP_NAME = "VYN71";
  d.NORMALIZED_NAME = "vyn71";
  d.HAS_STUB = true;
  d.REPORTS_CHIP_ID = false;
  d.quirks.SLOW_BOOT_ON_FPGA = true;
  d.quirks.SPI_PADS_IN_EFUSE = true;
  d.quirks.ROM_LACKS_SECURITY_INFO = true;
  d.quirks.ROM_MISREADS_SEGMENT_END_AT_PAGE_START = true;
  d.quirks.CRYPT_COUNT_LABEL = "Flash Crypt Count (FLASH_CRYPT_CNT)";
  d.quirks.IMAGE_SECURE_PAD_V1 = true;
  d.STATUS_BYTES_LENGTH = 4;
  d.IMAGE_CHIP_ID = 0;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71_MAGIC;
  d.BOOTLOADER_FLASH_OFFSET = 0x1000;
  d.UF2_FAMILY_ID = 0x1C5F21B0;
  d.SUPPORTS_ENCRYPTED_FLASH = false;
  d.FLASH_ENCRYPTED_WRITE_ALIGN = 32;
  d.IS_VYN71_FAMILY = true;
  d.FLASH_SIZES = VYN71_FLASH_SIZES;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F1;
  d.IROM_MAP_START = 0x400D0000;
  d.IROM_MAP_END = 0x40400000;
  d.DROM_MAP_START = 0x3F400000;
  d.DROM_MAP_END = 0x3F800000;
  d.MEMORY_MAP = VYN71_MEMORY_MAP;
  set_spi_controller(d, 0x3FF42000, VYN71_SPI);
  d.UART_CLKDIV_REG = 0x3FF40014;
  d.XTAL_CLK_DIVIDER = 1;
  d.UART_DATE_REG_ADDR = 0x60000078;
  d.EFUSE_RD_REG_BASE = 0x3FF5A000;
  // security flags, in eFuse words 0 and 6
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = 0x3FF5A018;
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 0x80;
  d.EFUSE_SPI_BOOT_CRYPT_CNT_REG = 0x3FF5A000;
  d.EFUSE_SPI_BOOT_CRYPT_CNT_MASK = 0x07F00000;
  d.EFUSE_RD_ABS_DONE_REG = 0x3FF5A018;
  d.EFUSE_RD_ABS_DONE_0_MASK = 0x10;
  d.EFUSE_RD_ABS_DONE_1_MASK = 0x20;
  d.EFUSE_SECURE_BOOT_EN_REG = 0x3FF5A018;
  d.EFUSE_SECURE_BOOT_EN_MASK = 0x10 | 0x20;
  // revision bit 2 and crystal calibration
  d.DR_REG_SYSCON_BASE = 0x3FF66000;
  d.APB_CTL_DATE_ADDR = 0x3FF66000 + 0x7C;
  d.APB_CTL_DATE_S = 31;
  d.APB_CTL_DATE_V = 0x1;
  d.RTCCALICFG1 = 0x3FF5F06C;
  d.TIMERS_RTC_CALI_VALUE = 0x01FFFFFF;
  d.TIMERS_RTC_CALI_VALUE_S = 7;
  d.EFUSE_BLK0_RDATA5_REG_OFFS = 0x3FF5A014;
  d.EFUSE_BLK0_RDATA3_REG_OFFS = 0x3FF5A00C;
  // VDD_SDIO regulator
  d.RTC_CNTL_SDIO_CONF_REG = 0x3FF48074;
  d.RTC_CNTL_XPD_SDIO_REG = 0x80000000;
  d.RTC_CNTL_DREFH_SDIO_M = 0x60000000;
  d.RTC_CNTL_DREFM_SDIO_M = 0x18000000;
  d.RTC_CNTL_DREFL_SDIO_M = 0x06000000;
  d.RTC_CNTL_SDIO_FORCE = 0x00400000;
  d.RTC_CNTL_SDIO_PD_EN = 0x00200000;
  d.OVERRIDE_VDDSDIO_CHOICES = VYN71_OVERRIDE_VDDSDIO_CHOICES;
  d.SPI_PIN_RULE = {.allowed = VYN71_SPI_PINS, .message = "SPI Pin numbers must be in the range 0-29, 32, or 33."};
  return d;
}();

// Security-flag and key-purpose registers of the chips with an eFuse controller at `base`.
constexpr void set_efuse_controller(ChipDef& d, std::uint32_t base) {
  d.EFUSE_BASE = base;
  d.EFUSE_RD_REG_BASE = base + 0x30;
  d.EFUSE_BLOCK1_ADDR = base + 0x44;
  d.MAC_EFUSE_REG = base + 0x44;
  d.EFUSE_BLOCK2_ADDR.reset();
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = base + 0x30;
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 0x00100000;
  d.EFUSE_SPI_BOOT_CRYPT_CNT_REG = base + 0x34;
  d.EFUSE_SPI_BOOT_CRYPT_CNT_MASK = 0x001C0000;
  d.EFUSE_SECURE_BOOT_EN_REG = base + 0x38;
  d.EFUSE_SECURE_BOOT_EN_MASK = 0x00100000;
  d.EFUSE_PURPOSE_KEY_REG = {base + 0x34, base + 0x34, base + 0x38, base + 0x38, base + 0x38, base + 0x38};
  d.EFUSE_PURPOSE_KEY_SHIFT = {24, 28, 0, 4, 8, 12};
  // VYN71's own word-addressed flags do not exist on these controllers
  d.EFUSE_RD_ABS_DONE_REG = 0;
  d.EFUSE_RD_ABS_DONE_0_MASK = 0;
  d.EFUSE_RD_ABS_DONE_1_MASK = 0;
}

// VYN71's own strategy: identity and security from its raw eFuse words, the VDD_SDIO
// regulator and a ROM whose baud divider follows its calibrated crystal.
const ChipOps& vyn71_ops();

}  // namespace quarvel
