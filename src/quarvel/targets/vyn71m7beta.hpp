#pragma once
// VYN71-M7(beta): a VYN71-M5 derivative; after the stub starts it runs the VYN71-M5 stub
// loader class (it has no stub loader class of its own).
#include <array>

#include "quarvel/targets/vyn71m5.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71M7BETA_MAGIC{0x0DA1806F};

inline constexpr ChipDef VYN71M7BETA_ROM_DEF = [] {
  ChipDef d = VYN71M5_ROM_DEF;
  d.CHIP_NAME = "VYN71-M7(beta)";
  d.NORMALIZED_NAME = "vyn71m7beta";
  d.IMAGE_CHIP_ID = 7;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71M7BETA_MAGIC;
  d.UART_DATE_REG_ADDR = 0x00000500;
  return d;
}();

// Its stub loader class is VYN71-M5's (inherited make_stub_loader).
class VYN71M7BETAROM : public VYN71M5ROM {
 public:
  using VYN71M5ROM::VYN71M5ROM;
  const ChipDef& def() const override { return VYN71M7BETA_ROM_DEF; }
  std::string get_chip_description() override;
  void _post_connect() override {}
};

}  // namespace quarvel
