// The catalogue and the constants every chip ends up with, read without a connection.
#include <gtest/gtest.h>

#include <set>

#include "quarvel/loader/loader.hpp"
#include "quarvel/targets/catalogue.hpp"
#include "quarvel/targets/catalogue_data.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {
namespace {

// Throws on an unknown name, so a misspelt row fails its test with that name instead of
// dereferencing a null pointer.
const ChipDef& chip(std::string_view name) {
  const ChipDef* d = find_chip(name);
  if (!d) throw std::logic_error("no chip " + std::string(name));
  return *d;
}

TEST(Catalogue, OrderAndNameForms) {
  // The order is part of the check, because the loop below uses one index for CHIP_LIST, ROM_LIST
  // and CHIP_DEFS. A new chip has to be entered here at its place in the catalogue.
  const std::array<std::string_view, 14> expected{"vyn5170", "vyn71",        "vyn71t4",      "vyn71t6beta2", "vyn71t6",
                                                  "vyn71m5", "vyn71m7beta",  "vyn71w8beta1", "vyn71w8beta2", "vyn71m1",
                                                  "vyn71m7", "vyn71m9beta3", "vyn71w8",      "vyn71q7"};
  EXPECT_EQ(CHIP_LIST, expected);
  for (size_t i = 0; i < CHIP_COUNT; ++i) {
    SCOPED_TRACE(std::string(CHIP_LIST[i]));
    // Compares addresses: both tables must point at the same definition, not at two equal ones.
    EXPECT_EQ(ROM_LIST[i], CHIP_DEFS[i].def);
    EXPECT_EQ(ROM_LIST[i]->NORMALIZED_NAME, CHIP_LIST[i]);
    // the three name forms agree
    EXPECT_EQ(expand_chip_name(CHIP_LIST[i]), ROM_LIST[i]->CHIP_NAME);
    // With the check above, this shows that expanding and stripping undo each other for each chip
    // in the list.
    EXPECT_EQ(strip_chip_name(ROM_LIST[i]->CHIP_NAME), CHIP_LIST[i]);
    EXPECT_EQ(find_chip(CHIP_LIST[i]), ROM_LIST[i]);
    // Index 0 is vyn5170, the one chip outside the family.
    EXPECT_EQ(ROM_LIST[i]->IS_VYN71_FAMILY, i != 0);
  }
  EXPECT_EQ(find_chip("VYN71-M5"), nullptr);  // display form is not a key
  EXPECT_EQ(find_chip("vyn71t6beta3"), nullptr);
  EXPECT_EQ(find_chip(""), nullptr);
}

TEST(Catalogue, MagicValuesAreDistinctAndSelectTheirChip) {
  std::set<uint32_t> seen;
  for (const auto& e : CHIP_DEFS)
    for (uint32_t v : e.def->CHIP_DETECT_MAGIC_VALUE) {
      // insert reports false when the value is already in the set, so a magic value listed twice
      // fails here, whether within one chip or between two.
      EXPECT_TRUE(seen.insert(v).second) << std::hex << v;
      // The search must return this very catalogue entry, hence the comparison by address.
      EXPECT_EQ(find_chip_by_magic(v), &e);
    }
  // Zero is a real magic value here and not a sign for "none"; only a value that no chip lists
  // gives a null pointer.
  EXPECT_EQ(find_chip_by_magic(0x00000000)->name, "vyn71q7");
  EXPECT_EQ(find_chip_by_magic(0x00000009)->name, "vyn71t6");
  EXPECT_EQ(find_chip_by_magic(0x4361606F)->name, "vyn71m5");
  EXPECT_EQ(find_chip_by_magic(0x12345678), nullptr);
}

TEST(Catalogue, ChipIdSearches) {
  // image headers: every chip with an IMAGE_CHIP_ID
  EXPECT_EQ(find_chip_by_image_id(0)->name, "vyn71");
  EXPECT_EQ(find_chip_by_image_id(2)->name, "vyn71t4");
  EXPECT_EQ(find_chip_by_image_id(5)->name, "vyn71m5");
  EXPECT_EQ(find_chip_by_image_id(7)->name, "vyn71m7beta");
  // An id that no chip has gives a null pointer, so callers have to test the result before using
  // it.
  EXPECT_EQ(find_chip_by_image_id(99), nullptr);
  // a connected chip's report: the chips that report none are passed over
  EXPECT_EQ(find_chip_by_reported_id(5)->name, "vyn71m5");
  EXPECT_EQ(find_chip_by_reported_id(18)->name, "vyn71q7");
  // 2 and 0 are the image ids of vyn71t4 and vyn71, and the image search above finds them. Both
  // chips have REPORTS_CHIP_ID off, so the same numbers in a report match nothing.
  EXPECT_EQ(find_chip_by_reported_id(2), nullptr);
  EXPECT_EQ(find_chip_by_reported_id(0), nullptr);
  EXPECT_EQ(find_chip_by_reported_id(99), nullptr);
}

// Expected values for one chip. An empty optional demands that the definition has no value either;
// it does not mean "not checked".
struct IdentityRow {
  std::string_view name;
  // Has to be optional because 0 is a valid id, that of vyn71, and cannot stand for a missing one.
  std::optional<uint32_t> image_chip_id;
  uint32_t bootloader_offset;
  uint32_t uf2;
  bool encrypted;
  std::optional<uint32_t> align;
  uint32_t status_bytes;
};

TEST(Catalogue, IdentityDetectionAndImageConstants) {
  const IdentityRow rows[] = {
      {"vyn5170", std::nullopt, 0x0, 0x7EAB61ED, false, std::nullopt, 2},
      {"vyn71", 0, 0x1000, 0x1C5F21B0, false, 32, 4},
      {"vyn71t4", 2, 0x1000, 0xBFDD4EEE, true, 16, 4},
      {"vyn71t6beta2", 4, 0x0, 0xC47E5767, true, 16, 4},
      {"vyn71t6", 9, 0x0, 0xC47E5767, true, 16, 4},
      {"vyn71m5", 5, 0x0, 0xD42BA06C, true, 16, 4},
      {"vyn71m7beta", 7, 0x0, 0xD42BA06C, true, 16, 4},
      {"vyn71w8beta1", 10, 0x0, 0xD42BA06C, true, 16, 4},
      {"vyn71w8beta2", 14, 0x0, 0xD42BA06C, true, 16, 4},
      {"vyn71m1", 12, 0x0, 0x2B88D29C, true, 16, 4},
      {"vyn71m7", 13, 0x0, 0x540DDF62, true, 16, 4},
      {"vyn71m9beta3", 17, 0x0, 0x540DDF62, true, 16, 4},
      {"vyn71w8", 16, 0x0, 0x332726F6, true, 16, 4},
      {"vyn71q7", 18, 0x2000, 0x3D308E94, true, 16, 4},
  };
  // The loop goes by the rows and not by the catalogue, so a chip added to the catalogue is
  // covered here only once it has a row.
  for (const auto& r : rows) {
    // All rows share the same checks, so a failure's source line alone would not tell which chip
    // it belongs to.
    SCOPED_TRACE(std::string(r.name));
    const ChipDef& d = chip(r.name);
    EXPECT_EQ(d.IMAGE_CHIP_ID, r.image_chip_id);
    EXPECT_EQ(d.BOOTLOADER_FLASH_OFFSET, r.bootloader_offset);
    EXPECT_EQ(d.UF2_FAMILY_ID, r.uf2);
    EXPECT_EQ(d.SUPPORTS_ENCRYPTED_FLASH, r.encrypted);
    EXPECT_EQ(d.FLASH_ENCRYPTED_WRITE_ALIGN, r.align);
    EXPECT_EQ(d.STATUS_BYTES_LENGTH, r.status_bytes);
    // These last three checks have no column because the value is the same for all the chips in
    // the table.
    EXPECT_EQ(d.FLASH_WRITE_SIZE, 0x400u);
    EXPECT_EQ(d.VYN_RAM_BLOCK, 0x1800u);
    EXPECT_TRUE(d.HAS_STUB);
  }
  // The generic definition is not part of the catalogue table and is the contrast to the rows
  // above: it has no stub.
  EXPECT_FALSE(VYNLOADER_DEF.HAS_STUB);
  EXPECT_EQ(VYNLOADER_DEF.CHIP_NAME, "Ondrel device");
}

TEST(Catalogue, CapabilitiesAndQuirksSitOnTheirOwnChips) {
  // A quirk belongs to one chip and is not passed on to the chips derived from its row.
  auto chips_with = [](auto flag) {
    // Collects the names in catalogue order. Comparing the full list proves two things at once:
    // the named chips have the flag, and no other chip does.
    std::vector<std::string_view> out;
    for (const auto& e : CHIP_DEFS)
      if (flag(*e.def)) out.push_back(e.name);
    return out;
  };
  using V = std::vector<std::string_view>;
  // Flags that most chips have are negated so that the list names the exceptions. Lists with
  // several names stand in parentheses because the macro would otherwise split its arguments at
  // the commas inside the braces.
  EXPECT_EQ(chips_with([](const ChipDef& d) { return !d.REPORTS_CHIP_ID; }), (V{"vyn5170", "vyn71", "vyn71t4"}));
  EXPECT_EQ(chips_with([](const ChipDef& d) { return !d.ROM_HAS_MD5; }), V{"vyn5170"});
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.STUB_RUNS_USER_CODE; }), V{"vyn5170"});
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.quirks.SLOW_BOOT_ON_FPGA; }), V{"vyn71"});
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.quirks.SPI_PADS_IN_EFUSE; }), V{"vyn71"});
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.quirks.ROM_LACKS_SECURITY_INFO; }), V{"vyn71"});
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.quirks.ROM_MISREADS_SEGMENT_END_AT_PAGE_START; }), V{"vyn71"});
  // The label is text and not a flag, so its beginning serves as the condition.
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.quirks.CRYPT_COUNT_LABEL.starts_with("Flash Crypt"); }),
            V{"vyn71"});
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.quirks.LOW_BAUD_CONNECT_NOTE; }), V{"vyn71m1"});
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.quirks.LEGACY_MIN_REV_IS_MINOR; }), V{"vyn71m5"});
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.quirks.STUB_HANDLES_OVER_16MB; }), V{"vyn71t6"});
  // over USB-OTG the ROMs of three chips shrink their RAM block, the stubs of two of them
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.USB_RAM_BLOCK == 0x800u; }),
            (V{"vyn71t4", "vyn71t6beta2", "vyn71t6"}));
  // vyn71t6beta2 is missing here although its ROM has the smaller block, so the two settings
  // cannot be derived from each other.
  EXPECT_EQ(chips_with([](const ChipDef& d) { return d.STUB_USB_OTG_BLOCK == 0x800u; }), (V{"vyn71t4", "vyn71t6"}));
}

