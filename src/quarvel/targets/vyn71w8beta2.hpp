#pragma once
// VYN71-W8(beta2): a VYN71-W8(beta1) with its own name, identification values and package
// name. It runs the family strategy.
#include <array>

#include "quarvel/targets/vyn71w8beta1.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71W8BETA2_MAGIC{0x6881B06F};

inline constexpr std::array<ModelName, 1> VYN71W8BETA2_MODELS{{{1, "VYN71-W8(beta2)"}}};

inline constexpr ChipDef VYN71W8BETA2_DEF = [] {
  ChipDef d = derive_row(VYN71W8BETA1_DEF);
  d.CHIP_NAME = "VYN71-W8(beta2)";
  d.NORMALIZED_NAME = "vyn71w8beta2";
  d.IMAGE_CHIP_ID = 14;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71W8BETA2_MAGIC;
  d.IDENTITY.MODELS = VYN71W8BETA2_MODELS;
  return d;
}();

}  // namespace quarvel
