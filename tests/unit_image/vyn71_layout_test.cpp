/*
 * Checks where images of the VYN71 family place their segments in the file. The data of a flash
 * segment must sit at a position congruent to its address modulo the MMU page size, and gaps are
 * closed with zero pads or with pieces cut from RAM segments. Many tests build an image, load it
 * back through reload and look at order, sizes and data_position. Others cover secure padding, the
 * RAM-only header, the extended header, the digest and damaged input. Position sums start at 24,
 * the length of the header, and add 8 for each segment header.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "image_test_util.hpp"
#include "printing_events.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/util/console.hpp"

using namespace quarvel;
using namespace quarvel::image;
using namespace quarvel::image::testing;

namespace {

// The capture swallows console output during the call, so a test that compares messages has to
// call the loader directly.
std::unique_ptr<BaseFirmwareImage> reload(std::string_view chip, const Bytes& file) {
  ScopedConsoleCapture quiet;
  return load_firmware_image_from_bytes(chip, file);
}

// Data byte of the segment starting at the given address in a saved file.
size_t data_position(const BaseFirmwareImage& img, uint32_t addr) {
  // file_offs points at the 8-byte segment header, hence the 8. An unknown address records a
  // failure and returns 0, because the ASSERT macros return without a value and can't be used in a
  // function with a result.
  for (const auto& s : img.segments)
    if (s.addr == addr) return size_t(*s.file_offs + 8);
  ADD_FAILURE() << "no segment at " << std::hex << addr;
  return 0;
}

}  // namespace

// The 24-byte header and the 8-byte segment header put the data at 32, or 0x20, which already
// matches 0x3C000020 modulo 64 KB.
TEST(Vyn71Layout, DromSegmentRightAfterExtendedHeaderNeedsNoPad) {
  VYN71FirmwareImage img(chip_constants("vyn71m5"));
  img.segments.push_back(ELFSection(".flash.rodata", 0x3C000020, filled(64, 0x11)));
  Bytes file = img.build();
  EXPECT_EQ(file[1], 1);
  EXPECT_EQ(rd32(file, 24), 0x3C000020u);
  EXPECT_EQ(rd32(file, 28), 64u);
  EXPECT_EQ(file[32], 0x11);
  EXPECT_EQ(file[23], 1);  // digest flag
  EXPECT_EQ(file[12], 5);  // VYN71-M5 chip id
  // The data ends at 96, the checksum is the last byte of the following 16-byte block at 111, and
  // the digest brings the size to 144.
  EXPECT_EQ(file.size() % 16, 0u);
  EXPECT_EQ(Bytes(file.end() - 32, file.end()), sha256(file.data(), file.size() - 32));
}

// Position 0x100 in the current page would be congruent too, but the pad is counted from the end
// of the page. From 0x50, a pad header of 8, 0x100A0 pad bytes and a segment header of 8 reach
// 0x10100.
TEST(Vyn71Layout, FarPageOffsetIsPushedToTheFollowingPage) {
  VYN71FirmwareImage img(chip_constants("vyn71m5"));
  img.segments.emplace_back(0x3C000020, filled(0x30, 1));  // ends at file position 0x50
  img.segments.emplace_back(0x42000100, filled(16, 2));
  Bytes file = img.build();
  auto back = reload("vyn71m5", file);
  ASSERT_EQ(back->segments.size(), 3u);
  EXPECT_EQ(back->segments[1].addr, 0u);
  EXPECT_EQ(back->segments[1].data.size(), 0x100A0u);
  EXPECT_EQ(data_position(*back, 0x42000100), 0x10100u);
}

// The gap is filled with useful data instead of zeros: 24 + 8 + 0x100D8 + 8 is 0x10100. The first
// 0x100D8 RAM bytes go into the gap under their own address. The other 0xFF28 follow the flash
// segment as a separate segment, whose address has moved up by the length already written.
TEST(Vyn71Layout, LongPadIsFilledFromTheFirstRamSegment) {
  VYN71FirmwareImage img(chip_constants("vyn71m5"));
  Bytes ram(0x20000);
  // Neighbouring bytes differ, so a cut even one byte off would show in the comparison of the
  // remainder.
  for (size_t i = 0; i < ram.size(); ++i) ram[i] = uint8_t(i * 13);
  img.segments.emplace_back(0x3FC88000, ram);
  img.segments.emplace_back(0x42000100, filled(16, 2));  // pad of 0x100D8 at position 24
  auto back = reload("vyn71m5", img.build());
  ASSERT_EQ(back->segments.size(), 3u);
  EXPECT_EQ(back->segments[0].addr, 0x3FC88000u);
  EXPECT_EQ(back->segments[0].data.size(), 0x100D8u);
  EXPECT_EQ(back->segments[1].addr, 0x42000100u);
  EXPECT_EQ(data_position(*back, 0x42000100), 0x10100u);
  EXPECT_EQ(back->segments[2].addr, 0x3FC88000u + 0x100D8u);
  EXPECT_EQ(back->segments[2].data, Bytes(ram.begin() + 0x100D8, ram.end()));
  EXPECT_EQ(back->checksum, back->calculate_checksum());
}

// A first flash segment that leaves the position 16 bytes before a page boundary.
static void fill_to_page_end(BaseFirmwareImage& img) { img.segments.emplace_back(0x3C000020, filled(0xFFD0, 1)); }

// From 0xFFF0, a pad header, 4 zeros and the segment header reach 0x10004. The gap is shorter than
// a segment header and RAM data is not split for it, so the RAM segment stays whole and comes
// last.
TEST(Vyn71Layout, ShortPadUsesAZeroPadSegmentEvenWithRamLeft) {
  VYN71FirmwareImage img(chip_constants("vyn71m5"));
  fill_to_page_end(img);
  img.segments.emplace_back(0x3FC88000, filled(0x40, 3));
  img.segments.emplace_back(0x42010004, filled(16, 2));  // needs a 4-byte pad at 0xFFF0
  auto back = reload("vyn71m5", img.build());
  ASSERT_EQ(back->segments.size(), 4u);
  EXPECT_EQ(back->segments[1].addr, 0u);
  EXPECT_EQ(back->segments[1].data, filled(4, 0));
  EXPECT_EQ(data_position(*back, 0x42010004), 0x10004u);
  EXPECT_EQ(back->segments[3].addr, 0x3FC88000u);
}

// The data has to start at 0x10000, 16 bytes past 0xFFF0, but its own header takes up just 8 of
// them. A pad header without data fills the other 8.
TEST(Vyn71Layout, EmptyPadSegmentWhenOnlyAHeaderIsMissing) {
  VYN71FirmwareImage img(chip_constants("vyn71m5"));
  fill_to_page_end(img);
  img.segments.emplace_back(0x42010000, filled(16, 2));
  auto back = reload("vyn71m5", img.build());
  ASSERT_EQ(back->segments.size(), 3u);
  EXPECT_EQ(back->segments[1].addr, 0u);
  EXPECT_TRUE(back->segments[1].data.empty());
  EXPECT_EQ(data_position(*back, 0x42010000), 0x10000u);
}

// 0x42000020 and 0x42008000 lie in one 64 KB page, so they can't be given separate places in
// flash. Divided into 16 KB pages, the same range has them in pages 0 and 2, and both can be
// placed.
TEST(Vyn71Layout, SamePageCheckDependsOnPageSize) {
  VYN71FirmwareImage img(chip_constants("vyn71m7"));
  img.segments.emplace_back(0x42000020, filled(16, 1));
  img.segments.emplace_back(0x42008000, filled(16, 2));
  try {
    img.build();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "Segment loaded at 0x42008000 lands in same 64KB flash mapping as segment loaded at 0x42000020. "
                 "Can't generate binary. Suggest changing linker script or ELF to merge sections.");
  }
  // The refused build leaves the segments in place, so the same object can be built again once the
  // page size has changed.
  img.set_mmu_page_size(16384);
  auto back = reload("vyn71m7", img.build());
  EXPECT_EQ(data_position(*back, 0x42000020) % 16384, 0x20u);
  EXPECT_EQ(data_position(*back, 0x42008000) % 16384, 0u);
}

// Both descriptor sections are added after a neighbour and have a higher address than it. Neither
// the order of adding nor the order of addresses would put them first, so the section name has to
// decide.
TEST(Vyn71Layout, AppDescAndBootDescGoFirst) {
  VYN71FirmwareImage img(chip_constants("vyn71m5"));
  img.segments.push_back(ELFSection(".dram0.data", 0x3FC88000, filled(8, 1)));
  img.segments.push_back(ELFSection(".dram0.bootdesc", 0x3FC89000, filled(80, 2)));
  img.segments.push_back(ELFSection(".flash.rodata", 0x3C000020, filled(8, 3)));
  img.segments.push_back(ELFSection(".flash.appdesc", 0x3C010020, filled(256, 4)));
  auto back = reload("vyn71m5", img.build());
  std::vector<uint32_t> order;
  // Pads carry address 0 and are left out of the order.
  for (const auto& s : back->segments)
    if (s.addr) order.push_back(s.addr);
  // appdesc first among the flash segments, bootdesc first among the RAM ones.
  auto pos = [&](uint32_t a) { return std::find(order.begin(), order.end(), a) - order.begin(); };
  // An address that is not found gets the index past the end, so a lost descriptor fails here as
  // well.
  EXPECT_LT(pos(0x3C010020), pos(0x3C000020));
  EXPECT_LT(pos(0x3FC89000), pos(0x3FC88000));
}

TEST(Vyn71Layout, SecurePaddingEndsOnAPageBoundary) {
  struct Case {
    const char* variant;
    uint64_t pad;
    uint64_t checksum_block_end;
  };
  // Both cases start from 0x12340. For "2", a header of 8 and 0xDC88 pad bytes lead to 0x1FFD0,
  // the checksum block ends at 0x1FFE0 and the digest at 0x20000. For "1" the digest ends at
  // 0x1FFB0, which leaves 0x50 bytes before the boundary.
  for (Case c : {Case{"2", 0xDC88, 0x1FFE0}, Case{"1", 0xDC38, 0x1FF90}}) {
    VYN71FirmwareImage img;
    img.segments.emplace_back(0x3FFB0000, filled(0x12340 - 32, 1));  // position 0x12340 after it
    img.secure_pad = c.variant;
    Bytes file = img.build();
    EXPECT_EQ(file.size(), c.checksum_block_end + 32) << c.variant;
    auto back = reload("vyn71", file);
    ASSERT_EQ(back->segments.size(), 2u);
    EXPECT_EQ(back->segments[1].addr, 0u);
    EXPECT_EQ(back->segments[1].data.size(), c.pad) << c.variant;
  }
}

TEST(Vyn71Layout, SecurePaddingNeedsDigestAndNormalLayout) {
  VYN71FirmwareImage img;
  img.segments.emplace_back(0x3FFB0000, filled(16, 1));
  img.secure_pad = "2";
  img.append_digest = false;
  try {
    img.build();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "secure_pad only applies if a SHA-256 digest is also appended to the image");
  }
  // The digest is on again, so this refusal has to come from the RAM-only header alone.
  img.append_digest = true;
  img.ram_only_header = true;
  EXPECT_THROW(img.build(), FatalError);
}

TEST(Vyn71Layout, PadToSizeFillsWithFF) {
  VYN71FirmwareImage img;
  // The terms taken off are the header, the segment header, the checksum block and the digest. The
  // data ends on a multiple of 16, so the checksum needs a whole block of its own, and the image
  // proper ends at 0x1A0C0.
  img.segments.emplace_back(0x3FFB0000, filled(0x1A0C0 - 24 - 8 - 16 - 32, 1));
  img.pad_to_size = 0x10000;
  Bytes file = img.build();
  // The fill comes after the digest and runs to the next multiple of pad_to_size, so 0x1A0C0 grows
  // to 0x20000.
  ASSERT_EQ(file.size(), 0x20000u);
  EXPECT_TRUE(std::all_of(file.begin() + 0x1A0C0, file.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_NE(file[0x1A0C0 - 1], 0xFF);  // last digest byte is not fill (overwhelmingly likely)
  img.segments[0].data.resize(0x20000 - 24 - 8 - 16 - 32, 1);
  EXPECT_EQ(img.build().size(), 0x20000u);  // already a multiple: nothing added
}

TEST(Vyn71Layout, RamOnlyHeaderCountsRamSegmentsAndKeepsFlashAlignedToBootloaderOffset) {
  VYN71FirmwareImage m5(chip_constants("vyn71m5"));  // bootloader offset 0
  m5.ram_only_header = true;
  m5.segments.emplace_back(0x3FC88000, filled(0x20, 1));
  m5.segments.emplace_back(0x4037C000, filled(0x30, 2));
  m5.segments.emplace_back(0x3C000020, filled(0x40, 3));
  m5.segments.emplace_back(0x42010020, filled(0x50, 4));
  Bytes file = m5.build();
  // The count covers the two RAM segments. The flash segments come after the checksum, where a
  // reader that goes by the count does not reach them.
  EXPECT_EQ(file[1], 2);
  // The file holds the flash segments after the checksum block: walk all headers.
  size_t pos = 24;
  std::map<uint32_t, size_t> where;
  for (int i = 0; i < 2; ++i) {
    where[rd32(file, pos)] = pos + 8;
    pos += 8 + rd32(file, pos + 4);
  }
  // The RAM segments end at 24 + 40 + 56 = 120 and the checksum is at 127, so the part with the
  // flash segments begins at 128.
  pos = checksum_position(pos) + 1;
  // The last 32 bytes are the digest and must not be parsed as a segment header.
  while (pos + 8 <= file.size() - 32) {
    where[rd32(file, pos)] = pos + 8;
    pos += 8 + rd32(file, pos + 4);
  }
  ASSERT_TRUE(where.count(0x3C000020) && where.count(0x42010020));
  EXPECT_EQ(where[0x3C000020] % 0x10000, 0x20u);
  EXPECT_EQ(where[0x42010020] % 0x10000, 0x20u);
  EXPECT_EQ(Bytes(file.end() - 32, file.end()), sha256(file.data(), file.size() - 32));
}

// From 0xF7F0, 8 + 0x850 + 8 would reach 0x10050, but that pad is smaller than the bootloader
// offset, so the segment can't be placed. Writing of flash segments stops there: the message
// appears once for both, and the file is the RAM part with its digest.
TEST(Vyn71Layout, RamOnlyHeaderReportsSegmentsItCannotAlign) {
  VYN71FirmwareImage v71;  // bootloader offset 0x1000
  v71.ram_only_header = true;
  v71.segments.emplace_back(0x3FFB0000, filled(0xF7C0, 1));  // checksum block ends at 0xF7F0
  v71.segments.emplace_back(0x400D0050, filled(16, 2));      // pad 0x850 < 0x1000
  v71.segments.emplace_back(0x400F0050, filled(16, 3));      // left out too
  v71.events = &printed_events();
  ScopedConsoleCapture cap;
  Bytes file = v71.build();
  EXPECT_EQ(cap.out(), "Unable to align the segment!\n");
  EXPECT_EQ(file.size(), 0xF7F0u + 32u);
}

// Any mix of segments saved for any page size loads back with every flash segment's
// data at a congruent position, checksum and digest valid and every byte in place.
TEST(Vyn71Layout, RandomLayoutsKeepFlashDataCongruentAndAllBytes) {
  // A fixed seed produces the same layouts on every run, so a round named in a failure can be
  // repeated.
  std::mt19937 rng(1234);
  struct Chip {
    const char* name;
    uint32_t flash_base[2];
    uint32_t ram_base[2];
  };
  const Chip chips[] = {{"vyn71m5", {0x3C000000, 0x42000000}, {0x3FC88000, 0x4037C000}},
                        {"vyn71m7", {0x42800000, 0x42000000}, {0x40800000, 0x40810000}},
                        {"vyn71", {0x3F400000, 0x400D0000}, {0x3FFB0000, 0x40080000}}};
  for (int round = 0; round < 300; ++round) {
    const Chip& c = chips[round % 3];
    auto img = new_bootloader_image(c.name);
    uint32_t page = 0x10000;
    // vyn71m7 is used in rounds 1, 4, 7 and so on. The odd ones among them take 16 KB pages, the
    // even ones stay at 64 KB.
    if (std::string(c.name) == "vyn71m7" && round % 2) {
      page = 0x4000;
      img->set_mmu_page_size(page);
    }
    std::map<uint32_t, Bytes> want;
    int nflash = int(rng() % 3), nram = int(rng() % 4);
    for (int i = 0; i < nflash; ++i) {
      // The two possible flash segments use different bases, so they can't share a page, which
      // build would refuse. The offset within the page is a random multiple of 4.
      uint32_t addr = c.flash_base[i % 2] + uint32_t(i) * 4 * page + (uint32_t(rng()) % page & ~3u);
      Bytes d(4 * (1 + rng() % 200));
      for (auto& b : d) b = uint8_t(rng());
      want[addr] = d;
      img->segments.emplace_back(addr, d);
    }
    for (int i = 0; i < nram; ++i) {
      // The step of 0x4000 is larger than the longest data, 4 * 3000 = 12000 bytes. The gap
      // matters, because segments that touched would be joined further down and got would no
      // longer equal want.
      uint32_t addr = c.ram_base[i % 2] + uint32_t(i) * 0x4000;
      Bytes d(4 * (1 + rng() % 3000));
      for (auto& b : d) b = uint8_t(rng());
      want[addr] = d;
      img->segments.emplace_back(addr, d);
    }
    auto& v = dynamic_cast<VYN71FirmwareImage&>(*img);
    Bytes file;
    {
      ScopedConsoleCapture quiet;
      file = v.build();
    }
    auto back = reload(c.name, file);
    auto& bv = dynamic_cast<VYN71FirmwareImage&>(*back);
    EXPECT_EQ(bv.checksum, bv.calculate_checksum());
    EXPECT_EQ(bv.stored_digest, bv.calc_digest);
    std::map<uint32_t, Bytes> got;  // RAM pieces are joined again by address
    for (const auto& s : back->segments) {
      if (s.addr == 0) continue;
      if (v.is_flash_addr(s.addr)) {
        EXPECT_EQ((*s.file_offs + 8) % page, s.addr % page) << c.name << " round " << round;
        got[s.addr] = s.data;
        // On vyn71 a flash segment may come back longer than it went in. The extra tail is cut off
        // so that the original bytes can be compared in full.
        if (std::string(c.name) == "vyn71" && got[s.addr].size() > want[s.addr].size())
          got[s.addr].resize(want[s.addr].size());  // end-of-segment padding
        continue;
      }
      // upper_bound gives the first key above this address, so the entry before it is the nearest
      // lower one, if there is one. When that entry is RAM and ends exactly here, the piece
      // continues it. This needs the pieces of a split segment to arrive in rising address order.
      auto after = got.upper_bound(s.addr);
      auto prev = after == got.begin() ? got.end() : std::prev(after);
      if (prev != got.end() && !v.is_flash_addr(prev->first) && prev->first + prev->second.size() == s.addr)
        prev->second.insert(prev->second.end(), s.data.begin(), s.data.end());
      else
        got[s.addr] = s.data;
    }
    EXPECT_EQ(got, want) << c.name << " round " << round;
  }
}

TEST(Vyn71Load, ExtendedHeaderFieldsAndWarnings) {
  VYN71FirmwareImage img(chip_constants("vyn71t6"));
  img.wp_pin = 6;
  img.clk_drv = 1;
  img.q_drv = 2;
  img.d_drv = 3;
  img.cs_drv = 4;
  img.hd_drv = 5;
  img.wp_drv = 6;
  img.min_rev = 3;
  img.min_rev_full = 3;
  img.max_rev_full = 65535;
  img.segments.emplace_back(0x3FC88000, filled(16, 1));
  Bytes file = img.build();
  ScopedConsoleCapture cap;
  auto back = load_firmware_image_from_bytes("vyn71t6", file, printed_events());
  auto& v = dynamic_cast<VYN71FirmwareImage&>(*back);
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(v.wp_pin, 6);
  // Each value gets its own decimal digit, 1 + 20 + 300 + 4000 + 50000, so two swapped fields
  // would change the sum.
  EXPECT_EQ(v.clk_drv + v.q_drv * 10 + v.d_drv * 100 + v.cs_drv * 1000 + v.hd_drv * 10000, 54321);
  EXPECT_EQ(v.wp_drv, 6);
  EXPECT_EQ(v.chip_id, 9);
  EXPECT_EQ(v.min_rev_full, 3);
  EXPECT_EQ(v.max_rev_full, 65535);
  // The same bytes loaded for another chip give a warning, not an error. The capture was empty up
  // to here, so it holds this one line.
  load_firmware_image_from_bytes("vyn71m5", file, printed_events());
  EXPECT_EQ(cap.out(),
            "Unexpected chip id in image. Expected 5 but value was 9. Is this image for a different chip model?\n");
}

TEST(Vyn71Load, DigestFlagVariants) {
  VYN71FirmwareImage img(chip_constants("vyn71m5"));
  img.segments.emplace_back(0x3FC88000, filled(16, 1));
  Bytes file = img.build();
  Bytes cut(file.begin(), file.end() - 32);  // ends right after the checksum byte
  auto cut_img = reload("vyn71m5", cut);
  auto& v = dynamic_cast<VYN71FirmwareImage&>(*cut_img);
  // The header flag still announces a digest. With its bytes gone stored_digest is empty while
  // calc_digest is not, so comparing the two shows the loss.
  EXPECT_TRUE(v.stored_digest.empty());
  EXPECT_NE(v.stored_digest, v.calc_digest);

  img.append_digest = false;
  Bytes plain = img.build();
  EXPECT_EQ(plain.size(), file.size() - 32);
  auto plain_img = reload("vyn71m5", plain);
  auto& p = dynamic_cast<VYN71FirmwareImage&>(*plain_img);
  EXPECT_FALSE(p.append_digest);
  // With the flag off, the loader computes no digest either.
  EXPECT_TRUE(p.calc_digest.empty());

  plain[23] = 2;
  // Byte 23 is the digest flag. Handlers are tried in order, so FatalError has to be listed first:
  // one that is also a runtime_error would otherwise pass for the expected kind.
  try {
    reload("vyn71m5", plain);
    FAIL();
  } catch (const FatalError&) {
    FAIL() << "must not be a FatalError";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid value for append_digest field (0x02). Should be 0 or 1.");
  }
}

// A file cut anywhere loads or fails with a FatalError; nothing else escapes.
TEST(ImageLoad, EveryTruncationIsAFatalErrorOrLoads) {
  VYN71FirmwareImage img(chip_constants("vyn71m5"));
  img.segments.emplace_back(0x3FC88000, filled(40, 1));
  img.segments.emplace_back(0x3C000020, filled(24, 2));
  Bytes file = img.build();
  VYN5170V2FirmwareImage v2;
  v2.segments.emplace_back(0x40210000, filled(100, 3));
  v2.segments.emplace_back(0x3FFE8000, filled(12, 4));
  Bytes file2 = v2.build();
  for (auto [chip, full] : {std::pair<const char*, Bytes*>{"vyn71m5", &file}, {"vyn5170", &file2}}) {
    // The lengths run from an empty file to the complete one. An exception of another type is not
    // caught here, so it leaves the test body and fails the test.
    for (size_t n = 0; n <= full->size(); ++n) {
      Bytes part(full->begin(), full->begin() + std::ptrdiff_t(n));
      try {
        reload(chip, part);
      } catch (const FatalError&) {
      }
    }
  }
}

TEST(ImageLoad, HugeSegmentLengthIsBoundedByTheFile) {
  // One segment that claims 4 GiB of data.
  Bytes file = bytes_of({0xE9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
  // The length field reads 0xFFFFFFFF, or 4294967295, but just 3 bytes follow the two 8-byte
  // headers. The message has to give both numbers.
  try {
    reload("vyn5170", file);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "End of file reading segment 0x40000000, length 4294967295 (actual length 3)");
  }
}