// Holds only the first SPI_USR offset; the test derives its four neighbours from it. The three
// optional console numbers are empty where the chip defines none.
struct RegisterRow {
  std::string_view name;
  uint32_t spi_base, usr, w0;
  bool has_dlen;
  uint32_t clkdiv, xtal_div, date;
  std::optional<uint32_t> uartdev, usb_otg, usb_jtag;
};

TEST(Catalogue, SpiUartAndConsoleRegisters) {
  const RegisterRow rows[] = {
      {"vyn5170", 0x60000200, 0x1C, 0x40, false, 0x60000014, 2, 0x60000078, {}, {}, {}},
      {"vyn71", 0x3FF42000, 0x1C, 0x80, true, 0x3FF40014, 1, 0x60000078, {}, {}, {}},
      {"vyn71t4", 0x3F402000, 0x18, 0x58, true, 0x3F400014, 1, 0x60000078, 0x3FFFFD14, 2, {}},
      {"vyn71t6beta2", 0x60002000, 0x18, 0x58, true, 0x60000014, 1, 0x60000080, 0x3FCEF14C, 3, 4},
      {"vyn71t6", 0x60002000, 0x18, 0x58, true, 0x60000014, 1, 0x60000080, 0x3FCEF14C, 3, 4},
      {"vyn71m5", 0x60002000, 0x18, 0x58, true, 0x60000014, 1, 0x6000007C, 0x3FCDF07C, {}, 3},
      {"vyn71m7beta", 0x60002000, 0x18, 0x58, true, 0x60000014, 1, 0x00000500, 0x3FCDF07C, {}, 3},
      {"vyn71w8beta1", 0x60002000, 0x18, 0x58, true, 0x60000014, 1, 0x6000007C, 0x3FCDF07C, {}, 3},
      {"vyn71w8beta2", 0x60002000, 0x18, 0x58, true, 0x60000014, 1, 0x6000007C, 0x3FCDF07C, {}, 3},
      {"vyn71m1", 0x60002000, 0x18, 0x58, true, 0x60000014, 1, 0x6000007C, 0x3FCDF07C, {}, 3},
      {"vyn71m7", 0x60003000, 0x18, 0x58, true, 0x60000014, 1, 0x6000007C, 0x4087F580, {}, 3},
      {"vyn71m9beta3", 0x60003000, 0x18, 0x58, true, 0x60000014, 1, 0x6000007C, 0x4087F580, {}, 3},
      {"vyn71w8", 0x60003000, 0x18, 0x58, true, 0x60000014, 1, 0x6000007C, 0x4087F580, {}, 3},
      {"vyn71q7", 0x5008D000, 0x18, 0x58, true, 0x3FF40014, 1, 0x500CA08C, {}, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    const ChipDef& d = chip(r.name);
    EXPECT_EQ(d.SPI_REG_BASE, r.spi_base);
    EXPECT_EQ(d.SPI_USR_OFFS, r.usr);
    // The registers follow each other in steps of 4. For vyn71, usr 0x1C puts USR1 at 0x20, USR2
    // at 0x24, MOSI_DLEN at 0x28 and MISO_DLEN at 0x2C.
    EXPECT_EQ(d.SPI_USR1_OFFS, r.usr + 4);
    EXPECT_EQ(d.SPI_USR2_OFFS, r.usr + 8);
    EXPECT_EQ(d.SPI_W0_OFFS, r.w0);
    // Also catches a length register that is defined where the table says there is none, as for
    // vyn5170.
    EXPECT_EQ(d.SPI_MOSI_DLEN_OFFS.has_value(), r.has_dlen);
    // The offsets are dereferenced only for chips expected to have them, since reading an empty
    // optional is undefined.
    if (r.has_dlen) {
      EXPECT_EQ(*d.SPI_MOSI_DLEN_OFFS, r.usr + 12);
      EXPECT_EQ(*d.SPI_MISO_DLEN_OFFS, r.usr + 16);
    }
    EXPECT_EQ(d.UART_CLKDIV_REG, r.clkdiv);
    EXPECT_EQ(d.XTAL_CLK_DIVIDER, r.xtal_div);
    EXPECT_EQ(d.UART_DATE_REG_ADDR, r.date);
    // An optional compares directly with an optional: two empty ones are equal, and an empty one
    // differs from any number, even 0.
    EXPECT_EQ(d.UARTDEV_BUF_NO, r.uartdev);
    EXPECT_EQ(d.UARTDEV_BUF_NO_USB_OTG, r.usb_otg);
    EXPECT_EQ(d.UARTDEV_BUF_NO_USB_JTAG_SERIAL, r.usb_jtag);
  }
}

TEST(Catalogue, EfuseAddressesStayWithTheClassThatDefinesThem) {
  // VYN71-T6(beta2) reads at VYN71-T6's addresses
  EXPECT_EQ(chip("vyn71t6beta2").EFUSE_BLOCK1_ADDR, 0x60007044u);
  // Block 1 lies at +0x44 and block 2 at +0x5C from the base 0x60007000.
  EXPECT_EQ(chip("vyn71t6beta2").EFUSE_BLOCK2_ADDR, 0x6000705Cu);
  // VYN71-M1's MAC starts at block 2, VYN71-M5's at block 1
  EXPECT_EQ(chip("vyn71m1").MAC_EFUSE_REG, 0x60008840u);
  // Both chips have the base 0x60008800, so the two MAC addresses differ only in the offset, 0x40
  // against 0x44.
  EXPECT_EQ(chip("vyn71m5").MAC_EFUSE_REG, 0x60008844u);
  EXPECT_EQ(chip("vyn71w8beta2").EFUSE_PURPOSE_KEY_REG[0], 0x6001A034u);
  // The first and the last of the six key purposes lie in different words, at +0x34 and +0x38 from
  // 0x6001A000.
  EXPECT_EQ(chip("vyn71w8beta2").EFUSE_PURPOSE_KEY_REG[5], 0x6001A038u);
  EXPECT_EQ(chip("vyn71w8").EFUSE_SECURE_BOOT_EN_REG, 0x600B0838u);
  EXPECT_EQ(chip("vyn71q7").EFUSE_RD_REG_BASE, 0x5012D030u);
  // 0x3F41A000 + 0x3C, which is 0xC above this chip's read register base at +0x30.
  EXPECT_EQ(chip("vyn71t4").EFUSE_RD_REPEAT_DATA3_REG, 0x3F41A03Cu);
  EXPECT_EQ(chip("vyn71").EFUSE_RD_REG_BASE, 0x3FF5A000u);
}

TEST(Catalogue, FlashParameterTables) {
  EXPECT_EQ(VYNLoader::parse_flash_freq_arg(chip("vyn71m7"), "80m"), 0x0);
  // The same code as for 80m: on this chip two frequencies share 0x0, so a code cannot be turned
  // back into one frequency.
  EXPECT_EQ(VYNLoader::parse_flash_freq_arg(chip("vyn71m7"), "40m"), 0x0);
  EXPECT_EQ(VYNLoader::parse_flash_freq_arg(chip("vyn71m9beta3"), "80m"), 0xF);
  // 0xF means 60m here and 80m on vyn71m9beta3 above, so a code has a meaning only together with
  // its chip.
  EXPECT_EQ(VYNLoader::parse_flash_freq_arg(chip("vyn71m1"), "60m"), 0xF);
  EXPECT_EQ(VYNLoader::parse_flash_freq_arg(chip("vyn71w8beta2"), "12m"), 0x2);
  for (auto name : {"vyn71m7", "vyn71m9beta3"}) {
    try {
      VYNLoader::parse_flash_freq_arg(chip(name), "26m");
      ADD_FAILURE() << name;
    } catch (const FatalError& e) {
      // The message lists the chip's own frequencies, and their order is part of what is checked.
      EXPECT_TRUE(std::string(e.what()).ends_with("Supported frequencies: 80m, 40m, 20m")) << e.what();
    }
  }
  EXPECT_EQ(VYNLoader::parse_flash_size_arg(chip("vyn5170"), "256KB"), 0x10);
  // The codes do not rise with the size: 256KB is 0x10 but 512KB is 0x00.
  EXPECT_EQ(VYNLoader::parse_flash_size_arg(chip("vyn5170"), "512KB"), 0x00);
  EXPECT_EQ(VYNLoader::parse_flash_size_arg(chip("vyn5170"), "16MB"), 0x90);
  EXPECT_EQ(VYNLoader::parse_flash_size_arg(chip("vyn71q7"), "128MB"), 0x70);
  // Starts at 1 to leave out vyn5170, the one chip that accepts 256KB.
  for (size_t i = 1; i < CHIP_COUNT; ++i)
    EXPECT_THROW(VYNLoader::parse_flash_size_arg(*ROM_LIST[i], "256KB"), FatalError) << CHIP_LIST[i];
}

// Names each region that contains the address, in map order. Regions may overlap, so there can be
// several names or none. The start belongs to a region and the end does not.
std::vector<std::string_view> regions(const ChipDef& d, uint32_t addr) {
  std::vector<std::string_view> out;
  for (const auto& r : d.MEMORY_MAP)
    if (addr >= r.start && addr < r.end) out.push_back(r.name);
  return out;
}

TEST(Catalogue, MemoryMaps) {
  using V = std::vector<std::string_view>;
  // One address can lie in three regions at once, so code that looks up an address must not stop
  // at the first match if it needs a particular name.
  EXPECT_EQ(regions(chip("vyn71t4"), 0x3FF9E000), (V{"RTC_DRAM", "BYTE_ACCESSIBLE", "MEM_INTERNAL"}));
  EXPECT_TRUE(chip("vyn71w8beta1").MEMORY_MAP.empty());
  // Two chips have no map at all; a lookup there finds nothing for any address.
  EXPECT_TRUE(chip("vyn71w8beta2").MEMORY_MAP.empty());
  EXPECT_EQ(regions(chip("vyn71"), 0x40000000), (V{"IROM"}));
  EXPECT_EQ(regions(chip("vyn71"), 0x400D0000), (V{"IROM"}));
  EXPECT_EQ(regions(chip("vyn71"), 0x3FFFFFFC), (V{"BYTE_ACCESSIBLE", "DRAM"}));  // DIRAM_DRAM ends below
  EXPECT_EQ(regions(chip("vyn5170"), 0x40201000), V{});
  // The region begins after 0x40201000 and at 0x40201010 at the latest, while the flash window of
  // this chip begins at 0x40200000. The memory map and the window are separate data and need not
  // agree.
  EXPECT_EQ(regions(chip("vyn5170"), 0x40201010), (V{"IROM"}));
  // The same address serves as instruction and as data memory and is listed under both names.
  EXPECT_EQ(regions(chip("vyn71m7beta"), 0x50000000), (V{"RTC_IRAM", "RTC_DRAM"}));
  EXPECT_EQ(regions(chip("vyn71m9beta3"), 0x41000000), (V{"IROM"}));
  EXPECT_EQ(regions(chip("vyn71w8"), 0x42800000), (V{"DROM"}));
  // Compares only the number of regions, not their contents.
  EXPECT_EQ(chip("vyn71t6beta2").MEMORY_MAP.size(), chip("vyn71t6").MEMORY_MAP.size());
  // flash windows
  EXPECT_EQ(chip("vyn5170").IROM_MAP_START, 0x40200000u);
  // This chip has no data window, so users of DROM_MAP_START must be ready for an empty value.
  EXPECT_FALSE(chip("vyn5170").DROM_MAP_START.has_value());
  EXPECT_EQ(chip("vyn71m7").DROM_MAP_START, 0x42800000u);
  EXPECT_EQ(chip("vyn71m1").IROM_MAP_END, 0x42400000u);
}

// The instruction window is required for each chip, while the data window may be missing.
struct WindowRow {
  std::string_view name;
  uint32_t irom_start, irom_end;
  std::optional<uint32_t> drom_start, drom_end;
};

// The data window can lie apart from the instruction window, directly behind it or on top of it.
// For vyn71m7 the first ends at 0x42800000 where the second starts, so ends are exclusive. For
// vyn71m9beta3 and vyn71q7 both are the same range, and an address alone does not tell code from
// data.
TEST(Catalogue, FlashMappedWindowsOfEveryChip) {
  const WindowRow rows[] = {
      {"vyn5170", 0x40200000, 0x40300000, {}, {}},
      {"vyn71", 0x400D0000, 0x40400000, 0x3F400000, 0x3F800000},
      {"vyn71t4", 0x40080000, 0x40B80000, 0x3F000000, 0x3F3F0000},
      {"vyn71t6beta2", 0x42000000, 0x44000000, 0x3C000000, 0x3E000000},
      {"vyn71t6", 0x42000000, 0x44000000, 0x3C000000, 0x3E000000},
      {"vyn71m5", 0x42000000, 0x42800000, 0x3C000000, 0x3C800000},
      {"vyn71m7beta", 0x42000000, 0x42800000, 0x3C000000, 0x3C800000},
      {"vyn71w8beta1", 0x42000000, 0x42800000, 0x3C000000, 0x3C800000},
      {"vyn71w8beta2", 0x42000000, 0x42800000, 0x3C000000, 0x3C800000},
      {"vyn71m1", 0x42000000, 0x42400000, 0x3C000000, 0x3C400000},
      {"vyn71m7", 0x42000000, 0x42800000, 0x42800000, 0x43000000},
      {"vyn71m9beta3", 0x41000000, 0x41800000, 0x41000000, 0x41800000},
      {"vyn71w8", 0x42000000, 0x42800000, 0x42800000, 0x43000000},
      {"vyn71q7", 0x40000000, 0x4C000000, 0x40000000, 0x4C000000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    const ChipDef& d = chip(r.name);
    EXPECT_EQ(d.IROM_MAP_START, r.irom_start);
    EXPECT_EQ(d.IROM_MAP_END, r.irom_end);
    // Needs no branch for vyn5170: its empty columns match the empty fields.
    EXPECT_EQ(d.DROM_MAP_START, r.drom_start);
    EXPECT_EQ(d.DROM_MAP_END, r.drom_end);
  }
}

// All the addresses are optional: vyn5170 has none of them and vyn71 only the read base.
struct EfuseRow {
  std::string_view name;
  std::optional<uint32_t> base, rd_base, block1, block2, mac;
};

TEST(Catalogue, EfuseBlockAddressesOfEveryChip) {
  const EfuseRow rows[] = {
      {"vyn5170", {}, {}, {}, {}, {}},
      {"vyn71", {}, 0x3FF5A000, {}, {}, {}},
      {"vyn71t4", 0x3F41A000, 0x3F41A030, 0x3F41A044, 0x3F41A05C, 0x3F41A044},
      {"vyn71t6beta2", 0x60007000, 0x60007030, 0x60007044, 0x6000705C, 0x60007044},
      {"vyn71t6", 0x60007000, 0x60007030, 0x60007044, 0x6000705C, 0x60007044},
      {"vyn71m5", 0x60008800, 0x60008830, 0x60008844, {}, 0x60008844},
      {"vyn71m7beta", 0x60008800, 0x60008830, 0x60008844, {}, 0x60008844},
      {"vyn71m1", 0x60008800, 0x60008830, 0x60008844, 0x60008840, 0x60008840},
      {"vyn71w8beta1", 0x6001A000, 0x6001A030, 0x6001A044, {}, 0x6001A044},
      {"vyn71w8beta2", 0x6001A000, 0x6001A030, 0x6001A044, {}, 0x6001A044},
      {"vyn71m7", 0x600B0800, 0x600B0830, 0x600B0844, {}, 0x600B0844},
      {"vyn71m9beta3", 0x600B0800, 0x600B0830, 0x600B0844, {}, 0x600B0844},
      {"vyn71w8", 0x600B0800, 0x600B0830, 0x600B0844, {}, 0x600B0844},
      {"vyn71q7", 0x5012D000, 0x5012D030, 0x5012D044, {}, 0x5012D044},
  };
  // Rows are looked up by name, so their order need not follow the catalogue.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    const ChipDef& d = chip(r.name);
    EXPECT_EQ(d.EFUSE_BASE, r.base);
    // Where a base exists, the read registers start at +0x30; for vyn71t4 that is 0x3F41A000 +
    // 0x30 = 0x3F41A030.
    EXPECT_EQ(d.EFUSE_RD_REG_BASE, r.rd_base);
    EXPECT_EQ(d.EFUSE_BLOCK1_ADDR, r.block1);
    EXPECT_EQ(d.EFUSE_BLOCK2_ADDR, r.block2);
    // Equals block 1 at +0x44 in each row that has a base, except vyn71m1, where it is block 2 at
    // +0x40. Code for the MAC should therefore use this field and not block 1.
    EXPECT_EQ(d.MAC_EFUSE_REG, r.mac);
    // Without a base there is nothing to derive the key registers from, so vyn5170 and vyn71 skip
    // these checks.
    if (r.base) {
      // key purposes: two fields in the word at +0x34, four in the word at +0x38
      const std::array<uint32_t, 6> regs{*r.base + 0x34, *r.base + 0x34, *r.base + 0x38,
                                         *r.base + 0x38, *r.base + 0x38, *r.base + 0x38};
      EXPECT_EQ(d.EFUSE_PURPOSE_KEY_REG, regs);
      // Belongs to the registers above index by index: key 1 is read from the word at +0x34
      // shifted by 28, key 2 from the word at +0x38 shifted by 0. Changing one array without the
      // other would read a different key's field.
      EXPECT_EQ(d.EFUSE_PURPOSE_KEY_SHIFT, (std::array<uint32_t, 6>{24, 28, 0, 4, 8, 12}));
    }
  }
}

}  // namespace
}  // namespace quarvel
