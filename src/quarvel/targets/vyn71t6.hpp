/*
 * Builds the chip's compile-time row from what derive_row makes of VYN71_DEF, adding its
 * addresses, two USB console numbers, watchdog registers and eFuse identity. The small tables
 * before the row turn eFuse codes into the names shown to the user. VYN71T6ROM reads the console
 * numbers and the USB block size through def() when it connects. VYN71-T6(beta2) derives its row
 * from this one, so check that chip too when changing a value here.
 */
#pragma once
// VYN71-T6: USB-OTG and USB-JTAG-serial consoles; first-silicon revision rule. Its
// strategy is the family's with code of its own (vyn71t6.cpp).
#include <array>

#include "quarvel/targets/vyn71.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71T6_MAGIC{0x00000009};

// Regions overlap: RTC_DRAM and RTC_IRAM are one window under two names, and MEM_INTERNAL spans
// DRAM and IRAM, so an address can match more than one row.
inline constexpr std::array<MemRegion, 12> VYN71T6_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x3C000000, 0x3D000000, "DROM"},
    {0x3D000000, 0x3E000000, "EXTRAM_DATA"},
    {0x600FE000, 0x60100000, "RTC_DRAM"},
    {0x3FC88000, 0x3FD00000, "BYTE_ACCESSIBLE"},
    {0x3FC88000, 0x403E2000, "MEM_INTERNAL"},
    {0x3FC88000, 0x3FD00000, "DRAM"},
    {0x40000000, 0x4001A100, "IROM_MASK"},
    {0x40370000, 0x403E0000, "IRAM"},
    {0x600FE000, 0x60100000, "RTC_IRAM"},
    {0x42000000, 0x42800000, "IROM"},
    {0x50000000, 0x50002000, "RTC_DATA"},
}};

// Both ends are included, so pins 22 to 25 are refused. The HD pin has a lower limit of its own,
// set in SPI_PIN_RULE.
inline constexpr std::array<ChipDef::PinRange, 2> VYN71T6_SPI_PINS{{{0, 21}, {26, 48}}};

inline constexpr std::array<ModelName, 2> VYN71T6_MODELS{{{0, "VYN71-T6 (QFN56)"}, {1, "VYN71-T6-TAVO-1 (LGA56)"}}};
inline constexpr std::array<std::string_view, 2> VYN71T6_FEATURES{"WiFi", "BLE"};
// Codes do not grow with size: 1 is 8MB and 2 is 4MB. The size field is three bits wide, so 0 and
// 3 to 7 can be read but have no row here.
inline constexpr std::array<ModelName, 2> VYN71T6_EMBEDDED_FLASH_SIZES{
    {{1, "Embedded Flash 8MB"}, {2, "Embedded Flash 4MB"}}};
// The vendor field is three bits wide, so 0, 6 and 7 can also be read and have no name here.
inline constexpr std::array<ModelName, 5> VYN71T6_FLASH_VENDORS{{
    {1, "XMC"},
    {2, "GD"},
    {3, "FM"},
    {4, "TT"},
    {5, "BY"},
}};
// Code 1 means 8MB here but 2MB in VYN71-T4's features, so the two chips' size codes cannot share
// a table.
inline constexpr std::array<ModelName, 2> VYN71T6_EMBEDDED_PSRAM_SIZES{
    {{1, "Embedded PSRAM 8MB"}, {2, "Embedded PSRAM 2MB"}}};
inline constexpr std::array<ModelName, 2> VYN71T6_PSRAM_VENDORS{{{1, "AP_3v3"}, {2, "AP_1v8"}}};

// Identity in eFuse blocks 1 and 2 (VYN71-M5's layout) with embedded flash and PSRAM; the
// first-silicon revision rule is the chip's own code.
inline constexpr EfuseIdentity VYN71T6_IDENTITY{
    .PKG_VERSION = {1, 3, 21, 23},
    .MAJOR_VERSION = {1, 5, 24, 25},
    .MINOR_VERSION = {1, 3, 18, 20},
    .MINOR_VERSION_HI = {1, 5, 23, 23},
    .MODELS = VYN71T6_MODELS,
    .UNKNOWN_MODEL = "unknown VYN71-T6",
    .FEATURES = VYN71T6_FEATURES,
    .EMBEDDED_FLASH = {.size = {1, 3, 27, 29},
                       .sizes = VYN71T6_EMBEDDED_FLASH_SIZES,
                       .unknown_size = "Unknown Embedded Flash",
                       .vendor = {1, 4, 0, 2},
                       .vendors = VYN71T6_FLASH_VENDORS},
    .EMBEDDED_PSRAM = {.size = {1, 4, 3, 4},
                       .sizes = VYN71T6_EMBEDDED_PSRAM_SIZES,
                       .unknown_size = "Unknown Embedded PSRAM",
                       .vendor = {1, 4, 7, 8},
                       .vendors = VYN71T6_PSRAM_VENDORS},
};

