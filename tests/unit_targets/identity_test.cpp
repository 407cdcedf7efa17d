// Chip descriptions, features, revisions, crystal and MAC decoded from a fake register map.
#include <gtest/gtest.h>

#include <functional>

#include "quarvel/targets/catalogue_data.hpp"
#include "quarvel/util/console.hpp"
#include "unit_targets/rig.hpp"

namespace quarvel {
namespace {

using targets_test::FakeChip;

using targets_test::ChipRig;

using Setup = std::function<void(FakeChip&)>;
using V = std::vector<std::string>;

using targets_test::W;
// Bit 31 of this register carries the third major-revision bit of VYN71; the other two bits and
// the minor sit in W(3) and W(5).
constexpr uint32_t APB_DATE = 0x3FF6607C;

// VYN71 revision: (bit0, bit1, bit2) and minor
Setup vyn71_rev(int b0, int b1, int b2, uint32_t minor) {
  // Captures by value because the returned function runs after the arguments are gone.
  // FakeChip::set changes only the named bits, so this can be combined with other setups that use
  // W(3) or W(5).
  return [=](FakeChip& c) {
    c.set(W(3), 15, 15, b0);
    c.set(W(5), 20, 20, b1);
    c.set(APB_DATE, 31, 31, b2);
    c.set(W(5), 24, 25, minor);
  };
}
// Builds on a revision setup, which runs first; the fields written here do not overlap those of
// vyn71_rev. The package number is split over W(3): its low three bits go to bits 9..11 and the
// fourth to bit 2. Package 8 therefore writes 0 into bits 9..11 and 1 into bit 2, which tells it
// apart from package 0.
Setup vyn71_pkg(uint32_t pkg, bool single_core, Setup rev) {
  return [=](FakeChip& c) {
    rev(c);
    c.set(W(3), 9, 11, pkg & 7);
    c.set(W(3), 2, 2, pkg >> 3);
    c.set(W(3), 0, 0, single_core);
  };
}
// Leaves the register map as the rig made it. It serves both as a case that relies on default
// register values and as the empty revision step of vyn71_pkg.
Setup none() {
  return [](FakeChip&) {};
}
// Runs the steps in the order given, so a later step wins where two write the same bits. The list
// is copied into a vector because the array behind an initializer_list is gone once the calling
// expression ends, while the returned function is kept in a case table and run later.
Setup all(std::initializer_list<Setup> steps) {
  std::vector<Setup> v(steps);
  return [v](FakeChip& c) {
    for (const auto& s : v) s(c);
  };
}
// Sets one bit field and keeps the rest of the word, so several fields of one register can be
// stacked with all(). A value wider than the field is cut to fit by the mask in FakeChip::set.
Setup field(uint32_t addr, unsigned lo, unsigned hi, uint32_t value) {
  return [=](FakeChip& c) { c.set(addr, lo, hi, value); };
}

// One row of the description table: registers to prepare on a fresh chip of the named kind, and
// the exact text expected. The view refers to a string literal, so it stays valid for the whole
// test.
struct DescCase {
  std::string_view chip;
  Setup setup;
  std::string description;
};

TEST(Identity, Descriptions) {
  // Base addresses of register blocks, to which the rows add byte offsets: + 12 is the fourth
  // 32-bit word of a block, + 16 the fifth and + 20 the sixth. T6_B2 lies 0x18 bytes, or six
  // words, after T6_B1.
  const uint32_t T4_B1 = 0x3F41A044, T6_B1 = 0x60007044, T6_B2 = 0x6000705C, M5_B1 = 0x60008844;
  const uint32_t W8B_B1 = 0x6001A044, M1_B2 = 0x60008840, M7_B1 = 0x600B0844;
  // Minor revisions of several chips are split into a low three-bit part and a separate top bit
  // worth 8: on VYN71-M5 a top bit of 1 and a low part of 3 give 8 + 3 = 11, shown as v0.11. For
  // VYN71-T4, flash 2 with PSRAM 1 makes key 102, a known name, while flash 1 with PSRAM 1 makes
  // 101 and is reported as unknown. The first VYN71-T6 row has block version 1.1 and raw revision
  // 2.8 and reads v0.0; the third shares that block version, but its raw 1.3 is kept.
  const DescCase cases[] = {
      // VYN71: package, core count and the rev3 suffix
      {"vyn71", vyn71_pkg(1, false, vyn71_rev(1, 1, 1, 0)), "VYN71-K0LM-V3 (revision v3.0)"},
      {"vyn71", vyn71_pkg(1, true, vyn71_rev(1, 1, 1, 0)), "VYN71-J0LM (revision v3.0)"},
      {"vyn71", vyn71_pkg(7, false, vyn71_rev(1, 1, 1, 1)), "VYN71-K0LMK2-V3-V3 (revision v3.1)"},
      {"vyn71", vyn71_pkg(5, false, vyn71_rev(1, 0, 0, 0)), "VYN71-TAVO-K4 (revision v1.0)"},
      {"vyn71", vyn71_pkg(5, false, vyn71_rev(1, 1, 1, 2)), "VYN71-TAVO-V3 (revision v3.2)"},
      {"vyn71", vyn71_pkg(3, false, vyn71_rev(1, 0, 0, 0)), "unknown VYN71 (revision v1.0)"},
      {"vyn71", vyn71_pkg(0, false, vyn71_rev(1, 1, 0, 1)), "VYN71-K0LMQ6 (revision v2.1)"},
      {"vyn71", vyn71_pkg(0, true, vyn71_rev(1, 1, 1, 0)), "VYN71-J0LMQ6 (revision v3.0)"},
      {"vyn71", vyn71_pkg(2, false, vyn71_rev(0, 1, 0, 0)), "VYN71-K2LM (revision v0.0)"},
      {"vyn71", vyn71_pkg(4, false, vyn71_rev(0, 0, 1, 0)), "VYN71-R4LMP (revision v0.0)"},
      {"vyn71", vyn71_pkg(6, false, vyn71_rev(0, 0, 0, 3)), "VYN71-TAVO-V3-02 (revision v0.3)"},
      {"vyn71", vyn71_pkg(8, false, vyn71_rev(0, 0, 0, 0)), "unknown VYN71 (revision v0.0)"},  // package bit 3
      // VYN71-T4: key = flash cap + 100 * PSRAM cap; minor split over two words
      {"vyn71t4", all({field(T4_B1 + 12, 21, 24, 2), field(T4_B1 + 12, 28, 31, 1)}), "VYN71-T4LGK2 (revision v0.0)"},
      {"vyn71t4", all({field(T4_B1 + 12, 21, 24, 1), field(T4_B1 + 12, 28, 31, 1)}),
       "unknown VYN71-T4 (revision v0.0)"},
      {"vyn71t4",
       all({field(T4_B1 + 12, 28, 31, 1), field(T4_B1 + 12, 18, 19, 1), field(T4_B1 + 12, 20, 20, 1),
            field(T4_B1 + 16, 4, 6, 3)}),
       "VYN71-T4K2 (revision v1.11)"},
      {"vyn71t4", field(T4_B1 + 12, 21, 24, 1), "VYN71-T4LP2 (revision v0.0)"},
      {"vyn71t4", field(T4_B1 + 12, 21, 24, 2), "VYN71-T4LP4 (revision v0.0)"},
      {"vyn71t4", none(), "VYN71-T4 (revision v0.0)"},
      // VYN71-T6: first silicon reads v0.0 whatever its raw major revision
      {"vyn71t6",
       all({field(T6_B1 + 12, 21, 23, 1), field(T6_B1 + 20, 23, 23, 1), field(T6_B1 + 20, 24, 25, 2),
            field(T6_B2 + 16, 0, 1, 1), field(T6_B1 + 12, 24, 26, 1)}),
       "VYN71-T6-TAVO-1 (LGA56) (revision v0.0)"},
      {"vyn71t6", all({field(T6_B1 + 20, 23, 23, 1), field(T6_B1 + 20, 24, 25, 2), field(T6_B2 + 16, 0, 1, 1)}),
       "VYN71-T6 (QFN56) (revision v2.8)"},  // block version 1.0: not first silicon
      {"vyn71t6",
       all({field(T6_B1 + 12, 18, 20, 3), field(T6_B1 + 20, 24, 25, 1), field(T6_B2 + 16, 0, 1, 1),
            field(T6_B1 + 12, 24, 26, 1)}),
       "VYN71-T6 (QFN56) (revision v1.3)"},
      {"vyn71t6", field(T6_B1 + 12, 21, 23, 5), "unknown VYN71-T6 (revision v0.0)"},
      {"vyn71t6beta2", all({field(T6_B1 + 12, 21, 23, 1), field(T6_B1 + 20, 24, 25, 1)}),
       "VYN71-T6-TAVO-1 (LGA56) (revision v1.0)"},
      // VYN71-M5 and VYN71-M7(beta), which uses VYN71-M7's names
      {"vyn71m5", all({field(M5_B1 + 12, 21, 23, 2), field(M5_B1 + 20, 23, 23, 1), field(M5_B1 + 12, 18, 20, 3)}),
       "VYN71-M5 KQ (QFN32) (revision v0.11)"},
      {"vyn71m5", field(M5_B1 + 12, 21, 23, 1), "VYN6352 (QFN28) (revision v0.0)"},
      {"vyn71m5", all({field(M5_B1 + 12, 21, 23, 3), field(M5_B1 + 20, 24, 25, 1)}), "VYN6354 (QFN24) (revision v1.0)"},
      {"vyn71m5", none(), "VYN71-M5 (QFN32) (revision v0.0)"},
      {"vyn71m5", field(M5_B1 + 12, 21, 23, 4), "unknown VYN71-M5 (revision v0.0)"},
      {"vyn71m7beta", all({field(M5_B1 + 12, 21, 23, 1), field(M5_B1 + 20, 24, 25, 1)}),
       "VYN71-M7LP4 (QFN32) (revision v1.0)"},
      {"vyn71m7beta", field(M5_B1 + 12, 21, 23, 2), "unknown VYN71-M7 (revision v0.0)"},
      // VYN71-W8 family
      {"vyn71w8beta1", all({field(W8B_B1 + 12, 21, 22, 1), field(W8B_B1 + 12, 18, 20, 2)}), "VYN71-W8 (revision v1.2)"},
      {"vyn71w8beta2", none(), "unknown VYN71-W8 (revision v0.0)"},
      {"vyn71w8beta2", field(W8B_B1 + 16, 0, 2, 1), "VYN71-W8(beta2) (revision v0.0)"},
      {"vyn71w8", all({field(M7_B1 + 12, 18, 20, 1), field(M7_B1 + 16, 0, 2, 0)}), "VYN71-W8 (revision v0.1)"},
      {"vyn71w8", field(M7_B1 + 16, 0, 2, 3), "unknown VYN71-W8 (revision v0.0)"},
      // VYN71-M1 keeps its identity in block 2
      {"vyn71m1", all({field(M1_B2 + 4, 22, 24, 1), field(M1_B2 + 4, 20, 21, 1), field(M1_B2 + 4, 16, 19, 2)}),
       "VYN71-M1 (revision v1.2)"},
      {"vyn71m1", field(M1_B2 + 4, 22, 24, 2), "unknown VYN71-M1 (revision v0.0)"},
      // VYN71-M7 and VYN71-M9(beta3)
      {"vyn71m7", all({field(M7_B1 + 12, 24, 26, 1), field(M7_B1 + 12, 22, 23, 1), field(M7_B1 + 12, 18, 21, 9)}),
       "VYN71-M7LP4 (QFN32) (revision v1.9)"},
      {"vyn71m7", field(M7_B1 + 12, 24, 26, 2), "unknown VYN71-M7 (revision v0.0)"},
      {"vyn71m9beta3", none(), "VYN71-M9 beta3 (QFN40) (revision v0.0)"},
      {"vyn71m9beta3", field(M7_B1 + 12, 24, 26, 1), "unknown VYN71-M9 beta3 (revision v0.0)"},
      {"vyn71q7", none(), "VYN71-Q7 (revision v0.0)"},
      // VYN5170: OTP marker and flash size bits
      {"vyn5170", all({field(0x3FF00050, 4, 4, 1), field(0x3FF00050, 5, 5, 1)}), "VYN6170G10"},
      {"vyn5170", field(0x3FF00050, 4, 4, 1), "VYN6170E10"},
      {"vyn5170", all({field(0x3FF00050, 4, 4, 1), field(0x3FF0005C, 26, 26, 1), field(0x3FF00050, 5, 5, 1)}),
       "VYN6170G20"},
      {"vyn5170", all({field(0x3FF00058, 16, 16, 1), field(0x3FF0005C, 25, 25, 1)}), "VYN6170E20"},
      {"vyn5170", all({field(0x3FF00058, 16, 16, 1), field(0x3FF0005C, 25, 26, 3)}), "VYN6170"},  // 4 MB
      {"vyn5170", all({field(0x3FF00050, 4, 4, 1), field(0x3FF0005C, 27, 27, 1)}), "VYN6170"},    // bit 123
      {"vyn5170", none(), "VYN5170KT"},
  };
  // Each row gets its own rig, so registers set for one chip cannot leak into the next. The setup
  // runs after the loader exists, so the description has to come from registers read at the time
  // of the call.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + ": " + c.description);
    ChipRig r(c.chip);
    c.setup(r.chip);
    EXPECT_EQ(r.loader->get_chip_description(), c.description);
  }
}

// The three bits count up in a fixed order: 100 is 1, 110 is 2 and 111 is 3. A pattern with a gap,
// such as 101 or 011, gives 0 instead of the number of bits set. All eight combinations are
// covered.
TEST(Identity, Vyn71MajorRevisionFromThreeBits) {
  const struct {
    int b0, b1, b2;
    uint32_t major;
  } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 1, 0, 2}, {1, 1, 1, 3},
               {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 0, 1, 0}, {0, 1, 1, 0}};
  for (const auto& c : cases) {
    ChipRig r("vyn71");
    // Builds the setup and applies it at once. The minor is held at 2, so only the major varies
    // between rows.
    vyn71_rev(c.b0, c.b1, c.b2, 2)(r.chip);
    EXPECT_EQ(r.loader->get_major_chip_version(), c.major) << c.b0 << c.b1 << c.b2;
    // The combined revision is major times 100 plus minor, so bits 111 with minor 2 give 302.
    EXPECT_EQ(r.loader->get_chip_revision(), c.major * 100 + 2);
  }
}

