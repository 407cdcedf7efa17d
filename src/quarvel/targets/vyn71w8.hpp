#pragma once
// VYN71-W8: a VYN71-M7 derivative with a 32 MHz crystal.
#include <array>

#include "quarvel/targets/vyn71m7.hpp"
#include "quarvel/targets/vyn71w8beta1.hpp"  // FLASH_FREQUENCY_F5

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71W8_MAGIC{0xD7B73E80};

inline constexpr ChipDef VYN71W8_ROM_DEF = [] {
  ChipDef d = VYN71M7_ROM_DEF;
  d.CHIP_NAME = "VYN71-W8";
  d.NORMALIZED_NAME = "vyn71w8";
  d.IMAGE_CHIP_ID = 16;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71W8_MAGIC;
  d.UF2_FAMILY_ID = 0x332726F6;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F5;
  d.RTC_CNTL_WDTWPROTECT_REG = 0x600B1C1C;
  d.RTC_CNTL_SWD_CONF_REG = 0x600B1C20;
  d.RTC_CNTL_SWD_WPROTECT_REG = 0x600B1C24;
  return d;
}();

inline constexpr ChipDef VYN71W8_STUB_DEF = make_stub_def(VYN71W8_ROM_DEF);

class VYN71W8ROM : public VYN71M7ROM {
 public:
  using VYN71M7ROM::VYN71M7ROM;
  const ChipDef& def() const override { return VYN71W8_ROM_DEF; }

  uint32_t get_pkg_version() override;
  uint32_t get_minor_chip_version() override;
  uint32_t get_major_chip_version() override;
  std::string get_chip_description() override;
  std::vector<std::string> get_chip_features() override;
  uint32_t get_crystal_freq() override { return 32; }
  void check_spi_connection(std::span<const uint32_t> pins) override;
  std::unique_ptr<VYNLoader> make_stub_loader() override;
};

class VYN71W8StubLoader : public VYN71W8ROM {
 public:
  explicit VYN71W8StubLoader(VYNLoader& rom) : VYN71W8ROM(rom, TakeOver{}) {}
  const ChipDef& def() const override { return VYN71W8_STUB_DEF; }
};

}  // namespace quarvel
