#pragma once
// Per-chip constants. Every chip has one constexpr ChipDef for its ROM loader and one for
// its stub loader; loader objects read them through VYNLoader::def(). Field names are the
// chip constant names so that code reads the same as the chip documentation.
//
// A chip derived from another starts from a copy of its base's ChipDef and replaces what
// differs. Addresses derived from a base address are spelled out per chip, so a derived
// chip that only moves a base address does not move them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarvel {

// One entry of a flash size or frequency table: command-line name and header nibble value.
struct FlashParam {
  std::string_view name;
  std::uint8_t value;
};

// One row of a memory map: [start, end) and the region name shown in image reports.
struct MemRegion {
  std::uint32_t start;
  std::uint32_t end;
  std::string_view name;
};

using OptU32 = std::optional<std::uint32_t>;

struct ChipDef {
  // ---- names ----
  std::string_view CHIP_NAME = "Ondrel device";  // display name, e.g. "VYN71-T6(beta2)"
  std::string_view NORMALIZED_NAME;              // catalogue key, e.g. "vyn71t6beta2"
  // Name that selects the stub flasher file when it is not CHIP_NAME (empty: CHIP_NAME).
  // The stub is uploaded by the ROM loader, so its own CHIP_NAME serves every catalogue
  // chip; VYN71-M7(beta) uploads its own stub although it then runs the VYN71-M5 stub
  // loader class.
  std::string_view ROM_CHIP_NAME;

  // ---- link ----
  bool IS_STUB = false;
  std::uint32_t STATUS_BYTES_LENGTH = 2;
  std::uint32_t FLASH_WRITE_SIZE = 0x400;
  std::uint32_t VYN_RAM_BLOCK = 0x1800;
  std::uint32_t FLASH_SECTOR_SIZE = 0x1000;
  std::uint32_t CHIP_DETECT_MAGIC_REG_ADDR = 0x40001000;

  // ---- identity, detection, image ----
  OptU32 IMAGE_CHIP_ID;
  std::span<const std::uint32_t> CHIP_DETECT_MAGIC_VALUE;
  std::uint32_t BOOTLOADER_FLASH_OFFSET = 0;
  std::uint32_t UF2_FAMILY_ID = 0;
  bool SUPPORTS_ENCRYPTED_FLASH = false;
  OptU32 FLASH_ENCRYPTED_WRITE_ALIGN;
  bool IS_VYN71_FAMILY = false;  // every catalogue chip but VYN5170

  // ---- flash parameter tables (in table order) ----
  std::span<const FlashParam> FLASH_SIZES;
  std::span<const FlashParam> FLASH_FREQUENCY;

  // ---- flash-mapped windows ----
  std::uint32_t IROM_MAP_START = 0x40200000;
  std::uint32_t IROM_MAP_END = 0x40300000;
  OptU32 DROM_MAP_START;  // absent: no data window
  OptU32 DROM_MAP_END;

  std::span<const MemRegion> MEMORY_MAP;

  // ---- SPI flash controller ----
  std::uint32_t SPI_REG_BASE = 0;
  std::uint32_t SPI_USR_OFFS = 0;
  std::uint32_t SPI_USR1_OFFS = 0;
  std::uint32_t SPI_USR2_OFFS = 0;
  OptU32 SPI_MOSI_DLEN_OFFS;  // absent: data lengths go into USR1
  OptU32 SPI_MISO_DLEN_OFFS;
  std::uint32_t SPI_W0_OFFS = 0;

  // ---- UART ----
  std::uint32_t UART_CLKDIV_REG = 0;
  std::uint32_t UART_CLKDIV_MASK = 0xFFFFF;
  std::uint32_t XTAL_CLK_DIVIDER = 1;
  std::uint32_t UART_DATE_REG_ADDR = 0x60000078;

  // ---- console / USB ----
  OptU32 UARTDEV_BUF_NO;
  OptU32 UARTDEV_BUF_NO_USB_OTG;
  OptU32 UARTDEV_BUF_NO_USB_JTAG_SERIAL;
  OptU32 USB_RAM_BLOCK;

  // ---- eFuse blocks ----
  OptU32 EFUSE_BASE;
  OptU32 EFUSE_RD_REG_BASE;
  OptU32 EFUSE_BLOCK1_ADDR;
  OptU32 EFUSE_BLOCK2_ADDR;
  OptU32 MAC_EFUSE_REG;
  OptU32 EFUSE_RD_REPEAT_DATA3_REG;  // flash type bit (VYN71-T4, VYN71-T6)
  std::uint32_t EFUSE_RD_REPEAT_DATA3_REG_FLASH_TYPE_MASK = 0x200;

