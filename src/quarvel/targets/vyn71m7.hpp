/*
 * Describes the VYN71-M7 as a compile-time row derived from the VYN71-M5's. The tables supply
 * names, memory ranges and limits, and the row then replaces the addresses, keys and texts in
 * which the two chips differ. Register addresses are stored in full, so a block that moved needs
 * each of its addresses set again.
 */
#pragma once
// VYN71-M7: a VYN71-M5 derivative with a low-power watchdog block and an extended MAC.
// It runs the family strategy.
#include <array>

#include "quarvel/targets/vyn71m5.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71M7_MAGIC{0x2CE0806F};

// "80m" and "40m" share 0x0: a header cannot tell them apart.
inline constexpr std::array<FlashParam, 3> FLASH_FREQUENCY_F3{{
    {"80m", 0x0},
    {"40m", 0x0},
    {"20m", 0x2},
}};

// DRAM, BYTE_ACCESSIBLE and IRAM are one range, so an address there does not tell code from data.
// IROM ends at 0x42800000, where DROM begins.
inline constexpr std::array<MemRegion, 11> VYN71M7_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x42800000, 0x43000000, "DROM"},
    {0x40800000, 0x40880000, "DRAM"},
    {0x40800000, 0x40880000, "BYTE_ACCESSIBLE"},
    {0x4004AC00, 0x40050000, "DROM_MASK"},
    {0x40000000, 0x4004AC00, "IROM_MASK"},
    {0x42000000, 0x42800000, "IROM"},
    {0x40800000, 0x40880000, "IRAM"},
    {0x50000000, 0x50004000, "RTC_IRAM"},
    {0x50000000, 0x50004000, "RTC_DRAM"},
    {0x600FE000, 0x60100000, "MEM_INTERNAL2"},
}};

// Also those of VYN71-M9(beta3) and VYN71-W8, whose refusal names VYN71-M7.
inline constexpr std::array<std::uint32_t, 4> VYN71M7_MMU_PAGE_SIZES{8192, 16384, 32768, 65536};

inline constexpr std::array<ChipDef::PinRange, 1> VYN71M7_SPI_PINS{{{0, 30}}};

// VYN71-M7 package names, also used by VYN71-M7(beta).
inline constexpr std::array<ModelName, 2> VYN71M7_MODELS{{
    {0, "VYN71-M7 (QFN40)"},
    {1, "VYN71-M7LP4 (QFN32)"},
}};
inline constexpr std::array<std::string_view, 3> VYN71M7_FEATURES{"WiFi 6", "BT 5", "IEEE802.15.4"};

// Identity in eFuse block 1 word 3; no embedded parts reported.
inline constexpr EfuseIdentity VYN71M7_IDENTITY{
    .PKG_VERSION = {1, 3, 24, 26},
    .MAJOR_VERSION = {1, 3, 22, 23},
    .MINOR_VERSION = {1, 3, 18, 21},
    .MODELS = VYN71M7_MODELS,
    .UNKNOWN_MODEL = "unknown VYN71-M7",
    .FEATURES = VYN71M7_FEATURES,
};

inline constexpr ChipDef VYN71M7_DEF = [] {
  // Fields not assigned below, such as the encrypted write alignment, are left as derive_row hands
  // them over.
  ChipDef d = derive_row(VYN71M5_DEF);
  d.CHIP_NAME = "VYN71-M7";
  d.NORMALIZED_NAME = "vyn71m7";
  d.IMAGE_CHIP_ID = 13;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71M7_MAGIC;
  d.UF2_FAMILY_ID = 0x540DDF62;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F3;
  d.IROM_MAP_START = 0x42000000;
  d.IROM_MAP_END = 0x42800000;
  d.DROM_MAP_START = 0x42800000;
  d.DROM_MAP_END = 0x43000000;
  d.MEMORY_MAP = VYN71M7_MEMORY_MAP;
  // Only the base is set here; the controller's other fields are not assigned again.
  d.SPI_REG_BASE = 0x60003000;
  d.UART_DATE_REG_ADDR = 0x6000007C;
  d.UARTDEV_BUF_NO = 0x4087F580;
  d.UARTDEV_BUF_NO_USB_JTAG_SERIAL = 3;
  set_efuse_controller(d, 0x600B0800);
  // Zeroed so that the VYN71-M5's base does not linger. The watchdog registers sit instead at
  // offsets 0, 0x18, 0x1C and 0x20 from DR_REG_LP_WDT_BASE.
  d.RTCCNTL_BASE_REG = 0;
  d.DR_REG_LP_WDT_BASE = 0x600B1C00;
  d.RTC_CNTL_WDTCONFIG0_REG = 0x600B1C00;
  d.RTC_CNTL_WDTWPROTECT_REG = 0x600B1C18;
  d.RTC_CNTL_SWD_CONF_REG = 0x600B1C1C;
  d.RTC_CNTL_SWD_WPROTECT_REG = 0x600B1C20;
  // Bit 18 here, where the VYN71-M5 has bit 31; the inherited value would set the wrong bit.
  d.RTC_CNTL_SWD_AUTO_FEED_EN = 0x00040000;
  d.RTC_CNTL_WDT_WKEY = WDT_UNLOCK_VALUE_A;
  // Both write-protect registers take the same key here, unlike on the VYN71-M5, so this line must
  // stay although it repeats the one above.
  d.RTC_CNTL_SWD_WKEY = WDT_UNLOCK_VALUE_A;
  d.IDENTITY = VYN71M7_IDENTITY;
  d.MAC_HAS_EXTENSION = true;
  d.XTAL_MHZ = 40;
  d.VDDSDIO_REFUSED_AS = "VYN71-M7";
  // Replaced as a whole, since the inherited rule stops at pin 21 and warns about pins 18 and 19.
  d.SPI_PIN_RULE = {.allowed = VYN71M7_SPI_PINS,
                    .message = "SPI Pin numbers must be in the range 0-30.",
                    .usb_pins = {12, 13},
                    .usb_pins_warning =
                        "WARNING: GPIO pins 12 and 13 are used by USB-Serial/JTAG, consider using "
                        "other pins for SPI flash connection."};
  d.MMU_PAGE_SIZES = VYN71M7_MMU_PAGE_SIZES;
  d.MMU_PAGE_SIZE_CHIP = "VYN71-M7";
  // Written by hand, largest first, while the array holds bytes in rising order; a change to one
  // needs the same change in the other.
  d.MMU_PAGE_SIZE_CHOICES = "64KB, 32KB, 16KB, 8KB";
  return d;
}();

}  // namespace quarvel
