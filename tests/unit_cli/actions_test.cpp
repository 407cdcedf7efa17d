/*
 * Checks how words from the command line become values the tool can use: an SPI connection, pairs
 * of address and file, and HEX files turned into binaries. Good input is compared field by field.
 * Bad input goes through error_of(), which turns the exception into its text, so the exact wording
 * shown to the user is part of what is tested. The cases with files write small ones into a
 * scratch directory, where mostly the size matters and not the content.
 */
#include "quarvel/cli/actions.hpp"

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "quarvel/cli/value_types.hpp"

using namespace quarvel;

namespace {
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueTypeError& e) {
    // Other exception types pass through and fail the test. When nothing is thrown, the fixed text
    // below shows up in the comparison.
    return e.what();
  }
  return "(no error)";
}
}  // namespace

TEST(SpiConnectionAction, NamesAndPins) {
  // Case does not matter on input, and the stored name is in capitals.
  EXPECT_EQ(parse_spi_connection("hspi").name, "HSPI");
  EXPECT_EQ(parse_spi_connection("Spi").name, "SPI");
  // Blanks around a number are ignored and hexadecimal is allowed, so 0xB is pin 11. A list of
  // pins leaves the name empty.
  SpiConnection pins = parse_spi_connection("6, 17,8 ,0xB,16");
  EXPECT_TRUE(pins.name.empty());
  EXPECT_EQ(pins.pins, (std::vector<uint32_t>{6, 17, 8, 11, 16}));
  EXPECT_EQ(error_of([] { parse_spi_connection("6,17,8,11"); }),
            "6,17,8,11 is not a valid list of comma-separate pin numbers. Must be 5 numbers - CLK,Q,D,HD,CS.");
  EXPECT_EQ(error_of([] { parse_spi_connection("6,17,x,11,16"); }),
            "['6', '17', 'x', '11', '16'] is not a valid argument. All pins must be numeric values");
  // A minus sign makes the word non-numeric here, so it gets the same message as a letter.
  EXPECT_EQ(error_of([] { parse_spi_connection("6,17,-1,11,16"); }),
            "['6', '17', '-1', '11', '16'] is not a valid argument. All pins must be numeric values");
  // Without a comma the word is taken for a name, so the message lists the names as well.
  EXPECT_EQ(error_of([] { parse_spi_connection("6"); }),
            "6 is not a valid spi-connection value. Values are SPI, HSPI, or a sequence of 5 pin numbers - "
            "CLK,Q,D,HD,CS.");
}

class PairsTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string bin(const std::string& name, size_t size) { return dir.file(name, std::string(size, '\x5A')); }
};

TEST_F(PairsTest, SeparateSectorsAcceptedInCommandLineOrder) {
  std::string boot = bin("boot.bin", 20 * 1024), table = bin("table.bin", 3072), app = bin("app.bin", 100);
  // The boot file fills 0x1000 to 0x5FFF and the table starts at 0x8000, so no sector is shared.
  // The addresses are out of order on purpose: the result keeps the order given.
  auto pairs = parse_addr_filename_pairs({"0x10000", app, "0x1000", boot, "0x8000", table});
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].address, 0x10000u);
  EXPECT_EQ(pairs[0].name, app);
  EXPECT_EQ(pairs[0].path, app);
  EXPECT_TRUE(pairs[0].file);
  EXPECT_EQ(pairs[1].address, 0x1000u);
  EXPECT_EQ(pairs[2].address, 0x8000u);
}

TEST_F(PairsTest, SharedSectorIsAnOverlap) {
  std::string a = bin("a.bin", 1), b = bin("b.bin", 10);
  // Files are compared by whole sectors. The single byte at 0x0 claims everything up to 0xFFF, so
  // 0x800 collides though no bytes do.
  EXPECT_EQ(error_of([&] {
              parse_addr_filename_pairs({"0x0", a, "0x800", b});
            }),
            "Detected overlap at address: 0x800 for file: " + b);
  // The next sector boundary is fine, and so is a file that ends exactly on one.
  EXPECT_NO_THROW(parse_addr_filename_pairs({"0x0", a, "0x1000", b}));
  std::string full = bin("full.bin", 0x1000);
  EXPECT_NO_THROW(parse_addr_filename_pairs({"0x0", full, "0x1000", b}));
  // One byte over a sector reaches into the next, which starts at 0x1000. The file with the higher
  // address is blamed even when it comes first on the command line.
  EXPECT_EQ(error_of([&] {
              parse_addr_filename_pairs({"0x1000", b, "0x0", bin("big.bin", 0x1001)});
            }),
            "Detected overlap at address: 0x1000 for file: " + b);
}

