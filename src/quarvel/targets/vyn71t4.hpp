/*
 * Builds the chip's compile-time row from what derive_row makes of VYN71_DEF, then fills in its
 * addresses, console numbers, identity and pin rule. The connection code in VYN71T4ROM reads the
 * USB fields through def(), while the model table is keyed by the number that model_key computes.
 * Changing that key's formula means renumbering the table as well.
 */
#pragma once
// VYN71-T4: first chip with an eFuse controller and a USB-OTG console. Its strategy is the
// family's with code of its own (vyn71t4.cpp).
#include <array>

#include "quarvel/targets/vyn71.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71T4_MAGIC{0x000007C6};

// Regions overlap: EXTRAM_DATA lies inside DROM, and RTC_DRAM inside both BYTE_ACCESSIBLE and
// MEM_INTERNAL, so an address can match more than one row.
inline constexpr std::array<MemRegion, 12> VYN71T4_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x3F000000, 0x3FF80000, "DROM"},
    {0x3F500000, 0x3FF80000, "EXTRAM_DATA"},
    {0x3FF9E000, 0x3FFA0000, "RTC_DRAM"},
    {0x3FF9E000, 0x40000000, "BYTE_ACCESSIBLE"},
    {0x3FF9E000, 0x40072000, "MEM_INTERNAL"},
    {0x3FFB0000, 0x40000000, "DRAM"},
    {0x40000000, 0x4001A100, "IROM_MASK"},
    {0x40020000, 0x40070000, "IRAM"},
    {0x40070000, 0x40072000, "RTC_IRAM"},
    {0x40080000, 0x40800000, "IROM"},
    {0x50000000, 0x50002000, "RTC_DATA"},
}};

// Both ends of a range are included, so pins 22 to 25 and anything above 46 are outside the rule.
inline constexpr std::array<ChipDef::PinRange, 2> VYN71T4_SPI_PINS{{{0, 21}, {26, 46}}};

// By embedded flash version + 100 * embedded PSRAM version (vyn71t4.cpp).
inline constexpr std::array<ModelName, 5> VYN71T4_MODELS{{
    {0, "VYN71-T4"},
    {1, "VYN71-T4LP2"},
    {2, "VYN71-T4LP4"},
    {102, "VYN71-T4LGK2"},
    {100, "VYN71-T4K2"},
}};

// Revision in eFuse block 1, the minor version split over words 3 and 4; the model and
// the features are the chip's own code.
inline constexpr EfuseIdentity VYN71T4_IDENTITY{
    .PKG_VERSION = {1, 4, 0, 3},
    .MAJOR_VERSION = {1, 3, 18, 19},
    .MINOR_VERSION = {1, 4, 4, 6},
    .MINOR_VERSION_HI = {1, 3, 20, 20},
    .MODELS = VYN71T4_MODELS,
    .UNKNOWN_MODEL = "unknown VYN71-T4",
};

inline constexpr ChipDef VYN71T4_DEF = [] {
  ChipDef d = derive_row(VYN71_DEF);
  d.CHIP_NAME = "VYN71-T4";
  d.NORMALIZED_NAME = "vyn71t4";
  d.IMAGE_CHIP_ID = 2;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71T4_MAGIC;
  d.UF2_FAMILY_ID = 0xBFDD4EEE;
  d.SUPPORTS_ENCRYPTED_FLASH = true;
  d.FLASH_ENCRYPTED_WRITE_ALIGN = 16;
  d.IROM_MAP_START = 0x40080000;
  d.IROM_MAP_END = 0x40B80000;
  d.DROM_MAP_START = 0x3F000000;
  d.DROM_MAP_END = 0x3F3F0000;
  d.MEMORY_MAP = VYN71T4_MEMORY_MAP;
  set_spi_controller(d, 0x3F402000, VYN71_LATER_SPI);
  d.UART_CLKDIV_REG = 0x3F400014;
  d.UARTDEV_BUF_NO = 0x3FFFFD14;
  // The number get_uart_no returns when the console is USB-OTG. uses_usb_otg dereferences this
  // field without testing it, so it must be set.
  d.UARTDEV_BUF_NO_USB_OTG = 2;
  d.USB_RAM_BLOCK = 0x800;
  // Block size for the stub over USB-OTG, 2048 bytes like the ROM's above. VYN71-T6(beta2) sets
  // this field to 0 to keep the stub's full sizes.
  d.STUB_USB_OTG_BLOCK = 0x800;
  set_efuse_controller(d, 0x3F41A000);
  // This address and the next are offsets 0x5C and 0x3C from the controller base just set, so they
  // have to move with it.
  d.EFUSE_BLOCK2_ADDR = 0x3F41A05C;
  d.EFUSE_RD_REPEAT_DATA3_REG = 0x3F41A03C;
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 0x00080000;
  d.GPIO_STRAP_REG = 0x3F404038;
  d.GPIO_STRAP_SPI_BOOT_MASK = 0x8;
  d.RTC_CNTL_OPTION1_REG = 0x3F408128;
  d.RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK = 0x1;
  d.IDENTITY = VYN71T4_IDENTITY;
  d.XTAL_MHZ = 40;
  d.XTS_AES256_KEY_PAIRS = true;
  d.VDDSDIO_REFUSED_AS = "VYN71-T4";
  // Pins 19 and 20 lie inside the allowed range 0-21, so they bring a warning and not a refusal.
  d.SPI_PIN_RULE = {.allowed = VYN71T4_SPI_PINS,
                    .message = "SPI Pin numbers must be in the range 0-21, or 26-46.",
                    .usb_pins = {19, 20},
                    .usb_pins_warning =
                        "WARNING: GPIO pins 19 and 20 are used by USB-OTG, consider using other "
                        "pins for SPI flash connection."};
  return d;
}();

const ChipOps& vyn71t4_ops();

}  // namespace quarvel
