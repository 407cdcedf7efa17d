#pragma once
// VYN71-M1: a VYN71-M5 derivative whose identity lives in eFuse block 2 and whose security
// flags share one word.
#include <array>

#include "quarvel/targets/vyn71m5.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 2> VYN71M1_MAGIC{0x6F51306F, 0x7C41A06F};

inline constexpr std::array<FlashParam, 4> FLASH_FREQUENCY_F2{{
    {"60m", 0xF},
    {"30m", 0x0},
    {"20m", 0x1},
    {"15m", 0x2},
}};

inline constexpr std::array<MemRegion, 8> VYN71M1_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x3C000000, 0x3C400000, "DROM"},
    {0x3FCA0000, 0x3FCE0000, "DRAM"},
    {0x3FC88000, 0x3FD00000, "BYTE_ACCESSIBLE"},
    {0x3FF00000, 0x3FF50000, "DROM_MASK"},
    {0x40000000, 0x40090000, "IROM_MASK"},
    {0x42000000, 0x42400000, "IROM"},
    {0x4037C000, 0x403C0000, "IRAM"},
}};

inline constexpr ChipDef VYN71M1_ROM_DEF = [] {
  ChipDef d = VYN71M5_ROM_DEF;
  d.CHIP_NAME = "VYN71-M1";
  d.NORMALIZED_NAME = "vyn71m1";
  d.IMAGE_CHIP_ID = 12;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71M1_MAGIC;
  d.UF2_FAMILY_ID = 0x2B88D29C;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F2;
  d.IROM_MAP_START = 0x42000000;
  d.IROM_MAP_END = 0x42400000;
  d.DROM_MAP_START = 0x3C000000;
  d.DROM_MAP_END = 0x3C400000;
  d.MEMORY_MAP = VYN71M1_MEMORY_MAP;
  d.EFUSE_BLOCK2_ADDR = 0x60008840;
  d.MAC_EFUSE_REG = 0x60008840;
  // all security flags in the word at EFUSE_BASE + 0x30
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = 0x60008830;
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 0x00000040;
  d.EFUSE_SPI_BOOT_CRYPT_CNT_REG = 0x60008830;
  d.EFUSE_SPI_BOOT_CRYPT_CNT_MASK = 0x001C0000;
  d.EFUSE_SECURE_BOOT_EN_REG = 0x60008830;
  d.EFUSE_SECURE_BOOT_EN_MASK = 0x00200000;
  d.EFUSE_XTS_KEY_LENGTH_256_REG = 0x60008830;
  d.EFUSE_XTS_KEY_LENGTH_256 = 0x400;
  d.EFUSE_RD_DIS_REG = 0x60008830;
  d.EFUSE_RD_DIS = 0x3;
  d.EFUSE_BLOCK_KEY0_REG = 0x60008860;
  return d;
}();

inline constexpr ChipDef VYN71M1_STUB_DEF = make_stub_def(VYN71M1_ROM_DEF);

class VYN71M1ROM : public VYN71M5ROM {
 public:
  using VYN71M5ROM::VYN71M5ROM;
  const ChipDef& def() const override { return VYN71M1_ROM_DEF; }

  uint32_t get_pkg_version() override;
  std::string get_chip_description() override;
  uint32_t get_minor_chip_version() override;
  uint32_t get_major_chip_version() override;
  // no embedded flash fields
  uint32_t get_flash_cap() override { return 0; }
  std::string_view get_flash_vendor() override { return ""; }
  uint32_t get_crystal_freq() override { return VYNLoader::get_crystal_freq(); }
  void change_baud(uint32_t baud) override;
  void _post_connect() override;
  bool is_flash_encryption_key_valid() override;
  void check_spi_connection(std::span<const uint32_t> pins) override;
  std::unique_ptr<VYNLoader> make_stub_loader() override;
};

class VYN71M1StubLoader : public VYN71M1ROM {
 public:
  explicit VYN71M1StubLoader(VYNLoader& rom) : VYN71M1ROM(rom, TakeOver{}) {}
  const ChipDef& def() const override { return VYN71M1_STUB_DEF; }
};

}  // namespace quarvel
