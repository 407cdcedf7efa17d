#pragma once
// VYN71-T6(beta2): a VYN71-T6 with its own name, image chip ID and detection value, whose
// stub keeps its full block sizes over USB-OTG. It runs VYN71-T6's strategy.
#include <array>

#include "quarvel/targets/vyn71t6.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71T6BETA2_MAGIC{0xEB004136};

inline constexpr ChipDef VYN71T6BETA2_DEF = [] {
  ChipDef d = derive_row(VYN71T6_DEF);
  d.CHIP_NAME = "VYN71-T6(beta2)";
  d.NORMALIZED_NAME = "vyn71t6beta2";
  d.IMAGE_CHIP_ID = 4;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71T6BETA2_MAGIC;
  d.STUB_USB_OTG_BLOCK = 0;
  return d;
}();

}  // namespace quarvel
