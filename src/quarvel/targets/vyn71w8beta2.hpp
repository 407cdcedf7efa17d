#pragma once
// VYN71-W8(beta2): a VYN71-W8(beta1) with its own name and identification values.
#include <array>

#include "quarvel/targets/vyn71w8beta1.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71W8BETA2_MAGIC{0x6881B06F};

inline constexpr ChipDef VYN71W8BETA2_ROM_DEF = [] {
  ChipDef d = VYN71W8BETA1_ROM_DEF;
  d.CHIP_NAME = "VYN71-W8(beta2)";
  d.NORMALIZED_NAME = "vyn71w8beta2";
  d.IMAGE_CHIP_ID = 14;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71W8BETA2_MAGIC;
  return d;
}();

inline constexpr ChipDef VYN71W8BETA2_STUB_DEF = make_stub_def(VYN71W8BETA2_ROM_DEF);

class VYN71W8BETA2ROM : public VYN71W8BETA1ROM {
 public:
  using VYN71W8BETA1ROM::VYN71W8BETA1ROM;
  const ChipDef& def() const override { return VYN71W8BETA2_ROM_DEF; }
  std::string get_chip_description() override;
  std::unique_ptr<VYNLoader> make_stub_loader() override;
};

class VYN71W8BETA2StubLoader : public VYN71W8BETA2ROM {
 public:
  explicit VYN71W8BETA2StubLoader(VYNLoader& rom) : VYN71W8BETA2ROM(rom, TakeOver{}) {}
  const ChipDef& def() const override { return VYN71W8BETA2_STUB_DEF; }
};

}  // namespace quarvel
