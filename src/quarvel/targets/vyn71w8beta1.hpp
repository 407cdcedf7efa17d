#pragma once
// VYN71-W8(beta1): a VYN71-M5 derivative with a 32 MHz crystal and its own eFuse controller.
#include <array>

#include "quarvel/targets/vyn71m5.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71W8BETA1_MAGIC{0xCA26CC22};

inline constexpr std::array<FlashParam, 4> FLASH_FREQUENCY_F5{{
    {"48m", 0xF},
    {"24m", 0x0},
    {"16m", 0x1},
    {"12m", 0x2},
}};

inline constexpr ChipDef VYN71W8BETA1_ROM_DEF = [] {
  ChipDef d = VYN71M5_ROM_DEF;
  d.CHIP_NAME = "VYN71-W8(beta1)";
  d.NORMALIZED_NAME = "vyn71w8beta1";
  d.IMAGE_CHIP_ID = 10;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71W8BETA1_MAGIC;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F5;
  d.MEMORY_MAP = {};  // no segment gets a region name
  set_efuse_controller(d, 0x6001A000);
  return d;
}();

inline constexpr ChipDef VYN71W8BETA1_STUB_DEF = make_stub_def(VYN71W8BETA1_ROM_DEF);

class VYN71W8BETA1ROM : public VYN71M5ROM {
 public:
  using VYN71M5ROM::VYN71M5ROM;
  const ChipDef& def() const override { return VYN71W8BETA1_ROM_DEF; }

  uint32_t get_pkg_version() override;
  uint32_t get_minor_chip_version() override;
  uint32_t get_major_chip_version() override;
  std::string get_chip_description() override;
  std::vector<std::string> get_chip_features() override;
  uint32_t get_crystal_freq() override { return 32; }
  void override_vddsdio(std::string_view voltage) override;
  std::optional<Bytes> read_mac(std::string_view kind = "BASE_MAC") override;
  std::optional<uint32_t> get_flash_crypt_config() override { return std::nullopt; }
  uint32_t get_key_block_purpose(int key_block) override { return key_purpose_from_fields(key_block); }
  bool is_flash_encryption_key_valid() override { return key_valid_aes128(); }
  void _post_connect() override {}
  std::unique_ptr<VYNLoader> make_stub_loader() override;
};

class VYN71W8BETA1StubLoader : public VYN71W8BETA1ROM {
 public:
  explicit VYN71W8BETA1StubLoader(VYNLoader& rom) : VYN71W8BETA1ROM(rom, TakeOver{}) {}
  const ChipDef& def() const override { return VYN71W8BETA1_STUB_DEF; }
};

}  // namespace quarvel
