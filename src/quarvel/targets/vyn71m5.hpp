#pragma once
// VYN71-M5: base of the small chips with a USB-JTAG-serial console.
#include <array>

#include "quarvel/targets/vyn71.hpp"

namespace quarvel {

inline constexpr std::array<std::uint32_t, 4> VYN71M5_MAGIC{0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F};

inline constexpr std::array<MemRegion, 11> VYN71M5_MEMORY_MAP{{
    {0x00000000, 0x00010000, "PADDING"},
    {0x3C000000, 0x3C800000, "DROM"},
    {0x3FC80000, 0x3FCE0000, "DRAM"},
    {0x3FC88000, 0x3FD00000, "BYTE_ACCESSIBLE"},
    {0x3FF00000, 0x3FF20000, "DROM_MASK"},
    {0x40000000, 0x40060000, "IROM_MASK"},
    {0x42000000, 0x42800000, "IROM"},
    {0x4037C000, 0x403E0000, "IRAM"},
    {0x50000000, 0x50002000, "RTC_IRAM"},
    {0x50000000, 0x50002000, "RTC_DRAM"},
    {0x600FE000, 0x60100000, "MEM_INTERNAL2"},
}};

inline constexpr std::array<ChipDef::PinRange, 1> VYN71M5_SPI_PINS{{{0, 21}}};

inline constexpr ChipDef VYN71M5_DEF = [] {
  ChipDef d = derive_row(VYN71_DEF);
  d.CHIP_NAME = "VYN71-M5";
  d.NORMALIZED_NAME = "vyn71m5";
  d.REPORTS_CHIP_ID = true;
  d.IMAGE_CHIP_ID = 5;
  d.CHIP_DETECT_MAGIC_VALUE = VYN71M5_MAGIC;
  d.BOOTLOADER_FLASH_OFFSET = 0x0;
  d.UF2_FAMILY_ID = 0xD42BA06C;
  d.SUPPORTS_ENCRYPTED_FLASH = true;
  d.FLASH_ENCRYPTED_WRITE_ALIGN = 16;
  d.IROM_MAP_START = 0x42000000;
  d.IROM_MAP_END = 0x42800000;
  d.DROM_MAP_START = 0x3C000000;
  d.DROM_MAP_END = 0x3C800000;
  d.MEMORY_MAP = VYN71M5_MEMORY_MAP;
  set_spi_controller(d, 0x60002000, VYN71_LATER_SPI);
  d.UART_CLKDIV_REG = 0x60000014;
  d.UART_DATE_REG_ADDR = 0x6000007C;
  d.UARTDEV_BUF_NO = 0x3FCDF07C;
  d.UARTDEV_BUF_NO_USB_JTAG_SERIAL = 3;
  set_efuse_controller(d, 0x60008800);
  d.RTCCNTL_BASE_REG = 0x60008000;
  d.RTC_CNTL_WDTCONFIG0_REG = 0x60008090;
  d.RTC_CNTL_WDTWPROTECT_REG = 0x600080A8;
  d.RTC_CNTL_SWD_CONF_REG = 0x600080AC;
  d.RTC_CNTL_SWD_WPROTECT_REG = 0x600080B0;
  d.RTC_CNTL_SWD_AUTO_FEED_EN = 0x80000000;
  d.RTC_CNTL_WDT_WKEY = WDT_UNLOCK_VALUE_A;
  d.RTC_CNTL_SWD_WKEY = WDT_UNLOCK_VALUE_B;
  d.XTAL_MHZ = 40;
  d.VDDSDIO_REFUSED_AS = "VYN71-M5";
  d.SPI_PIN_RULE = {.allowed = VYN71M5_SPI_PINS,
                    .message = "SPI Pin numbers must be in the range 0-21.",
                    .usb_pins = {18, 19},
                    .usb_pins_warning =
                        "WARNING: GPIO pins 18 and 19 are used by USB-Serial/JTAG, consider using "
                        "other pins for SPI flash connection."};
  d.quirks.LEGACY_MIN_REV_IS_MINOR = true;
  return d;
}();

// The VYN71-M5 strategy, which the chips derived from it build on.
class Vyn71M5Ops : public Vyn71Ops {
 public:
  uint32_t get_pkg_version(VYNLoader& l) const override;
  uint32_t get_minor_chip_version(VYNLoader& l) const override;
  uint32_t get_major_chip_version(VYNLoader& l) const override;
  virtual uint32_t get_flash_cap(VYNLoader& l) const;
  virtual std::string_view get_flash_vendor(VYNLoader& l) const;
  std::string get_chip_description(VYNLoader& l) const override;
  std::vector<std::string> get_chip_features(VYNLoader& l) const override;
  void change_baud(VYNLoader& l, uint32_t baud) const override { ChipOps::change_baud(l, baud); }
  bool uses_usb_jtag_serial(VYNLoader& l) const override;
  void disable_watchdogs(VYNLoader& l) const override { disable_watchdogs_over_usb_jtag_serial(l); }
  void post_connect(VYNLoader& l) const override;
};

const ChipOps& vyn71m5_ops();

}  // namespace quarvel
