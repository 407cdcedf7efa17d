/*
 * Exercises the three VYN5170 image layouts and the loader that picks an image class from the chip
 * name and the magic byte. Images are put together in memory from addresses and data, saved or
 * built to bytes, then checked at fixed offsets and in part loaded back. Warnings reach the
 * console through an events object, so a ScopedConsoleCapture has to exist before the load whose
 * text is compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "image_test_util.hpp"
#include "printing_events.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/util/console.hpp"

using namespace quarvel;
using namespace quarvel::image;
using namespace quarvel::image::testing;

// The result is the standard CRC-32 with a last step that depends on its top bit. "123456789" has
// 0xCBF43926, top bit set, and comes out inverted as 0x340BC6D9. "abc" has 0x352441C2 and empty
// input has 0, and both come out one higher.
TEST(Vyn5170Crc, KnownValues) {
  auto crc = [](std::string s) { return vyn5170_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  EXPECT_EQ(crc("abc"), 0x352441C3u);
  EXPECT_EQ(crc("123456789"), 0x340BC6D9u);
  EXPECT_EQ(crc(""), 1u);
}

TEST(Vyn5170V1, SavesRamImageAndRawFlashSegment) {
  TempDir dir;
  VYN5170ROMFirmwareImage img;
  img.entrypoint = 0x40100004;
  img.segments.emplace_back(0x40100000, filled(8, 1));
  // This address is 0x10000 above 0x40200000, so the data goes to its own file named after that
  // offset. That file has no header, and its 5 bytes are filled with zeros to 8.
  img.segments.emplace_back(0x40210000, bytes_of({9, 8, 7, 6, 5}));
  img.segments.emplace_back(0x3FFE8000, filled(4, 2));
  const std::string prefix = dir.file("app.elf-");
  EXPECT_EQ(img.default_output_name(dir.file("app.elf")), prefix);
  img.save(prefix);
  EXPECT_EQ(slurp(prefix + "0x10000.bin"), bytes_of({9, 8, 7, 6, 5, 0, 0, 0}));
  Bytes main = slurp(prefix + "0x00000.bin");
  ASSERT_EQ(main.size(), 48u);  // 8 + (8+8) + (8+4) = 36 -> checksum at 47
  EXPECT_EQ(main[0], 0xE9);
  EXPECT_EQ(main[1], 2);
  EXPECT_EQ(rd32(main, 4), 0x40100004u);
  // An even number of equal bytes cancels under XOR, so the expected value is the seed 0xEF
  // itself.
  EXPECT_EQ(main[47], 0xEF ^ 1 ^ 1 ^ 1 ^ 1 ^ 1 ^ 1 ^ 1 ^ 1 ^ 2 ^ 2 ^ 2 ^ 2);
  auto back = load_firmware_image_from_bytes("vyn5170", main);
  EXPECT_EQ(back->checksum, back->calculate_checksum());
  EXPECT_EQ(back->version, 1);

  TempDir dir2;
  VYN5170ROMFirmwareImage ram_only;
  ram_only.segments.emplace_back(0x40100000, filled(8, 1));
  ram_only.save(dir2.file("x-"));
  // Without a flash segment no second file is written, so the 0x00000 file is alone in the
  // directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir2.path()), {}), 1);
}

TEST(Vyn5170V1, TwoFlashSegmentsAreRefused) {
  VYN5170ROMFirmwareImage img;
  img.segments.emplace_back(0x40210000, filled(8, 1));
  img.segments.emplace_back(0x40220000, filled(8, 1));
  try {
    // The directory does not exist, so getting the message about segments shows that they are
    // checked before an output file is opened.
    img.save("/nonexistent/never-");
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Found 2 segments that could be irom0. Bad ELF file?");
  }
}

TEST(Vyn5170V1, SuspiciousSegmentsWarnOnLoad) {
  // Header, one 4-byte segment, padding up to the checksum in the last byte of 32.
  Bytes file(32, 0);
  const uint8_t head[] = {0xE9, 1, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x50, 4, 0, 0, 0, 1, 2, 3, 4};
  std::copy(std::begin(head), std::end(head), file.begin());
  // The XOR covers the four data bytes but not the headers: 1 ^ 2 ^ 3 ^ 4 is 4, which makes this
  // byte 0xEB.
  file[31] = 0xEF ^ 1 ^ 2 ^ 3 ^ 4;
  ScopedConsoleCapture cap;
  auto img = load_firmware_image_from_bytes("vyn5170", file, printed_events());
  EXPECT_EQ(cap.out(), "WARNING: Suspicious segment 0x50000000, length 4\n");
  EXPECT_EQ(img->checksum, img->calculate_checksum());
}

TEST(Vyn5170V2, LayoutCrcAndDefaultName) {
  VYN5170V2FirmwareImage img;
  img.flash_mode = 2;
  img.flash_size_freq = 0x20;
  img.entrypoint = 0x40100000;
  img.segments.emplace_back(0x40201010, filled(100, 7));
  img.segments.emplace_back(0x40100000, filled(8, 1));
  // The name carries the flash segment's offset with its low bits cleared: 0x40201010 - 0x40200000
  // is 0x1010, shown as 0x01000. Unlike the V1 name, it drops the .elf ending.
  EXPECT_EQ(img.default_output_name("dir/app.elf"), "dir/app-0x01000.bin");
  Bytes file = img.build();
  EXPECT_EQ(file[0], 0xEA);
  EXPECT_EQ(file[1], 4);
  EXPECT_EQ(rd32(file, 8), 0u);
  EXPECT_EQ(rd32(file, 12), 112u);  // 100 bytes padded to 16
  // The second header follows the 8-byte first header, the flash segment's 8-byte header and its
  // 112 bytes. Its count covers the RAM segment alone.
  EXPECT_EQ(file[16 + 112], 0xE9);
  EXPECT_EQ(file[16 + 112 + 1], 1);
  EXPECT_EQ(rd32(file, file.size() - 4), vyn5170_crc32(file.data(), file.size() - 4));
  ScopedConsoleCapture cap;
  auto back = load_firmware_image_from_bytes("vyn5170", file, printed_events());
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(back->version, 2);
  ASSERT_EQ(back->segments.size(), 2u);
  // The flash segment is stored with address 0, so its real address can't be recovered on loading.
  EXPECT_EQ(back->segments[0].addr, 0u);
  EXPECT_FALSE(back->segments[0].include_in_checksum);
  EXPECT_EQ(back->checksum, back->calculate_checksum());
  VYN5170V2FirmwareImage none;
  EXPECT_EQ(none.default_output_name("app.elf"), "app-0x00000.bin");
}

TEST(Vyn5170V2, HeaderDisagreementsWarnAndSecondWins) {
  VYN5170V2FirmwareImage img;
  img.flash_mode = 2;
  img.entrypoint = 0x40100000;
  img.segments.emplace_back(0x40210000, filled(16, 9));
  img.segments.emplace_back(0x40100000, filled(8, 1));
  Bytes file = img.build();
  // Bytes 1 to 4 belong to the first header. Writing 0x10 to the low byte of the entry point turns
  // 0x40100000 into 0x40100010, while the second header stays as built and supplies the values
  // that are kept.
  file[1] = 3;
  file[2] = 0;
  file[3] = 0x21;
  file[4] = 0x10;
  ScopedConsoleCapture cap;
  auto back = load_firmware_image_from_bytes("vyn5170", file, printed_events());
  EXPECT_EQ(cap.out(),
            "Warning: V2 header has unexpected \"segment\" count 3 (usually 4)\n"
            "WARNING: Flash mode value in first header (0x00) disagrees with second (0x02). Using second value.\n"
            "WARNING: Flash size/freq value in first header (0x21) disagrees with second (0x00). Using second "
            "value.\n"
            "WARNING: Entrypoint address in first header (0x40100010) disagrees with second header (0x40100000). "
            "Using second value.\n");
  EXPECT_EQ(back->flash_mode, 2);
  EXPECT_EQ(back->entrypoint, 0x40100000u);
}

// Flash segments come out ahead of RAM ones whatever the order they were added in. The rodata
// segment loses 8 bytes, so 0x100 becomes 0xF8, and the empty segment is neither written nor
// counted.
TEST(Vyn5170V3, FlashFirstRodataTrimmedAndDigest) {
  VYN5170V3FirmwareImage img;
  img.segments.push_back(ELFSection(".dram0.data", 0x3FFE8000, filled(8, 1)));
  img.segments.push_back(ELFSection(".flash.rodata", 0x40220000, filled(0x100, 2)));
  img.segments.push_back(ELFSection(".edge", 0x40200000, filled(4, 3)));  // counts as RAM
  img.segments.push_back(ELFSection(".flash.text", 0x40210000, filled(16, 4)));
  img.segments.push_back(ELFSection(".empty", 0x40100000, {}));
  img.pad_to_size = 0x10000;  // ignored
  img.append_digest = false;  // ignored
  Bytes file = img.build_v3();
  EXPECT_EQ(file[1], 4);
  std::vector<std::pair<uint32_t, uint32_t>> segs;
  size_t pos = 8;
  for (int i = 0; i < 4; ++i) {
    segs.emplace_back(rd32(file, pos), rd32(file, pos + 4));
    pos += 8 + rd32(file, pos + 4);
  }
  EXPECT_EQ(segs, (std::vector<std::pair<uint32_t, uint32_t>>{
                      {0x40210000, 16}, {0x40220000, 0xF8}, {0x3FFE8000, 8}, {0x40200000, 4}}));
  // The segments end at 8 + 24 + 256 + 16 + 12 = 316, the checksum is at 319, and the digest ends
  // the file at 352. Had pad_to_size been applied, the size would be a multiple of 0x10000.
  EXPECT_EQ(file.size(), checksum_position(pos) + 1 + 32);
  EXPECT_EQ(Bytes(file.end() - 32, file.end()), sha256(file.data(), file.size() - 32));
}

TEST(LoadFirmwareImage, ChipNameFormsAndMagicChecks) {
  VYN71FirmwareImage m9(chip_constants("vyn71m9beta3"));
  m9.segments.emplace_back(0x40800000, filled(8, 1));
  Bytes file = m9.build();
  for (auto name : {"VYN71-M9(beta3)", "vyn71m9beta3", "VYN71M9BETA3"})
    EXPECT_EQ(load_firmware_image_from_bytes(name, file)->class_name(), "VYN71M9BETA3FirmwareImage");

  VYN5170ROMFirmwareImage v1;
  v1.segments.emplace_back(0x40100000, filled(8, 1));
  TempDir dir;
  v1.save(dir.file("p-"));
  Bytes v1file = slurp(dir.file("p-0x00000.bin"));
  // The magic is taken at the current position, the image is read from position 0.
  std::string stream(v1file.begin(), v1file.end());
  // The saved file is 32 bytes long, so the filler keeps it apart from the magic byte at 100. An
  // image read from that position would consist of one byte.
  stream.resize(100, 'x');
  stream += '\xE9';
  std::istringstream at100(stream);
  at100.seekg(100);
  EXPECT_EQ(LoadFirmwareImage("vyn5170", at100)->segments.size(), 1u);  // read from 0

  for (auto [data, msg] :
       {std::pair<Bytes, std::string>{bytes_of({0x7F, 0, 0}), "Invalid image magic number: 127"}, {Bytes{}, ""}}) {
    try {
      load_firmware_image_from_bytes("vyn5170", data);
      FAIL();
    } catch (const FatalError& e) {
      if (!msg.empty()) {
        EXPECT_EQ(e.what(), msg);
      }
    }
  }
  // A chip of the VYN71 family reports a wrong magic in hex, whereas vyn5170 above reports it in
  // decimal.
  try {
    load_firmware_image_from_bytes("vyn71m5", bytes_of({0xE8, 0, 0, 0, 0, 0, 0, 0}));
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Invalid firmware image magic=0xe8");
  }
  EXPECT_THROW(load_firmware_image_from_bytes("vyn99", file), FatalError);
}