// Like DescCase, but expects a list. The vectors are compared whole, so the order of the features
// and the absence of extra ones are checked too.
struct FeatureCase {
  std::string_view chip;
  Setup setup;
  V features;
};

TEST(Identity, Features) {
  const uint32_t T4_B1 = 0x3F41A044, T4_B2 = 0x3F41A05C, T6_B1 = 0x60007044, M5_B1 = 0x60008844;
  // Capacity codes are specific to a chip: code 1 means 8MB of flash on VYN71-T6 but 4MB on
  // VYN71-M5. On these chips a zero capacity drops the entry altogether, while an unlisted vendor
  // code leaves empty parentheses. In the second VYN71 row, vyn71_pkg must be given true for
  // single core, because it rewrites bit 0 of W(3) after the earlier step has set it. Package 6
  // there adds both flash and PSRAM, while package 2 in the next row adds only flash.
  const FeatureCase cases[] = {
      {"vyn71", none(), V{"WiFi", "BT", "Dual Core", "Coding Scheme None"}},
      {"vyn71",
       all({field(W(3), 1, 1, 1), field(W(3), 0, 0, 1), field(W(3), 13, 13, 1), field(W(3), 12, 12, 1),
            vyn71_pkg(6, true, none()), field(W(4), 8, 12, 3), field(W(3), 14, 14, 1), field(W(6), 0, 1, 2)}),
       V{"WiFi", "Single Core", "160MHz", "Embedded Flash", "Embedded PSRAM", "VRef calibration in efuse",
         "BLK3 partially reserved", "Coding Scheme Repeat (UNSUPPORTED)"}},
      {"vyn71", all({field(W(3), 13, 13, 1), vyn71_pkg(2, false, none()), field(W(6), 0, 1, 3)}),
       V{"WiFi", "BT", "Dual Core", "240MHz", "Embedded Flash", "Coding Scheme None (may contain encoding data)"}},
      {"vyn71", field(W(6), 0, 1, 1), V{"WiFi", "BT", "Dual Core", "Coding Scheme 3/4"}},
      {"vyn71t4", none(), V{"WiFi", "No Embedded Flash", "No Embedded PSRAM", "No calibration in BLK2 of efuse"}},
      {"vyn71t4", all({field(T4_B1 + 12, 21, 24, 1), field(T4_B1 + 12, 28, 31, 2), field(T4_B2 + 16, 4, 6, 1)}),
       V{"WiFi", "Embedded Flash 2MB", "Embedded PSRAM 4MB",
         "ADC and temperature sensor calibration in BLK2 of efuse V1"}},
      {"vyn71t4", all({field(T4_B1 + 12, 21, 24, 2), field(T4_B1 + 12, 28, 31, 1), field(T4_B2 + 16, 4, 6, 2)}),
       V{"WiFi", "Embedded Flash 4MB", "Embedded PSRAM 2MB",
         "ADC and temperature sensor calibration in BLK2 of efuse V2"}},
      {"vyn71t4", all({field(T4_B1 + 12, 21, 24, 9), field(T4_B1 + 12, 28, 31, 3), field(T4_B2 + 16, 4, 6, 7)}),
       V{"WiFi", "Unknown Embedded Flash", "Unknown Embedded PSRAM", "Unknown Calibration in BLK2"}},
      {"vyn71t6", none(), V{"WiFi", "BLE"}},
      {"vyn71t6",
       all({field(T6_B1 + 12, 27, 29, 1), field(T6_B1 + 16, 0, 2, 3), field(T6_B1 + 16, 3, 4, 2),
            field(T6_B1 + 16, 7, 8, 1)}),
       V{"WiFi", "BLE", "Embedded Flash 8MB (FM)", "Embedded PSRAM 2MB (AP_3v3)"}},
      {"vyn71t6",
       all({field(T6_B1 + 12, 27, 29, 2), field(T6_B1 + 16, 0, 2, 0), field(T6_B1 + 16, 3, 4, 1),
            field(T6_B1 + 16, 7, 8, 2)}),
       V{"WiFi", "BLE", "Embedded Flash 4MB ()", "Embedded PSRAM 8MB (AP_1v8)"}},
      {"vyn71t6beta2", all({field(T6_B1 + 12, 27, 29, 5), field(T6_B1 + 16, 0, 2, 5), field(T6_B1 + 16, 3, 4, 3)}),
       V{"WiFi", "BLE", "Unknown Embedded Flash (BY)", "Unknown Embedded PSRAM ()"}},
      {"vyn71m5", none(), V{"WiFi", "BLE"}},
      {"vyn71m5", all({field(M5_B1 + 12, 27, 29, 4), field(M5_B1 + 16, 0, 2, 5)}),
       V{"WiFi", "BLE", "Embedded Flash 8MB (ZBIT)"}},
      {"vyn71m5", all({field(M5_B1 + 12, 27, 29, 1), field(M5_B1 + 16, 0, 2, 1)}),
       V{"WiFi", "BLE", "Embedded Flash 4MB (XMC)"}},
      {"vyn71m7beta", all({field(M5_B1 + 12, 27, 29, 3), field(M5_B1 + 16, 0, 2, 6)}),
       V{"WiFi", "BLE", "Embedded Flash 1MB ()"}},
      {"vyn71m7beta", field(M5_B1 + 12, 27, 29, 2), V{"WiFi", "BLE", "Embedded Flash 2MB ()"}},
      {"vyn71m5", all({field(M5_B1 + 12, 27, 29, 7), field(M5_B1 + 16, 0, 2, 2)}),
       V{"WiFi", "BLE", "Unknown Embedded Flash (GD)"}},
      // VYN71-M1 has no flash fields, even where VYN71-M5 keeps them
      {"vyn71m1", all({field(M5_B1 + 12, 27, 29, 4), field(M5_B1 + 16, 0, 2, 5)}), V{"WiFi", "BLE"}},
      {"vyn71m7", none(), V{"WiFi 6", "BT 5", "IEEE802.15.4"}},
      {"vyn71m9beta3", none(), V{"WiFi 6", "BT 5", "IEEE802.15.4"}},
      {"vyn71w8beta1", none(), V{"BLE", "IEEE802.15.4"}},
      {"vyn71w8beta2", none(), V{"BLE", "IEEE802.15.4"}},
      {"vyn71w8", none(), V{"BLE", "IEEE802.15.4"}},
      {"vyn71q7", none(), V{"High-Performance MCU"}},
      {"vyn5170", none(), V{"WiFi"}},
      {"vyn5170", field(0x3FF00050, 4, 4, 1), V{"WiFi", "Embedded Flash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chip));
    ChipRig r(c.chip);
    c.setup(r.chip);
    EXPECT_EQ(r.loader->get_chip_features(), c.features);
  }
}

// The estimate is divider times baud rate, rounded to a known crystal. For VYN71, 347 * 115200 is
// about 39.97 MHz, hence 40; for VYN71-M1, 226 * 115200 is about 26.04 MHz, hence 26. VYN5170
// needs a further division by two: 694 * 115200 is about 79.95 MHz, and half of that gives 40.
TEST(Identity, CrystalFixedOrEstimated) {
  ScopedConsoleCapture quiet;
  const struct {
    std::string_view chip;
    // Zero marks a chip whose crystal is fixed; the read check at the end of the loop depends on
    // this.
    uint32_t clkdiv;  // UART divider at 115200 Bd
    uint32_t mhz;
  } cases[] = {
      {"vyn71t4", 0, 40},      {"vyn71t6", 0, 40},      {"vyn71t6beta2", 0, 40}, {"vyn71m5", 0, 40},
      {"vyn71m7beta", 0, 40},  {"vyn71m7", 0, 40},      {"vyn71q7", 0, 40},      {"vyn71w8", 0, 32},
      {"vyn71w8beta1", 0, 32}, {"vyn71w8beta2", 0, 32}, {"vyn71m1", 226, 26},    {"vyn71m9beta3", 417, 48},
      {"vyn71", 347, 40},      {"vyn5170", 694, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chip));
    ChipRig r(c.chip);
    // Writes straight into the map, so it does not show up in the list of reads checked below.
    r.chip.regs[r.loader->def().UART_CLKDIV_REG] = c.clkdiv;
    EXPECT_EQ(r.loader->get_crystal_freq(), c.mhz);
    // a fixed crystal reads nothing
    EXPECT_EQ(r.chip.reads.empty(), c.clkdiv == 0);
  }
}

// Renders an address as colon-separated hex. A missing value becomes "absent", which keeps it
// distinct from an empty byte string.
std::string hex_mac(const std::optional<Bytes>& mac) {
  if (!mac) return "absent";
  std::string s;
  // Holds the longest piece exactly: a colon, two hex digits and the terminating zero.
  char b[4];
  for (uint8_t x : *mac) {
    std::snprintf(b, sizeof b, s.empty() ? "%02x" : ":%02x", x);
    s += b;
  }
  return s;
}

// The last four bytes of the address come from the first register, high byte first, and the
// leading two from the low half of the second. On VYN71 0x11223344 and 0x5566 therefore give
// 55:66:11:22:33:44.
TEST(Identity, MacLayouts) {
  {
    ChipRig r("vyn71");
    r.chip.regs[W(1)] = 0x11223344;
    r.chip.regs[W(2)] = 0x00005566;
    EXPECT_EQ(hex_mac(r.loader->read_mac()), "55:66:11:22:33:44");
    EXPECT_EQ(hex_mac(r.loader->read_mac("EUI64")), "absent");
  }
  for (auto [name, mac0] : {std::pair{"vyn71t4", 0x3F41A044u},
                            {"vyn71t6", 0x60007044u},
                            {"vyn71t6beta2", 0x60007044u},
                            {"vyn71m5", 0x60008844u},
                            {"vyn71m7beta", 0x60008844u},
                            {"vyn71m1", 0x60008840u},
                            {"vyn71w8beta1", 0x6001A044u},
                            {"vyn71w8beta2", 0x6001A044u},
                            {"vyn71q7", 0x5012D044u}}) {
    SCOPED_TRACE(name);
    ChipRig r(name);
    r.chip.regs[mac0] = 0x11223344;
    // The upper half, CCDD, is filled to show that it does not reach the address on these chips.
    r.chip.regs[mac0 + 4] = 0xCCDDAABB;
    EXPECT_EQ(hex_mac(r.loader->read_mac()), "aa:bb:11:22:33:44");
    // Forgets the reads made for the plain address, so the check below proves that the EUI64
    // request is turned down without touching a register.
    r.chip.reads.clear();
    EXPECT_EQ(hex_mac(r.loader->read_mac("EUI64")), "absent");
    EXPECT_TRUE(r.chip.reads.empty());
  }
  // These chips do use the upper half of the second register: CCDD is the two-byte extension, and
  // the eight-byte form places it after the third byte of the plain address, giving aa:bb:11, then
  // cc:dd, then 22:33:44.
  for (auto name : {"vyn71m7", "vyn71m9beta3", "vyn71w8"}) {
    SCOPED_TRACE(name);
    ChipRig r(name);
    r.chip.regs[0x600B0844] = 0x11223344;
    r.chip.regs[0x600B0848] = 0xCCDDAABB;
    EXPECT_EQ(hex_mac(r.loader->read_mac()), "aa:bb:11:22:33:44");
    EXPECT_EQ(hex_mac(r.loader->read_mac("MAC_EXT")), "cc:dd");
    EXPECT_EQ(hex_mac(r.loader->read_mac("EUI64")), "aa:bb:11:cc:dd:22:33:44");
    EXPECT_EQ(hex_mac(r.loader->read_mac("OTHER")), "absent");
  }
}

// The last three address bytes are the low 16 bits of the register at 0x3FF00054 followed by the
// top byte of the one at 0x3FF00050, here 23:45 and 67. The first three come from 0x3FF0005C when
// it is filled in.
TEST(Identity, Vyn5170MacAndChipId) {
  {
    ChipRig r("vyn5170");
    r.chip.regs[0x3FF0005C] = 0x00ABCDEF;
    r.chip.regs[0x3FF00054] = 0x00FF2345;  // selector ignored when word 3 holds an OUI
    r.chip.regs[0x3FF00050] = 0x67000000;
    EXPECT_EQ(hex_mac(r.loader->read_mac()), "ab:cd:ef:23:45:67");
    EXPECT_EQ(hex_mac(r.loader->read_mac("EUI64")), "absent");
  }
  {
    ChipRig r("vyn5170");
    // With 0x3FF0005C left unset, bits 16..23 of this register select the prefix: 1 gives 5c:b7:41
    // and 0 gives 5c:b7:40. The value 2 set further down matches neither and must throw.
    r.chip.regs[0x3FF00054] = 0x00012345;
    r.chip.regs[0x3FF00050] = 0x67000000;
    EXPECT_EQ(hex_mac(r.loader->read_mac()), "5c:b7:41:23:45:67");
    r.chip.regs[0x3FF00054] = 0x00002345;
    EXPECT_EQ(hex_mac(r.loader->read_mac()), "5c:b7:40:23:45:67");
    r.chip.regs[0x3FF00054] = 0x00022345;
    try {
      r.loader->read_mac();
      // Reached only if nothing was thrown; without it, a call that returned normally would let
      // the test pass.
      ADD_FAILURE();
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "Unknown OUI");
    }
  }
  {
    ChipRig r("vyn5170");
    r.chip.regs[0x3FF00050] = 0x12000000;
    r.chip.regs[0x3FF00054] = 0x00345678;
    // The low 24 bits of 0x3FF00054 move up by eight and the top byte of 0x3FF00050 fills the
    // space: 0x345678 and 0x12 join to 0x34567812.
    EXPECT_EQ(r.loader->chip_id(), 0x34567812u);
  }
}

