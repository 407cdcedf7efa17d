#pragma once
// VYN71-M7(beta): a VYN71-M5 derivative with VYN71-M7's package names. Its stub is the
// VYN71-M5 stub program (in its own file); the chip stays a VYN71-M7(beta) while it runs.
// It runs the family strategy and leaves the watchdogs alone at connect.
#include <array>

#include "quarvel/targets/vyn71m5.hpp"
#include "quarvel/targets/vyn71m7.hpp"  // VYN71M7_MODELS

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71M7BETA_MAGIC{0x0DA1806F};

inline constexpr ChipDef VYN71M7BETA_DEF = [] {
  ChipDef d = derive_row(VYN71M5_DEF);
  d.CHIP_NAME = "VYN71-M7(beta)";
  d.NORMALIZED_NAME = "vyn71m7beta";
  d.IMAGE_CHIP_ID = 7;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71M7BETA_MAGIC;
  d.UART_DATE_REG_ADDR = 0x00000500;
  // VYN71-M7 names, with this chip's (VYN71-M5 layout) package and revision fields
  d.IDENTITY.MODELS = VYN71M7_MODELS;
  d.IDENTITY.UNKNOWN_MODEL = "unknown VYN71-M7";
  d.DISABLE_WATCHDOGS_AT_CONNECT = false;
  return d;
}();

}  // namespace quarvel