TEST_F(PairsTest, BadWords) {
  std::string a = bin("a.bin", 1);
  EXPECT_EQ(error_of([&] { parse_addr_filename_pairs({"zero", a}); }), "Address \"zero\" must be a number");
  EXPECT_EQ(error_of([&] { parse_addr_filename_pairs({"0x1000"}); }),
            "Must be pairs of an address and the binary filename to write there");
  EXPECT_EQ(error_of([&] {
              parse_addr_filename_pairs({"0x0", dir.path("missing.bin")});
            }),
            "can't open '" + dir.path("missing.bin") + "': No such file or directory");
  // A number outside 32 bits is a number all the same: it is out of range.
  EXPECT_EQ(error_of([&] {
              parse_addr_filename_pairs({"-1", a});
            }),
            "Address \"-1\" is out of range 0x0 to 0xffffffff");
  // One more than the largest 32-bit value.
  EXPECT_EQ(error_of([&] {
              parse_addr_filename_pairs({"0x100000000", a});
            }),
            "Address \"0x100000000\" is out of range 0x0 to 0xffffffff");
}

TEST_F(PairsTest, IntelHexConvertedAtItsPairAddress) {
  // 0x1800 bytes of HEX data at 0x1000..0x27FF would collide with a file at 0x2000.
  std::string hex = ":020000040000FA\n";
  for (uint32_t a = 0x1000; a < 0x2800; a += 16) {
    char rec[64];
    // The checksum is the negated low byte of the sum of length, address, type and data. For
    // 0x1000 that is 0x10 + 0x10 + 0x110 = 0x130, so the low byte 0x30 gives D0.
    uint8_t sum = static_cast<uint8_t>(16 + (a >> 8) + (a & 0xFF));
    std::string data;
    for (int i = 0; i < 16; ++i) data += "11";
    sum = static_cast<uint8_t>(sum + 16 * 0x11);
    std::snprintf(rec, sizeof rec, ":10%04X00%s%02X\n", a, data.c_str(), static_cast<uint8_t>(-sum));
    hex += rec;
  }
  hex += ":00000001FF\n";
  std::string h = dir.file("app.hex", hex);
  auto pairs = parse_addr_filename_pairs({"0x1000", h});
  ASSERT_EQ(pairs.size(), 1u);
  // The path leads to the converted file, while the name stays what the user typed, for use in
  // messages.
  EXPECT_NE(pairs[0].path, h);
  EXPECT_EQ(pairs[0].name, h);
  std::fseek(pairs[0].file.get(), 0, SEEK_END);
  // The image begins at the pair's address, so it is 0x1800 bytes long and not padded from 0.
  EXPECT_EQ(std::ftell(pairs[0].file.get()), 0x1800);
  std::string other = bin("other.bin", 4);
  // Overlap is judged by the converted size: 0x1000 + 0x1800 = 0x2800 goes past 0x2000.
  std::string msg = error_of([&] { parse_addr_filename_pairs({"0x1000", h, "0x2000", other}); });
  EXPECT_EQ(msg, "Detected overlap at address: 0x2000 for file: " + other);
  // A HEX file whose data lies below its pair's address cannot be placed there.
  EXPECT_NE(error_of([&] { parse_addr_filename_pairs({"0x2000", h}); }).find("below"), std::string::npos);
}

TEST_F(PairsTest, AutoHex2BinOpensAndConverts) {
  std::string plain = bin("fw.bin", 8);
  EXPECT_EQ(auto_hex2bin(plain), plain);
  // The record is addressed to 0x1000, yet the result has only its four data bytes, so the gap
  // before them is not filled.
  std::string hex = dir.file("fw.hex", ":0410000001020304E2\n:00000001FF\n");
  std::string converted = auto_hex2bin(hex);
  EXPECT_NE(converted, hex);
  EXPECT_EQ(std::filesystem::file_size(converted), 4u);
  // The file is opened even if no conversion is needed, so a missing one is reported here.
  EXPECT_EQ(error_of([&] { auto_hex2bin(dir.path("nope")); }),
            "can't open '" + dir.path("nope") + "': No such file or directory");
}