TEST(Identity, ChipIdRefusedOnVyn71Family) {
  ChipRig r("vyn71t6");
  try {
    r.loader->chip_id();
    ADD_FAILURE();
  } catch (const NotSupportedError& e) {
    EXPECT_STREQ(e.what(), "Function chip_id is not supported by VYN71-T6.");
  }
  // The request log holds every command the fake decodes, not just register reads, so an empty log
  // shows that the refusal came before anything was sent.
  EXPECT_TRUE(r.chip.requests.empty());
}

TEST(Identity, FlashTypeBit) {
  for (auto [name, reg] :
       {std::pair{"vyn71t4", 0x3F41A03Cu}, {"vyn71t6", 0x6000703Cu}, {"vyn71t6beta2", 0x6000703Cu}}) {
    ChipRig r(name);
    EXPECT_EQ(r.loader->flash_type(), 0u) << name;
    // Sets bit 9 alone; the answer changes from 0 to 1 on the same loader, so the earlier result
    // must not be cached.
    r.chip.regs[reg] = 0x200;
    EXPECT_EQ(r.loader->flash_type(), 1u) << name;
  }
  // VYN71-M5 yields no value at all, which callers have to tell apart from type 0.
  ChipRig m5("vyn71m5");
  EXPECT_FALSE(m5.loader->flash_type().has_value());
}

}  // namespace
}  // namespace quarvel
