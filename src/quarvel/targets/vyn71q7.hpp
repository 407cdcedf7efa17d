#pragma once
// VYN71-Q7: high-performance part; fixed identity, no console number.
#include <array>

#include "quarvel/targets/vyn71.hpp"

namespace quarvel {

// 0 is claimed by no earlier chip, so a magic word of 0 means VYN71-Q7.
inline constexpr std::array<std::uint32_t, 1> VYN71Q7_MAGIC{0x00000000};

inline constexpr std::array<MemRegion, 11> VYN71Q7_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x40000000, 0x4C000000, "DROM"},
    {0x4FF00000, 0x4FFA0000, "DRAM"},
    {0x4FF00000, 0x4FFA0000, "BYTE_ACCESSIBLE"},
    {0x4FC00000, 0x4FC20000, "DROM_MASK"},
    {0x4FC00000, 0x4FC20000, "IROM_MASK"},
    {0x40000000, 0x4C000000, "IROM"},
    {0x4FF00000, 0x4FFA0000, "IRAM"},
    {0x50108000, 0x50110000, "RTC_IRAM"},
    {0x50108000, 0x50110000, "RTC_DRAM"},
    {0x600FE000, 0x60100000, "MEM_INTERNAL2"},
}};

inline constexpr ChipDef VYN71Q7_ROM_DEF = [] {
  ChipDef d = VYN71_ROM_DEF;
  d.CHIP_NAME = "VYN71-Q7";
  d.NORMALIZED_NAME = "vyn71q7";
  d.IMAGE_CHIP_ID = 18;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71Q7_MAGIC;
  d.BOOTLOADER_FLASH_OFFSET = 0x2000;
  d.UF2_FAMILY_ID = 0x3D308E94;
  d.SUPPORTS_ENCRYPTED_FLASH = true;
  d.FLASH_ENCRYPTED_WRITE_ALIGN = 16;
  d.IROM_MAP_START = 0x40000000;
  d.IROM_MAP_END = 0x4C000000;
  d.DROM_MAP_START = 0x40000000;
  d.DROM_MAP_END = 0x4C000000;
  d.MEMORY_MAP = VYN71Q7_MEMORY_MAP;
  d.SPI_REG_BASE = 0x5008D000;
  d.SPI_USR_OFFS = 0x18;
  d.SPI_USR1_OFFS = 0x1C;
  d.SPI_USR2_OFFS = 0x20;
  d.SPI_MOSI_DLEN_OFFS = 0x24;
  d.SPI_MISO_DLEN_OFFS = 0x28;
  d.SPI_W0_OFFS = 0x58;
  d.UART_DATE_REG_ADDR = 0x500CA08C;
  set_efuse_controller(d, 0x5012D000);
  return d;
}();

inline constexpr ChipDef VYN71Q7_STUB_DEF = make_stub_def(VYN71Q7_ROM_DEF);

class VYN71Q7ROM : public VYN71ROM {
 public:
  using VYN71ROM::VYN71ROM;
  const ChipDef& def() const override { return VYN71Q7_ROM_DEF; }

  // no identity fields: package and revision are always 0
  uint32_t get_pkg_version() override { return 0; }
  uint32_t get_minor_chip_version() override { return 0; }
  uint32_t get_major_chip_version() override { return 0; }
  std::string get_chip_description() override;
  std::vector<std::string> get_chip_features() override { return {"High-Performance MCU"}; }
  uint32_t get_crystal_freq() override { return 40; }
  void override_vddsdio(std::string_view voltage) override;
  std::optional<Bytes> read_mac(std::string_view kind = "BASE_MAC") override;
  std::optional<uint32_t> get_flash_crypt_config() override { return std::nullopt; }
  bool get_secure_boot_enabled() override { return secure_boot_from_mask(); }
  uint32_t get_key_block_purpose(int key_block) override { return key_purpose_from_fields(key_block); }
  bool is_flash_encryption_key_valid() override { return key_valid_aes128_or_aes256_pair(); }
  void change_baud(uint32_t baud) override { VYNLoader::change_baud(baud); }
  void _post_connect() override {}
  void check_spi_connection(std::span<const uint32_t>) override {}
  std::unique_ptr<VYNLoader> make_stub_loader() override;
};

class VYN71Q7StubLoader : public VYN71Q7ROM {
 public:
  explicit VYN71Q7StubLoader(VYNLoader& rom) : VYN71Q7ROM(rom, TakeOver{}) {}
  const ChipDef& def() const override { return VYN71Q7_STUB_DEF; }
};

}  // namespace quarvel
