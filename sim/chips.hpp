#pragma once
// What the virtual chip knows about each member of the family: identity,
// register addresses of the peripherals the host drives, and where our
// stub program lives in RAM.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vynsim {

enum class Family { V5170, V71 };

struct RamWindow {
  uint32_t start;
  uint32_t end;  // exclusive
};

struct ChipDef {
  std::string name;     // normalized, e.g. "vyn71t6beta2"
  std::string display;  // e.g. "VYN71-T6(beta2)"
  Family family;
  std::vector<uint32_t> magic;
  int chip_id;      // -1: the chip reports none
  int secinfo_len;  // 0: ROM refuses the security-info command
  bool supports_encrypted_flash;
  // SPI flash controller
  uint32_t spi_base, spi_usr, spi_usr1, spi_usr2, spi_mosi_dlen, spi_miso_dlen, spi_w0;
  uint32_t uart_clkdiv_reg;
  int xtal_clk_divider;
  uint32_t uart_date_reg;
  uint32_t uartdev_buf_no;   // 0: none
  int uart_no_usb_otg;       // -1: no such console
  int uart_no_usb_jtag;      // -1: no such console
  uint32_t efuse_base;       // 0 on VYN71 and VYN5170 (own layouts)
  int crystal_mhz;           // default crystal
  int rom_assumed_xtal_mhz;  // crystal the ROM's baud divider assumes (0: the real one)
  std::string stub_suffix;   // "71t6" -> stub_flasher_71t6.json
  uint32_t stub_text_start, stub_data_start;
  std::vector<RamWindow> ram;

  bool has_length_regs() const { return spi_mosi_dlen != 0; }
  int rom_status_len() const { return family == Family::V71 ? 4 : 2; }
};

const std::vector<ChipDef>& all_chips();
// Accepts the normalized form or any spelling that normalizes to it.
const ChipDef* find_chip(const std::string& name);
std::string normalize_chip_name(const std::string& name);

}  // namespace vynsim
