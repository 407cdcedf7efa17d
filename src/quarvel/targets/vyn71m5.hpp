/*
 * Builds, at compile time, the data row that describes the VYN71-M5 to the shared strategy. The
 * name and range tables feed the identity and the row, and the row starts from VYN71's and
 * overwrites the fields that differ. The VYN71-M1 and VYN71-M7 rows start from this one in turn,
 * so a field changed here can reach them too unless they set it again.
 */
#pragma once
// VYN71-M5: base row of the small chips with a USB-JTAG-serial console. It runs the
// family strategy (targets/vyn71_family.hpp).
#include <array>

#include "quarvel/targets/vyn71.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 4> VYN71M5_MAGIC{0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F};

// Regions overlap: 0x3FC90000 lies in both DRAM and BYTE_ACCESSIBLE, and the two RTC entries cover
// the same range. An address therefore does not always pick out a single name.
inline constexpr std::array<MemRegion, 11> VYN71M5_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x3C000000, 0x3C800000, "DROM"},
    {0x3FC80000, 0x3FCE0000, "DRAM"},
    {0x3FC88000, 0x3FD00000, "BYTE_ACCESSIBLE"},
    {0x3FF00000, 0x3FF20000, "DROM_MASK"},
    {0x40000000, 0x40060000, "IROM_MASK"},
    {0x42000000, 0x42800000, "IROM"},
    {0x4037C000, 0x403E0000, "IRAM"},
    {0x50000000, 0x50002000, "RTC_IRAM"},
    {0x50000000, 0x50002000, "RTC_DRAM"},
    {0x600FE000, 0x60100000, "MEM_INTERNAL2"},
}};

inline constexpr std::array<ChipDef::PinRange, 1> VYN71M5_SPI_PINS{{{0, 21}}};

// Keyed by the three-bit package version, so 4 to 7 can be read from a chip but have no name here;
// UNKNOWN_MODEL covers those.
inline constexpr std::array<ModelName, 4> VYN71M5_MODELS{{
    {0, "VYN71-M5 (QFN32)"},
    {1, "VYN6352 (QFN28)"},
    {2, "VYN71-M5 KQ (QFN32)"},
    {3, "VYN6354 (QFN24)"},
}};
inline constexpr std::array<std::string_view, 2> VYN71M5_FEATURES{"WiFi", "BLE"};
// The codes do not follow the size: 1 is 4MB, 3 is 1MB and 4 is 8MB. A size has to be looked up,
// not calculated.
inline constexpr std::array<ModelName, 4> VYN71M5_EMBEDDED_FLASH_SIZES{{
    {1, "Embedded Flash 4MB"},
    {2, "Embedded Flash 2MB"},
    {3, "Embedded Flash 1MB"},
    {4, "Embedded Flash 8MB"},
}};
inline constexpr std::array<ModelName, 5> VYN71M5_FLASH_VENDORS{{
    {1, "XMC"},
    {2, "GD"},
    {3, "FM"},
    {4, "TT"},
    {5, "ZBIT"},
}};

// Identity in eFuse block 1, the minor version split over words 3 and 5.
inline constexpr EfuseIdentity VYN71M5_IDENTITY{
    .PKG_VERSION = {1, 3, 21, 23},
    .MAJOR_VERSION = {1, 5, 24, 25},
    .MINOR_VERSION = {1, 3, 18, 20},
    .MINOR_VERSION_HI = {1, 5, 23, 23},
    .MODELS = VYN71M5_MODELS,
    .UNKNOWN_MODEL = "unknown VYN71-M5",
    .FEATURES = VYN71M5_FEATURES,
    .EMBEDDED_FLASH = {.size = {1, 3, 27, 29},
                       .sizes = VYN71M5_EMBEDDED_FLASH_SIZES,
                       .unknown_size = "Unknown Embedded Flash",
                       .vendor = {1, 4, 0, 2},
                       .vendors = VYN71M5_FLASH_VENDORS},
};

inline constexpr ChipDef VYN71M5_DEF = [] {
  // Assignments run in order and the last one wins, so a field that a helper call below also sets
  // must be assigned after that call.
  ChipDef d = derive_row(VYN71_DEF);
  d.CHIP_NAME = "VYN71-M5";
  d.NORMALIZED_NAME = "vyn71m5";
  d.REPORTS_CHIP_ID = true;
  d.IMAGE_CHIP_ID = 5;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71M5_MAGIC;
  d.BOOTLOADER_FLASH_OFFSET = 0x0;
  d.UF2_FAMILY_ID = 0xD42BA06C;
  d.SUPPORTS_ENCRYPTED_FLASH = true;
  d.FLASH_ENCRYPTED_WRITE_ALIGN = 16;
  d.IROM_MAP_START = 0x42000000;
  d.IROM_MAP_END = 0x42800000;
  d.DROM_MAP_START = 0x3C000000;
  d.DROM_MAP_END = 0x3C800000;
  d.MEMORY_MAP = VYN71M5_MEMORY_MAP;
  set_spi_controller(d, 0x60002000, VYN71_LATER_SPI);
  d.UART_CLKDIV_REG = 0x60000014;
  d.UART_DATE_REG_ADDR = 0x6000007C;
  d.UARTDEV_BUF_NO = 0x3FCDF07C;
  // The value the ROM keeps at UARTDEV_BUF_NO when its console is USB-JTAG-serial; the watchdog
  // code acts only on a match.
  d.UARTDEV_BUF_NO_USB_JTAG_SERIAL = 3;
  set_efuse_controller(d, 0x60008800);
  // The watchdog addresses below are absolute, at offsets 0x90, 0xA8, 0xAC and 0xB0 from this
  // base. Changing the base alone does not move them.
  d.RTCCNTL_BASE_REG = 0x60008000;
  d.RTC_CNTL_WDTCONFIG0_REG = 0x60008090;
  d.RTC_CNTL_WDTWPROTECT_REG = 0x600080A8;
  d.RTC_CNTL_SWD_CONF_REG = 0x600080AC;
  d.RTC_CNTL_SWD_WPROTECT_REG = 0x600080B0;
  d.RTC_CNTL_SWD_AUTO_FEED_EN = 0x80000000;
  // The two write-protect registers take different keys on this chip.
  d.RTC_CNTL_WDT_WKEY = WDT_UNLOCK_VALUE_A;
  d.RTC_CNTL_SWD_WKEY = WDT_UNLOCK_VALUE_B;
  d.DISABLE_WATCHDOGS_AT_CONNECT = true;
  d.IDENTITY = VYN71M5_IDENTITY;
  d.XTAL_MHZ = 40;
  d.VDDSDIO_REFUSED_AS = "VYN71-M5";
  // Pins 18 and 19 are inside the allowed range: using them brings a warning, not a refusal.
  d.SPI_PIN_RULE = {.allowed = VYN71M5_SPI_PINS,
                    .message = "SPI Pin numbers must be in the range 0-21.",
                    .usb_pins = {18, 19},
                    .usb_pins_warning =
                        "WARNING: GPIO pins 18 and 19 are used by USB-Serial/JTAG, consider using "
                        "other pins for SPI flash connection."};
  d.quirks.LEGACY_MIN_REV_IS_MINOR = true;
  return d;
}();

}  // namespace quarvel
