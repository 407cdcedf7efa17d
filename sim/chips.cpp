/*
 * Supplies the fixed table of virtual chips and finds an entry by name. The table is assembled by
 * one builder function that passes each chip's values through a field-by-field helper; chips with
 * the same flash controller or memory map share one layout constant or window list. It is built
 * once, on first use, and never changes afterwards, so lookups can hand out plain pointers into
 * it. Lookups normalize only the name they are given, so every stored name must already be in
 * normalized form.
 */
#include "chips.hpp"

#include <algorithm>
#include <cctype>

namespace vynsim {
namespace {

// The constants below fill this by position, so the field order must not change on its own. A mosi
// of 0 means there are no length registers: ChipDef::has_length_regs() tests just that value, as
// for kSpi5170.
struct SpiLayout {
  uint32_t base, usr, usr1, usr2, mosi, miso, w0;
};
constexpr SpiLayout kSpi5170{0x60000200, 0x1C, 0x20, 0x24, 0, 0, 0x40};
constexpr SpiLayout kSpi71{0x3FF42000, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x80};
constexpr SpiLayout kSpiT4{0x3F402000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};
// Same register values as kSpiT4, kSpiM7 and kSpiQ7; only the base differs.
constexpr SpiLayout kSpiNew{0x60002000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};
constexpr SpiLayout kSpiM7{0x60003000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};
constexpr SpiLayout kSpiQ7{0x5008D000, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x58};

// Arguments are matched by position and many neighbours share a type, so two swapped values, such
// as text and data or xtal and rom_xtal, still compile. Check a new entry against this parameter
// list.
ChipDef make(std::string name, std::string display, Family fam, std::vector<uint32_t> magic, int chip_id, int secinfo,
             bool enc, SpiLayout spi, uint32_t clkdiv, int xdiv, uint32_t date, uint32_t bufno, int otg, int jtag,
             uint32_t efuse, int xtal, int rom_xtal, std::string stub, uint32_t text, uint32_t data,
             std::vector<RamWindow> ram) {
  ChipDef c;
  c.name = std::move(name);
  c.display = std::move(display);
  c.family = fam;
  c.magic = std::move(magic);
  c.chip_id = chip_id;
  c.secinfo_len = secinfo;
  c.supports_encrypted_flash = enc;
  c.spi_base = spi.base;
  c.spi_usr = spi.usr;
  c.spi_usr1 = spi.usr1;
  c.spi_usr2 = spi.usr2;
  c.spi_mosi_dlen = spi.mosi;
  c.spi_miso_dlen = spi.miso;
  c.spi_w0 = spi.w0;
  c.uart_clkdiv_reg = clkdiv;
  c.xtal_clk_divider = xdiv;
  c.uart_date_reg = date;
  c.uartdev_buf_no = bufno;
  c.uart_no_usb_otg = otg;
  c.uart_no_usb_jtag = jtag;
  c.efuse_base = efuse;
  c.crystal_mhz = xtal;
  c.rom_assumed_xtal_mhz = rom_xtal;
  c.stub_suffix = std::move(stub);
  c.stub_text_start = text;
  c.stub_data_start = data;
  c.ram = std::move(ram);
  return c;
}

std::vector<ChipDef> build() {
  using F = Family;
  // Window ends are exclusive: {0x40100000, 0x40108000} covers 0x8000 bytes and its last address
  // is 0x40107FFF.
  const std::vector<RamWindow> ram5170{{0x3FFE8000, 0x40000000}, {0x40100000, 0x40108000}};
  const std::vector<RamWindow> ram71{
      {0x3FF80000, 0x3FF82000}, {0x3FF90000, 0x40000000}, {0x40080000, 0x400C2000}, {0x50000000, 0x50002000}};
  const std::vector<RamWindow> ramT4{{0x3FF9E000, 0x40072000}, {0x50000000, 0x50002000}};
  const std::vector<RamWindow> ramT6{
      {0x3FC88000, 0x3FD00000}, {0x40370000, 0x403E2000}, {0x600FE000, 0x60100000}, {0x50000000, 0x50002000}};
  const std::vector<RamWindow> ramM5{
      {0x3FC80000, 0x3FD00000}, {0x4037C000, 0x403E0000}, {0x50000000, 0x50002000}, {0x600FE000, 0x60100000}};
  const std::vector<RamWindow> ramM1{{0x3FC88000, 0x3FD00000}, {0x4037C000, 0x403C0000}};
  const std::vector<RamWindow> ramM7{{0x40800000, 0x40880000}, {0x50000000, 0x50004000}, {0x600FE000, 0x60100000}};
  const std::vector<RamWindow> ramQ7{{0x4FF00000, 0x4FFA0000}, {0x50108000, 0x50110000}, {0x600FE000, 0x60100000}};
  std::vector<ChipDef> v;
  // Here -1 stands for no chip ID and for no USB consoles, and the 0 after the ID makes the ROM
  // refuse the security-info command.
  v.push_back(make("vyn5170", "VYN5170", F::V5170, {0xFFF0C101}, -1, 0, false, kSpi5170, 0x60000014, 2, 0x60000078, 0,
                   -1, -1, 0, 26, 0, "5170", 0x40101000, 0x3FFE9000, ram5170));
  // Chip ID 0 is a real ID here; only -1 means that the chip reports none.
  v.push_back(make("vyn71", "VYN71", F::V71, {0x00F01D83}, 0, 0, false, kSpi71, 0x3FF40014, 1, 0x60000078, 0, -1, -1, 0,
                   40, 0, "71", 0x4009E000, 0x3FFFE000, ram71));
  v.push_back(make("vyn71t4", "VYN71-T4", F::V71, {0x000007C6}, 2, 12, true, kSpiT4, 0x3F400014, 1, 0x60000078,
                   0x3FFFFD14, 2, -1, 0x3F41A000, 40, 0, "71t4", 0x4006E000, 0x3FFFE000, ramT4));
  // Shares every register address and RAM value with vyn71t6 below; names, magic, chip ID and stub
  // suffix differ.
  v.push_back(make("vyn71t6beta2", "VYN71-T6(beta2)", F::V71, {0xEB004136}, 4, 20, true, kSpiNew, 0x60000014, 1,
                   0x60000080, 0x3FCEF14C, 3, 4, 0x60007000, 40, 0, "71t6beta2", 0x403DE000, 0x3FCFE000, ramT6));
  v.push_back(make("vyn71t6", "VYN71-T6", F::V71, {0x00000009}, 9, 20, true, kSpiNew, 0x60000014, 1, 0x60000080,
                   0x3FCEF14C, 3, 4, 0x60007000, 40, 0, "71t6", 0x403DE000, 0x3FCFE000, ramT6));
  v.push_back(make("vyn71m5", "VYN71-M5", F::V71, {0x6921506F, 0x1B31506F, 0x4881606F, 0x4361606F}, 5, 20, true,
                   kSpiNew, 0x60000014, 1, 0x6000007C, 0x3FCDF07C, -1, 3, 0x60008800, 40, 0, "71m5", 0x403DE000,
                   0x3FCDE000, ramM5));
  v.push_back(make("vyn71m7beta", "VYN71-M7(beta)", F::V71, {0x0DA1806F}, 7, 20, true, kSpiNew, 0x60000014, 1,
                   0x00000500, 0x3FCDF07C, -1, 3, 0x60008800, 40, 0, "71m7beta", 0x403DE000, 0x3FCDE000, ramM5));
  v.push_back(make("vyn71w8beta1", "VYN71-W8(beta1)", F::V71, {0xCA26CC22}, 10, 20, true, kSpiNew, 0x60000014, 1,
                   0x6000007C, 0x3FCDF07C, -1, 3, 0x6001A000, 32, 0, "71w8beta1", 0x403DE000, 0x3FCDE000, ramM5));
  v.push_back(make("vyn71w8beta2", "VYN71-W8(beta2)", F::V71, {0x6881B06F}, 14, 20, true, kSpiNew, 0x60000014, 1,
                   0x6000007C, 0x3FCDF07C, -1, 3, 0x6001A000, 32, 0, "71w8beta2", 0x403DE000, 0x3FCDE000, ramM5));
  // The pair 40, 40 is the default crystal and the crystal the ROM's baud divider assumes. Most
  // entries give 0 for the second, which means the real crystal.
  v.push_back(make("vyn71m1", "VYN71-M1", F::V71, {0x6F51306F, 0x7C41A06F}, 12, 20, true, kSpiNew, 0x60000014, 1,
                   0x6000007C, 0x3FCDF07C, -1, 3, 0x60008800, 40, 40, "71m1", 0x403BE000, 0x3FCDE000, ramM1));
  v.push_back(make("vyn71m7", "VYN71-M7", F::V71, {0x2CE0806F}, 13, 20, true, kSpiM7, 0x60000014, 1, 0x6000007C,
                   0x4087F580, -1, 3, 0x600B0800, 40, 0, "71m7", 0x4087A000, 0x4087E000, ramM7));
  v.push_back(make("vyn71m9beta3", "VYN71-M9(beta3)", F::V71, {0xE10D8082}, 17, 20, true, kSpiM7, 0x60000014, 1,
                   0x6000007C, 0x4087F580, -1, 3, 0x600B0800, 40, 40, "71m9beta3", 0x4087A000, 0x4087E000, ramM7));
  v.push_back(make("vyn71w8", "VYN71-W8", F::V71, {0xD7B73E80}, 16, 20, true, kSpiM7, 0x60000014, 1, 0x6000007C,
                   0x4087F580, -1, 3, 0x600B0800, 32, 0, "71w8", 0x4087A000, 0x4087E000, ramM7));
  v.push_back(make("vyn71q7", "VYN71-Q7", F::V71, {0x00000000}, 18, 20, true, kSpiQ7, 0x3FF40014, 1, 0x500CA08C, 0, -1,
                   -1, 0x5012D000, 40, 0, "71q7", 0x4FF9A000, 0x4FF9E000, ramQ7));
  return v;
}

}  // namespace

// The local static is built on the first call, and later calls return the same vector, so
// references and pointers into it stay valid until the program ends.
const std::vector<ChipDef>& all_chips() {
  static const std::vector<ChipDef> chips = build();
  return chips;
}

// Drops separators and brackets and lowers the rest: "VYN71-T6(beta2)" becomes "vyn71t6beta2".
std::string normalize_chip_name(const std::string& name) {
  std::string out;
  for (char ch : name) {
    if (ch == '-' || ch == '(' || ch == ')' || ch == ' ' || ch == '_') continue;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  return out;
}

// Returns null for an unknown name. The entry belongs to the static table, so the caller must not
// delete it.
const ChipDef* find_chip(const std::string& name) {
  const std::string n = normalize_chip_name(name);
  for (const auto& c : all_chips())
    if (c.name == n) return &c;
  return nullptr;
}

}  // namespace vynsim
