/*
 * Checks that an Intel HEX input is replaced by an equivalent binary file, and that other content
 * is handed back under its own path, ready to be read from the start.
 */
#include "quarvel/cli/input_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "cli_fixture.hpp"

using namespace quarvel;
using quarvel::image::IntelHexError;

namespace {
// c is an int so that a 0xFF byte is not taken for EOF. The rewind leaves the file as it was
// handed over.
Bytes read_all(std::FILE* f) {
  Bytes out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::rewind(f);
  return out;
}
}  // namespace

TEST(IntelHexToBin, ConvertsHexAndLeavesOtherFilesAlone) {
  ScratchDir dir;
  // The second record puts four bytes at 0x1000. Started at 0xFFE, the binary therefore needs two
  // 0xFF bytes in front.
  std::string hex = dir.file("app.hex", ":020000040000FA\n:0410000001020304E2\n:00000001FF\n");
  OpenedFile converted = intel_hex_to_bin(open_for_reading(hex), 0x1000);
  EXPECT_NE(converted.path, hex);
  EXPECT_EQ(converted.path.substr(converted.path.size() - 4), ".bin");
  EXPECT_EQ(read_all(converted.file.get()), (Bytes{1, 2, 3, 4}));
  // Without a start the binary begins at the lowest address too.
  EXPECT_EQ(read_all(intel_hex_to_bin(open_for_reading(hex)).file.get()), (Bytes{1, 2, 3, 4}));
  // Placed earlier, the gap is filled.
  EXPECT_EQ(read_all(intel_hex_to_bin(open_for_reading(hex), 0xFFE).file.get()), (Bytes{0xFF, 0xFF, 1, 2, 3, 4}));

  // A leading colon alone does not make a file HEX.
  for (std::string content : {std::string(":not really hex\n"), std::string("\x01\x02", 2), std::string()}) {
    std::string plain = dir.file("plain.bin", content);
    OpenedFile same = intel_hex_to_bin(open_for_reading(plain), 0);
    EXPECT_EQ(same.path, plain);
    EXPECT_EQ(read_all(same.file.get()), Bytes(content.begin(), content.end()));
  }
}

TEST(IntelHexToBin, HexWithDataBelowItsAddressIsRefused) {
  ScratchDir dir;
  std::string hex = dir.file("app.hex", ":0410000001020304E2\n:00000001FF\n");
  // The data sits at 0x1000, below the requested start.
  EXPECT_THROW(intel_hex_to_bin(open_for_reading(hex), 0x2000), IntelHexError);
}