inline constexpr ChipDef VYN71T6_DEF = [] {
  ChipDef d = derive_row(VYN71_DEF);
  d.CHIP_NAME = "VYN71-T6";
  d.NORMALIZED_NAME = "vyn71t6";
  d.REPORTS_CHIP_ID = true;
  d.IMAGE_CHIP_ID = 9;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71T6_MAGIC;
  d.BOOTLOADER_FLASH_OFFSET = 0x0;
  d.UF2_FAMILY_ID = 0xC47E5767;
  d.SUPPORTS_ENCRYPTED_FLASH = true;
  d.FLASH_ENCRYPTED_WRITE_ALIGN = 16;
  d.IROM_MAP_START = 0x42000000;
  d.IROM_MAP_END = 0x44000000;
  d.DROM_MAP_START = 0x3C000000;
  d.DROM_MAP_END = 0x3E000000;
  d.MEMORY_MAP = VYN71T6_MEMORY_MAP;
  set_spi_controller(d, 0x60002000, VYN71_LATER_SPI);
  d.UART_CLKDIV_REG = 0x60000014;
  d.UART_DATE_REG_ADDR = 0x60000080;
  d.UARTDEV_BUF_NO = 0x3FCEF14C;
  // get_uart_no is compared with this number and the next to tell the consoles apart. They must
  // differ, and both must be set, because the comparisons dereference them without a test.
  d.UARTDEV_BUF_NO_USB_OTG = 3;
  d.UARTDEV_BUF_NO_USB_JTAG_SERIAL = 4;
  d.USB_RAM_BLOCK = 0x800;
  d.STUB_USB_OTG_BLOCK = 0x800;
  set_efuse_controller(d, 0x60007000);
  // This address and the next are offsets 0x5C and 0x3C from the controller base just set and have
  // to move with it.
  d.EFUSE_BLOCK2_ADDR = 0x6000705C;
  d.EFUSE_RD_REPEAT_DATA3_REG = 0x6000703C;
  d.RTCCNTL_BASE_REG = 0x60008000;
  // The watchdog registers are offsets 0x98, 0xB0, 0xB4 and 0xB8 from RTCCNTL_BASE_REG, written
  // out in full, so changing the base alone does not move them.
  d.RTC_CNTL_WDTCONFIG0_REG = 0x60008098;
  d.RTC_CNTL_WDTWPROTECT_REG = 0x600080B0;
  d.RTC_CNTL_SWD_CONF_REG = 0x600080B4;
  d.RTC_CNTL_SWD_WPROTECT_REG = 0x600080B8;
  // Bit 31, a mask and not an address like the fields above it.
  d.RTC_CNTL_SWD_AUTO_FEED_EN = 0x80000000;
  d.RTC_CNTL_WDT_WKEY = WDT_UNLOCK_VALUE_A;
  d.RTC_CNTL_SWD_WKEY = WDT_UNLOCK_VALUE_B;
  d.DISABLE_WATCHDOGS_AT_CONNECT = true;
  d.IDENTITY = VYN71T6_IDENTITY;
  d.GPIO_STRAP_REG = 0x60004038;
  d.GPIO_STRAP_SPI_BOOT_MASK = 0x8;
  d.RTC_CNTL_OPTION1_REG = 0x6000812C;
  d.RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK = 0x1;
  d.XTAL_MHZ = 40;
  d.XTS_AES256_KEY_PAIRS = true;
  d.VDDSDIO_REFUSED_AS = "VYN71-T6";
  // Pins 47 and 48 pass the range check, but an HD pin there is still refused because its limit is
  // 46. Pins 19 and 20 are allowed and only bring the warning.
  d.SPI_PIN_RULE = {.allowed = VYN71T6_SPI_PINS,
                    .message = "SPI Pin numbers must be in the range 0-21, or 26-48.",
                    .max_hd = 46,
                    .hd_message = "SPI HD Pin number must be <= 46.",
                    .usb_pins = {19, 20},
                    .usb_pins_warning =
                        "WARNING: GPIO pins 19 and 20 are used by USB-Serial/JTAG and USB-OTG, "
                        "consider using other pins for SPI flash connection."};
  d.quirks.STUB_HANDLES_OVER_16MB = true;
  return d;
}();

// Also the strategy of VYN71-T6(beta2), whose row differs only in identity.
const ChipOps& vyn71t6_ops();

}  // namespace quarvel
