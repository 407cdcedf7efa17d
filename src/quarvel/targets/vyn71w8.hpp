/*
 * Builds the chip's compile-time row from what derive_row makes of VYN71M7_DEF, taking its flash
 * frequencies and identity from VYN71-W8(beta1). A change to either shared table therefore affects
 * both chips.
 */
#pragma once
// VYN71-W8: a VYN71-M7 derivative with a 32 MHz crystal and VYN71-W8(beta1)'s identity
// fields. It runs the family strategy.
#include <array>

#include "quarvel/targets/vyn71m7.hpp"
#include "quarvel/targets/vyn71w8beta1.hpp"  // FLASH_FREQUENCY_F5, VYN71W8_IDENTITY

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71W8_MAGIC{0xD7B73E80};

inline constexpr std::array<ChipDef::PinRange, 1> VYN71W8_SPI_PINS{{{0, 27}}};

inline constexpr ChipDef VYN71W8_DEF = [] {
  ChipDef d = derive_row(VYN71M7_DEF);
  d.CHIP_NAME = "VYN71-W8";
  d.NORMALIZED_NAME = "vyn71w8";
  d.IMAGE_CHIP_ID = 16;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71W8_MAGIC;
  d.UF2_FAMILY_ID = 0x332726F6;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F5;
  // These three registers are consecutive 32-bit words, 0x1C, 0x20 and 0x24 above 0x600B1C00;
  // other watchdog fields keep what derive_row returned.
  d.RTC_CNTL_WDTWPROTECT_REG = 0x600B1C1C;
  d.RTC_CNTL_SWD_CONF_REG = 0x600B1C20;
  d.RTC_CNTL_SWD_WPROTECT_REG = 0x600B1C24;
  d.IDENTITY = VYN71W8_IDENTITY;
  d.XTAL_MHZ = 32;
  // Pins 26 and 27 are inside the allowed range, so they bring a warning and not a refusal.
  d.SPI_PIN_RULE = {.allowed = VYN71W8_SPI_PINS,
                    .message = "SPI Pin numbers must be in the range 0-27.",
                    .usb_pins = {26, 27},
                    .usb_pins_warning =
                        "WARNING: GPIO pins 26 and 27 are used by USB-Serial/JTAG, consider using "
                        "other pins for SPI flash connection."};
  return d;
}();

}  // namespace quarvel
