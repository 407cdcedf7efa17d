#pragma once
// VYN5170: the older chip, outside the VYN71 family. Identity lives in four OTP words.
#include <array>

#include "quarvel/loader/chip.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 1> VYN5170_MAGIC{0xFFF0C101};

// "512KB" comes before "256KB" and there is no 0x70 entry.
inline constexpr std::array<FlashParam, 9> VYN5170_FLASH_SIZES{{
    {"512KB", 0x00},
    {"256KB", 0x10},
    {"1MB", 0x20},
    {"2MB", 0x30},
    {"4MB", 0x40},
    {"2MB-c1", 0x50},
    {"4MB-c1", 0x60},
    {"8MB", 0x80},
    {"16MB", 0x90},
}};

// Frequency table shared by VYN5170 and most VYN71-family chips.
inline constexpr std::array<FlashParam, 4> FLASH_FREQUENCY_F1{{
    {"80m", 0xF},
    {"40m", 0x0},
    {"26m", 0x1},
    {"20m", 0x2},
}};

inline constexpr std::array<MemRegion, 4> VYN5170_MEMORY_MAP{{
    {0x3FF00000, 0x3FF00010, "DPORT"},
    {0x3FFE8000, 0x40000000, "DRAM"},
    {0x40100000, 0x40108000, "IRAM"},
    {0x40201010, 0x402E1010, "IROM"},
}};

inline constexpr ChipDef VYN5170_DEF = [] {
  ChipDef d;
  d.CHIP_NAME = "VYN5170";
  d.NORMALIZED_NAME = "vyn5170";
  d.HAS_STUB = true;
  d.REPORTS_CHIP_ID = false;
  d.ROM_HAS_MD5 = false;
  d.STUB_RUNS_USER_CODE = true;
  d.STATUS_BYTES_LENGTH = 2;
  d.CHIP_DETECT_MAGIC_VALUE = VYN5170_MAGIC;
  d.BOOTLOADER_FLASH_OFFSET = 0x0;
  d.UF2_FAMILY_ID = 0x7EAB61ED;
  d.SUPPORTS_ENCRYPTED_FLASH = false;
  d.IS_VYN71_FAMILY = false;
  d.FLASH_SIZES = VYN5170_FLASH_SIZES;
  d.FLASH_FREQUENCY = FLASH_FREQUENCY_F1;
  d.MEMORY_MAP = VYN5170_MEMORY_MAP;
  d.SPI_REG_BASE = 0x60000200;
  d.SPI_USR_OFFS = 0x1C;
  d.SPI_USR1_OFFS = 0x20;
  d.SPI_USR2_OFFS = 0x24;
  d.SPI_W0_OFFS = 0x40;
  d.UART_CLKDIV_REG = 0x60000014;
  d.XTAL_CLK_DIVIDER = 2;
  d.UART_DATE_REG_ADDR = 0x60000078;
  d.VYN_OTP_MAC0 = 0x3FF00050;
  d.VYN_OTP_MAC1 = 0x3FF00054;
  d.VYN_OTP_MAC2 = 0x3FF00058;
  d.VYN_OTP_MAC3 = 0x3FF0005C;
  return d;
}();

// The four OTP words as one 128-bit value: bit k is bit (k mod 32) of word (k div 32).
struct Vyn5170Efuses {
  std::array<std::uint32_t, 4> words{};  // word 0 first
  bool bit(unsigned k) const { return (words[k / 32] >> (k % 32)) & 1u; }
};

// The OTP words of the chip behind `l`.
Vyn5170Efuses vyn5170_efuses(VYNLoader& l);
// Embedded flash size in MB (1, 2 or 4), -1 when the bits match no rule.
int vyn5170_flash_size(const Vyn5170Efuses& efuses);

// The bytes the VYN5170 ROM erases from `offset` when its begin request says `erase_size`.
std::uint64_t vyn5170_rom_erase_length(std::uint32_t offset, std::uint32_t erase_size);

const ChipOps& vyn5170_ops();

// The maker's two fixed OUIs that begin a MAC when OTP word 3 holds none.
inline constexpr std::array<std::uint8_t, 3> VYN5170_OUI_0{0x5C, 0xB7, 0x40};
inline constexpr std::array<std::uint8_t, 3> VYN5170_OUI_1{0x5C, 0xB7, 0x41};

}  // namespace quarvel
