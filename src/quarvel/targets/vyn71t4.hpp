#pragma once
// VYN71-T4: first chip with an eFuse controller and a USB-OTG console.
#include <array>

#include "quarvel/targets/vyn71.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN71T4_MAGIC{0x000007C6};

inline constexpr std::array<MemRegion, 12> VYN71T4_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x3F000000, 0x3FF80000, "DROM"},
    {0x3F500000, 0x3FF80000, "EXTRAM_DATA"},
    {0x3FF9E000, 0x3FFA0000, "RTC_DRAM"},
    {0x3FF9E000, 0x40000000, "BYTE_ACCESSIBLE"},
    {0x3FF9E000, 0x40072000, "MEM_INTERNAL"},
    {0x3FFB0000, 0x40000000, "DRAM"},
    {0x40000000, 0x4001A100, "IROM_MASK"},
    {0x40020000, 0x40070000, "IRAM"},
    {0x40070000, 0x40072000, "RTC_IRAM"},
    {0x40080000, 0x40800000, "IROM"},
    {0x50000000, 0x50002000, "RTC_DATA"},
}};

inline constexpr ChipDef VYN71T4_ROM_DEF = [] {
  ChipDef d = VYN71_ROM_DEF;
  d.CHIP_NAME = "VYN71-T4";
  d.NORMALIZED_NAME = "vyn71t4";
  d.IMAGE_CHIP_ID = 2;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71T4_MAGIC;
  d.UF2_FAMILY_ID = 0xBFDD4EEE;
  d.SUPPORTS_ENCRYPTED_FLASH = true;
  d.FLASH_ENCRYPTED_WRITE_ALIGN = 16;
  d.IROM_MAP_START = 0x40080000;
  d.IROM_MAP_END = 0x40B80000;
  d.DROM_MAP_START = 0x3F000000;
  d.DROM_MAP_END = 0x3F3F0000;
  d.MEMORY_MAP = VYN71T4_MEMORY_MAP;
  d.SPI_REG_BASE = 0x3F402000;
  d.SPI_USR_OFFS = 0x18;
  d.SPI_USR1_OFFS = 0x1C;
  d.SPI_USR2_OFFS = 0x20;
  d.SPI_MOSI_DLEN_OFFS = 0x24;
  d.SPI_MISO_DLEN_OFFS = 0x28;
  d.SPI_W0_OFFS = 0x58;
  d.UART_CLKDIV_REG = 0x3F400014;
  d.UARTDEV_BUF_NO = 0x3FFFFD14;
  d.UARTDEV_BUF_NO_USB_OTG = 2;
  d.USB_RAM_BLOCK = 0x800;
  set_efuse_controller(d, 0x3F41A000);
  d.EFUSE_BLOCK2_ADDR = 0x3F41A05C;
  d.EFUSE_RD_REPEAT_DATA3_REG = 0x3F41A03C;
  d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 0x00080000;
  d.GPIO_STRAP_REG = 0x3F404038;
  d.GPIO_STRAP_SPI_BOOT_MASK = 0x8;
  d.RTC_CNTL_OPTION1_REG = 0x3F408128;
  d.RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK = 0x1;
  return d;
}();

inline constexpr ChipDef VYN71T4_STUB_DEF = make_stub_def(VYN71T4_ROM_DEF);

class VYN71T4ROM : public VYN71ROM {
 public:
  using VYN71ROM::VYN71ROM;
  const ChipDef& def() const override { return VYN71T4_ROM_DEF; }

  uint32_t get_pkg_version() override;
  uint32_t get_minor_chip_version() override;
  uint32_t get_major_chip_version() override;
  uint32_t get_flash_version();
  uint32_t get_flash_cap();
  uint32_t get_psram_version();
  uint32_t get_psram_cap();
  uint32_t get_block2_version();
  std::string get_chip_description() override;
  std::vector<std::string> get_chip_features() override;
  uint32_t get_crystal_freq() override { return 40; }
  void override_vddsdio(std::string_view voltage) override;
  std::optional<Bytes> read_mac(std::string_view kind = "BASE_MAC") override;
  std::optional<uint32_t> flash_type() override;
  std::optional<uint32_t> get_flash_crypt_config() override { return std::nullopt; }
  bool get_secure_boot_enabled() override { return secure_boot_from_mask(); }
  uint32_t get_key_block_purpose(int key_block) override { return key_purpose_from_fields(key_block); }
  bool is_flash_encryption_key_valid() override { return key_valid_aes128_or_aes256_pair(); }
  bool uses_usb_otg() override;
  void _post_connect() override;
  void _check_if_can_reset() override { check_strapping_for_reset(); }
  void hard_reset() override { hard_reset_with_usb_otg_check(); }
  void change_baud(uint32_t baud) override { VYNLoader::change_baud(baud); }
  void check_spi_connection(std::span<const uint32_t> pins) override;
  std::unique_ptr<VYNLoader> make_stub_loader() override;
};

class VYN71T4StubLoader : public VYN71T4ROM {
 public:
  // Over a USB-OTG console both block sizes shrink to USB_RAM_BLOCK.
  explicit VYN71T4StubLoader(VYNLoader& rom);
  const ChipDef& def() const override { return VYN71T4_STUB_DEF; }
};

}  // namespace quarvel
