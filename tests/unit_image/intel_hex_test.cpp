/*
 * Checks the Intel HEX parser, the conversion of its blocks to a flat binary, and the writer.
 * Parsing turns text into address and data blocks, which the other two functions take as input.
 * The last test closes the circle by parsing what the writer produced.
 */
#include "quarvel/image/intel_hex.hpp"

#include <gtest/gtest.h>

using namespace quarvel;
using namespace quarvel::image;

TEST(IntelHex, ParsesRecordsAndExtendedAddresses) {
  // Two bytes at 0x0010, then 0x10000 via an extended linear address record.
  std::string text =
      ":02001000AABB89\r\n"
      ":020000040001F9\n"
      ":01000000CC33\n"
      ":00000001FF\n";
  // In the first record 02 + 10 + AA + BB = 0x177, and negating the low byte 0x77 gives the
  // checksum 89. The type 04 record sets the upper address half to 1, so the next record's offset
  // 0 means 0x10000. Both line endings are accepted.
  auto blocks = parse_intel_hex(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].address, 0x10u);
  EXPECT_EQ(blocks[0].data, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(blocks[1].address, 0x10000u);
  EXPECT_EQ(blocks[1].data, (Bytes{0xCC}));
}

TEST(IntelHex, RejectsMalformedInput) {
  // The overlapping records have correct checksums, so the refusal comes from the shared address
  // 0x11 and not from a sum.
  for (const char* bad : {
           ":02001000AABB88\n:00000001FF\n",                   // checksum
           ":02001000AABB89\n",                                // no end record
           ":0300100AABB89\n:00000001FF\n",                    // odd digit count
           ":02001000AAB\n:00000001FF\n",                      // truncated
           ":02001000AAZZ89\n:00000001FF\n",                   // not hex
           ":02001000AABB89\n:02001100CCDD44\n:00000001FF\n",  // overlapping data
           ":00000001FF\n:00000001FF\n",                       // data after the end
           ":0100000AFFF6\n:00000001FF\n",                     // unknown record type
           "garbage\n",
       }) {
    EXPECT_THROW(parse_intel_hex(bad), IntelHexError) << bad;
  }
}

TEST(IntelHex, BinaryFillsGapsAndHonoursStart) {
  std::vector<HexBlock> blocks{{0x1000, {1, 2}}, {0x1004, {3}}};
  EXPECT_EQ(hex_blocks_to_binary(blocks), (Bytes{1, 2, 0xFF, 0xFF, 3}));
  EXPECT_EQ(hex_blocks_to_binary(blocks, 0xFFE), (Bytes{0xFF, 0xFF, 1, 2, 0xFF, 0xFF, 3}));
  EXPECT_THROW(hex_blocks_to_binary(blocks, 0x1001), IntelHexError);                 // data below the start
  // The two bytes would need an output of 2 GiB.
  EXPECT_THROW(hex_blocks_to_binary({{0, {1}}, {0x7FFFFFFF, {2}}}), IntelHexError);  // absurd span
  EXPECT_TRUE(hex_blocks_to_binary({}).empty());
}

TEST(IntelHex, WriterRoundTripsAcross64KBoundaries) {
  // From 0xFFF0, 16 bytes fit below 0x10000 and 24 lie above, so the writer needs a new extended
  // address in mid-block and the parser must join the parts again.
  Bytes big(40, 0);
  // Multiples of 7 stay distinct modulo 256 over this length, so a lost or swapped byte shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::vector<HexBlock> blocks{{0xFFF0, big}, {0x20000, {0x42}}};
  std::string text = intel_hex_text(blocks);
  EXPECT_EQ(text.substr(text.size() - 12), ":00000001FF\n");
  auto back = parse_intel_hex(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].address, 0xFFF0u);
  EXPECT_EQ(back[0].data, big);
  EXPECT_EQ(back[1].address, 0x20000u);
  EXPECT_EQ(back[1].data, Bytes{0x42});
}
