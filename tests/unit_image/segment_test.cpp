/*
 * Checks the building blocks of firmware images on objects made in memory, without input files. It
 * starts with single segments: padding, splitting, text form and memory types. Next come the steps
 * that work on a whole image, namely checksum, merging, the segment limit and the insertion of the
 * ELF digest. The last tests cover behaviour that differs between chips, so they build images from
 * different chip constants.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "image_test_util.hpp"
#include "printing_events.hpp"
#include "quarvel/image/firmware_image.hpp"
#include "quarvel/image/vyn71_image.hpp"
#include "quarvel/util/console.hpp"

using namespace quarvel;
using namespace quarvel::image;
using namespace quarvel::image::testing;

TEST(ImageSegment, PadsNonZeroAddressesToWords) {
  EXPECT_EQ(ImageSegment(0x3FFB0000, bytes_of({1, 2, 3})).data, bytes_of({1, 2, 3, 0}));
  // Address 0 is exempt from padding, so the three bytes stay three.
  EXPECT_EQ(ImageSegment(0, bytes_of({1, 2, 3})).data, bytes_of({1, 2, 3}));
}

TEST(ImageSegment, SplitKeepsNameAndMovesTheRest) {
  ImageSegment s(0x1000, filled(12, 7), 0x40);
  s.name = ".dram0.data";
  // Returns the first 8 bytes as a new segment and leaves the rest in s, whose address moves up by
  // 8. Neither part keeps the file offset 0x40.
  ImageSegment piece = s.split_image(8);
  EXPECT_EQ(piece.addr, 0x1000u);
  EXPECT_EQ(piece.data.size(), 8u);
  EXPECT_EQ(piece.name, s.name);
  EXPECT_FALSE(piece.file_offs);
  EXPECT_EQ(s.addr, 0x1008u);
  EXPECT_EQ(s.data.size(), 4u);
  EXPECT_FALSE(s.file_offs);
  ImageSegment all = s.split_image(100);  // longer than the data: all of it
  EXPECT_EQ(all.data.size(), 4u);
  EXPECT_TRUE(s.data.empty());
}

TEST(ImageSegment, TextForm) {
  ELFSection s(".flash.rodata", 0x3F400020, filled(0x18, 0));
  // The name is printed as a prefix when there is one, and the file offset as a suffix when it is
  // set.
  EXPECT_EQ(s.to_string(), ".flash.rodata len 0x00018 load 0x3f400020");
  ImageSegment t(0x3F400020, filled(0x18, 0), 0x18);
  EXPECT_EQ(t.to_string(), "len 0x00018 load 0x3f400020 file_offs 0x00000018");
}

TEST(ImageSegment, MemoryTypesFollowMapOrderAcrossOverlaps) {
  VYN71FirmwareImage t4(chip_constants("vyn71t4"));
  // One address can lie in several ranges of the chip's map. All matching names come back in map
  // order, so the order is part of the expectation.
  EXPECT_EQ(t4.memory_types(ImageSegment(0x3FF9E000, {})),
            (std::vector<std::string>{"RTC_DRAM", "BYTE_ACCESSIBLE", "MEM_INTERNAL"}));
  VYN71FirmwareImage w8b1(chip_constants("vyn71w8beta1"));
  // An address outside the map gives an empty list and not an error.
  EXPECT_TRUE(w8b1.memory_types(ImageSegment(0x3FC88000, {})).empty());
}

TEST(Checksum, SeedAndFolding) {
  VYN71FirmwareImage img;
  // With no segments the result is the bare seed.
  EXPECT_EQ(img.calculate_checksum(), 0xEF);
  img.segments.emplace_back(0x3FFB0000, bytes_of({0xEF}));
  EXPECT_EQ(img.segments[0].data.size(), 4u);
  // The data byte equals the seed and cancels it, and the three padding zeros change nothing.
  EXPECT_EQ(img.calculate_checksum(), 0x00);
  img.segments[0].include_in_checksum = false;
  EXPECT_EQ(img.calculate_checksum(), 0xEF);
}

TEST(Checksum, PlacementEndsA16ByteBlock) {
  // The checksum goes to the last byte of the 16-byte block that contains position end. From 32
  // that takes 15 zeros up to 47, from 47 none, and from 48 it fills a whole new block up to 63.
  for (auto [end, at] : {std::pair<size_t, size_t>{32, 47}, {47, 47}, {48, 63}, {0, 15}}) {
    ImageWriter w;
    w.put_fill(0xAA, end);
    BaseFirmwareImage::append_checksum(w, 0x5A);
    Bytes out = w.to_bytes();
    ASSERT_EQ(out.size(), at + 1) << end;
    EXPECT_EQ(out[at], 0x5A);
    for (size_t i = end; i < at; ++i) EXPECT_EQ(out[i], 0);
  }
}

// Moves the read position to where a checksum byte would lie. A position already on the last byte
// of its block, such as 31, stays put.
TEST(AlignFilePosition, MovesToLastByteOfBlock) {
  std::istringstream s(std::string(100, 'x'));
  for (auto [from, to] : {std::pair<int, int>{16, 31}, {31, 31}, {32, 47}, {0, 15}}) {
    s.seekg(from);
    align_file_position(s, 16);
    EXPECT_EQ(int(s.tellg()), to) << from;
  }
}

TEST(MergeAdjacent, CollapsesRunsIntoFirstAndKeepsGapsAndTypeChanges) {
  VYN71FirmwareImage img;
  // .a ends at 0x3FFB0010 where .b starts, and .b ends at 0x3FFB0018 where .c starts, so .c has to
  // be compared with the already grown segment. The run ends at 0x3FFB0020, short of .gap at
  // 0x3FFB0024.
  img.segments.push_back(ELFSection(".a", 0x3FFB0000, filled(16, 1)));
  img.segments.push_back(ELFSection(".b", 0x3FFB0010, filled(8, 2)));
  img.segments.push_back(ELFSection(".c", 0x3FFB0018, filled(8, 3)));
  img.segments.push_back(ELFSection(".gap", 0x3FFB0024, filled(4, 4)));   // 4-byte gap
  img.segments.push_back(ELFSection(".iram", 0x40080000, filled(4, 5)));  // other types
  img.segments.push_back(ELFSection(".iram2", 0x40080004, filled(4, 6)));
  img.segments.back().include_in_checksum = false;  // same types, other checksum flag
  img.merge_adjacent_segments();
  ASSERT_EQ(img.segments.size(), 4u);
  EXPECT_EQ(*img.segments[0].name, ".a");
  EXPECT_EQ(img.segments[0].addr, 0x3FFB0000u);
  Bytes want = filled(16, 1);
  want.insert(want.end(), 8, 2);
  want.insert(want.end(), 8, 3);
  EXPECT_EQ(img.segments[0].data, want);
  EXPECT_EQ(*img.segments[1].name, ".gap");
  EXPECT_EQ(*img.segments[2].name, ".iram");
  EXPECT_EQ(*img.segments[3].name, ".iram2");
}

TEST(Verify, SixteenSegmentsPassSeventeenFail) {
  VYN71FirmwareImage img;
  // The addresses are 0x100 apart, so the segments do not overlap and the count is the one thing
  // being tested.
  for (int i = 0; i < 16; ++i) img.segments.emplace_back(0x3FFB0000 + 0x100 * i, filled(4, 0));
  EXPECT_NO_THROW(img.verify());
  img.segments.emplace_back(0x3FFC0000, filled(4, 0));
  try {
    img.verify();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Invalid segment count 17 (max 16). Usually this indicates a linker script problem.");
  }
}

// Digest insertion for a segment whose header is at file position 24 with 256 data bytes.
TEST(ElfDigestInsertion, BoundariesAndPlacement) {
  VYN71FirmwareImage img;
  img.elf_sha256 = filled(32, 0xAB);
  struct Case {
    uint64_t offset;
    int expect_at;  // index in the data where the digest starts; -1 boundary error; -2 untouched
  };
  // The data covers file positions 32 to 287. A digest at 256 ends exactly there and starts at
  // index 256 - 32 = 224, while one at 257 would run a byte over. Offsets 24 and 31 fall into the
  // segment header, which counts as part of the segment and so is an error. Offsets 0 and 300 lie
  // outside and leave the data alone.
  for (Case c : {Case{24, -1}, {31, -1}, {32, 0}, {256, 224}, {257, -1}, {300, -2}, {0, -2}}) {
    img.elf_sha256_offset = c.offset;
    Bytes data(256, 0);
    if (c.expect_at == -1) {
      try {
        img.maybe_patch_segment_data(24, data);
        ADD_FAILURE() << c.offset;
      } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot place SHA256 digest on segment boundary(elf_sha256_offset=" +
                                             std::to_string(c.offset) + ", file_pos=24, segment_size=256)");
      }
      continue;
    }
    img.maybe_patch_segment_data(24, data);
    Bytes want(256, 0);
    if (c.expect_at >= 0) std::fill(want.begin() + c.expect_at, want.begin() + c.expect_at + 32, 0xAB);
    EXPECT_EQ(data, want) << c.offset;
  }
  // Offset 40 is data index 8, so the digest would cover indexes 8 to 39, and the nonzero byte at
  // 20 is in its way.
  img.elf_sha256_offset = 40;
  Bytes dirty(256, 0);
  dirty[20] = 1;
  try {
    img.maybe_patch_segment_data(24, dirty);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Contents of segment at SHA256 digest offset 0x28 are not all zero. Refusing to overwrite.");
  }
}

TEST(FlashSegmentEnd, Vyn71NeverEndsAFlashSegmentAtAPageStart) {
  const Bytes data = filled(0x1000, 1);
  // Writes one flash segment with its header at header_pos and returns the length stored in that
  // header, after checking that it agrees with the number of bytes written.
  auto written_length = [&](const BaseFirmwareImage& img, uint64_t header_pos) {
    ImageWriter w;
    w.put_fill(0, header_pos);
    img.save_flash_segment(w, 0x400D0000, data);
    Bytes out = w.to_bytes();
    EXPECT_EQ(out.size(), header_pos + 8 + rd32(out, size_t(header_pos) + 4));
    return rd32(out, size_t(header_pos) + 4);
  };
  VYN71FirmwareImage v71;
  // The data starts at 0xF000 and would end exactly at 0x10000, so the segment grows by 0x24 = 36
  // bytes.
  EXPECT_EQ(written_length(v71, 0x10000 - 8 - 0x1000), 0x1024u);
  // Starting 36 bytes later, the data ends at 0x10024 and needs no extension.
  EXPECT_EQ(written_length(v71, 0x10000 - 8 - 0x1000 + 36), 0x1000u);
  // Variants of the family are not affected.
  VYN71FirmwareImage m5(chip_constants("vyn71m5"));
  EXPECT_EQ(written_length(m5, 0x10000 - 8 - 0x1000), 0x1000u);
}

TEST(MmuPageSize, PerChipChoices) {
  {
    ScopedConsoleCapture cap;
    VYN71FirmwareImage t6(chip_constants("vyn71t6"));
    // The sink must be set before the call below, or the warning would not reach the captured
    // console.
    t6.events = &printed_events();
    t6.set_mmu_page_size(32768);
    EXPECT_EQ(t6.irom_align(), 0x10000u);
    EXPECT_EQ(cap.out(), "WARNING: Changing MMU page size is not supported on VYN71-T6! Defaulting to 64KB.\n");
  }
  VYN71FirmwareImage m1(chip_constants("vyn71m1"));
  m1.set_mmu_page_size(32768);
  EXPECT_EQ(m1.irom_align(), 32768u);
  try {
    // An unsupported size throws on this chip, whereas the T6 above warns and stays at 64KB.
    m1.set_mmu_page_size(8192);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "8192 bytes is not a valid VYN71-M1 page size, select from 64KB, 32KB, 16KB.");
  }
  VYN71FirmwareImage w8(chip_constants("vyn71w8"));
  w8.set_mmu_page_size(8192);
  // The same 8192 bytes that the M1 refuses are valid here, so the list of sizes belongs to the
  // chip.
  EXPECT_EQ(w8.irom_align(), 8192u);
  VYN71FirmwareImage m9(chip_constants("vyn71m9beta3"));
  try {
    m9.set_mmu_page_size(4096);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "4096 bytes is not a valid VYN71-M7 page size, select from 64KB, 32KB, 16KB, 8KB.");
  }
}