  // ---- security flags ----
  std::uint32_t EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = 0;
  std::uint32_t EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 0;
  std::uint32_t EFUSE_SPI_BOOT_CRYPT_CNT_REG = 0;
  std::uint32_t EFUSE_SPI_BOOT_CRYPT_CNT_MASK = 0;
  std::uint32_t EFUSE_SECURE_BOOT_EN_REG = 0;
  std::uint32_t EFUSE_SECURE_BOOT_EN_MASK = 0;
  // Key purpose fields of key blocks 0..5 (EFUSE_PURPOSE_KEY0_REG / _SHIFT first).
  std::array<std::uint32_t, 6> EFUSE_PURPOSE_KEY_REG{};
  std::array<std::uint32_t, 6> EFUSE_PURPOSE_KEY_SHIFT{};
  // VYN71: secure boot flags in word 6
  std::uint32_t EFUSE_RD_ABS_DONE_REG = 0;
  std::uint32_t EFUSE_RD_ABS_DONE_0_MASK = 0;
  std::uint32_t EFUSE_RD_ABS_DONE_1_MASK = 0;
  // VYN71-M1: key length, read-disable field and key words
  std::uint32_t EFUSE_XTS_KEY_LENGTH_256_REG = 0;
  std::uint32_t EFUSE_XTS_KEY_LENGTH_256 = 0;
  std::uint32_t EFUSE_RD_DIS_REG = 0;
  std::uint32_t EFUSE_RD_DIS = 0;
  std::uint32_t EFUSE_BLOCK_KEY0_REG = 0;

  // ---- VYN71 revision and calibration registers ----
  std::uint32_t DR_REG_SYSCON_BASE = 0;
  std::uint32_t APB_CTL_DATE_ADDR = 0;
  std::uint32_t APB_CTL_DATE_S = 0;
  std::uint32_t APB_CTL_DATE_V = 0;
  std::uint32_t RTCCALICFG1 = 0;
  std::uint32_t TIMERS_RTC_CALI_VALUE = 0;
  std::uint32_t TIMERS_RTC_CALI_VALUE_S = 0;
  std::uint32_t EFUSE_BLK0_RDATA5_REG_OFFS = 0;
  std::uint32_t EFUSE_BLK0_RDATA3_REG_OFFS = 0;

  // ---- VYN71 VDD_SDIO regulator ----
  std::uint32_t RTC_CNTL_SDIO_CONF_REG = 0;
  std::uint32_t RTC_CNTL_XPD_SDIO_REG = 0;
  std::uint32_t RTC_CNTL_DREFH_SDIO_M = 0;
  std::uint32_t RTC_CNTL_DREFM_SDIO_M = 0;
  std::uint32_t RTC_CNTL_DREFL_SDIO_M = 0;
  std::uint32_t RTC_CNTL_SDIO_FORCE = 0;
  std::uint32_t RTC_CNTL_SDIO_PD_EN = 0;
  std::span<const std::string_view> OVERRIDE_VDDSDIO_CHOICES;

  // ---- watchdogs (chips with a USB-JTAG-serial console) ----
  std::uint32_t RTCCNTL_BASE_REG = 0;
  std::uint32_t DR_REG_LP_WDT_BASE = 0;
  std::uint32_t RTC_CNTL_WDTCONFIG0_REG = 0;
  std::uint32_t RTC_CNTL_WDTWPROTECT_REG = 0;
  std::uint32_t RTC_CNTL_SWD_CONF_REG = 0;
  std::uint32_t RTC_CNTL_SWD_WPROTECT_REG = 0;
  std::uint32_t RTC_CNTL_SWD_AUTO_FEED_EN = 0;
  std::uint32_t RTC_CNTL_WDT_WKEY = 0;
  std::uint32_t RTC_CNTL_SWD_WKEY = 0;

  // ---- strapping (VYN71-T4, VYN71-T6) ----
  std::uint32_t GPIO_STRAP_REG = 0;
  std::uint32_t GPIO_STRAP_SPI_BOOT_MASK = 0;
  std::uint32_t RTC_CNTL_OPTION1_REG = 0;
  std::uint32_t RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK = 0;

  // ---- VYN5170 OTP words ----
  std::uint32_t VYN_OTP_MAC0 = 0;
  std::uint32_t VYN_OTP_MAC1 = 0;
  std::uint32_t VYN_OTP_MAC2 = 0;
  std::uint32_t VYN_OTP_MAC3 = 0;
};

// Write-protect unlock values of the RTC and super watchdogs (fixed by the chips).
inline constexpr std::uint32_t WDT_UNLOCK_VALUE_A = 0x6B1D4E27;
inline constexpr std::uint32_t WDT_UNLOCK_VALUE_B = 0x2E7C9A53;

// Constants of the generic loader used before the chip is known.
inline constexpr ChipDef VYNLOADER_DEF{};

}  // namespace quarvel

namespace quarvel {

// Constants of a stub loader class, given those of its ROM loader class.
constexpr ChipDef make_stub_def(ChipDef d) {
  d.IS_STUB = true;
  d.FLASH_WRITE_SIZE = 0x4000;
  d.STATUS_BYTES_LENGTH = 2;
  return d;
}

}  // namespace quarvel
