#pragma once
// VYN71-T6(beta2): a VYN71-T6 with its own name, image chip ID and detection value.
#include <array>

#include "quarvel/targets/vyn71t6.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71T6BETA2_MAGIC{0xEB004136};

inline constexpr ChipDef VYN71T6BETA2_ROM_DEF = [] {
  ChipDef d = VYN71T6_ROM_DEF;
  d.CHIP_NAME = "VYN71-T6(beta2)";
  d.NORMALIZED_NAME = "vyn71t6beta2";
  d.IMAGE_CHIP_ID = 4;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71T6BETA2_MAGIC;
  return d;
}();

inline constexpr ChipDef VYN71T6BETA2_STUB_DEF = make_stub_def(VYN71T6BETA2_ROM_DEF);

class VYN71T6BETA2ROM : public VYN71T6ROM {
 public:
  using VYN71T6ROM::VYN71T6ROM;
  const ChipDef& def() const override { return VYN71T6BETA2_ROM_DEF; }
  std::unique_ptr<VYNLoader> make_stub_loader() override;
};

// Keeps the full block sizes even over USB-OTG.
class VYN71T6BETA2StubLoader : public VYN71T6BETA2ROM {
 public:
  explicit VYN71T6BETA2StubLoader(VYNLoader& rom) : VYN71T6BETA2ROM(rom, TakeOver{}) {}
  const ChipDef& def() const override { return VYN71T6BETA2_STUB_DEF; }
};

}  // namespace quarvel
