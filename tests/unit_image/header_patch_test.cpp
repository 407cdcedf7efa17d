/*
 * Checks how update_image_flash_params rewrites the flash mode in byte 2 and the size and
 * frequency in byte 3 of an image. The images are built in memory by bootloader(), with or without
 * a digest, and some are then damaged. Most expectations sit in one table that pairs the input and
 * settings with the two resulting bytes and the exact console text. Separate tests cover values
 * the chip does not support, and the VYN5170 format, whose header is shorter.
 */
#include <gtest/gtest.h>

#include "image_test_util.hpp"
#include "printing_events.hpp"
#include "quarvel/image/header_patch.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/console.hpp"

using namespace quarvel;
using namespace quarvel::image;
using namespace quarvel::image::testing;

namespace {

// Builds a one-segment image for a chip of the VYN71 family. The reference cast throws
// std::bad_cast for an image of another class, which is why the VYN5170 test makes its own image.
Bytes bootloader(std::string_view chip, bool digest) {
  auto img = new_bootloader_image(chip);
  img->flash_size_freq = 0x20;  // 4MB, 40m on the VYN71 tables
  img->segments.emplace_back(0x3FFB0000, filled(64, 1));
  auto& v = dynamic_cast<VYN71FirmwareImage&>(*img);
  v.append_digest = digest;
  return v.build();
}

// The order is mode, frequency, size. All three are strings, so swapped arguments would still
// compile.
FlashHeaderSettings flash_opts(std::string mode, std::string freq, std::string size) {
  return {std::move(mode), std::move(freq), std::move(size)};
}

}  // namespace

TEST(HeaderPatch, Cases) {
  const ChipDef& v71 = *find_chip("vyn71");
  const Bytes plain = bootloader("vyn71", false);
  const Bytes hashed = bootloader("vyn71", true);
  Bytes not_image = plain;
  // Differs from the plain image in its first byte alone, so the refusal must rest on that byte.
  not_image[0] = 0xE8;
  // The file header takes 24 bytes and the segment header 8, so 40 bytes leave just 8 of the 64
  // data bytes.
  Bytes cut(plain.begin(), plain.begin() + 40);  // ends inside its first segment
  Bytes bad_checksum = plain;
  bad_checksum[plain.size() - 1] ^= 0xFF;
  struct Case {
    const char* what;
    // Points at the images above, which must outlive the table.
    const Bytes* data;
    uint32_t addr;
    FlashHeaderSettings opts;
    uint8_t mode, size_freq;
    std::string output;
  };
  // The printed value is byte 2 followed by byte 3, so dio (2) with an untouched 0x20 gives
  // 0x0220. With everything on keep, even the data that is no image passes without a warning. For
  // an image with a digest, a warning appears when a value would really change: asking for the
  // values it already has prints nothing.
  const std::vector<Case> cases = {
      {"dio at bootloader offset", &plain, 0x1000, flash_opts("dio", "keep", "keep"), 2, 0x20,
       "Flash params set to 0x0220\n"},
      {"elsewhere", &plain, 0x10000, flash_opts("dio", "keep", "keep"), 0, 0x20, ""},
      {"all keep", &not_image, 0x1000, flash_opts("keep", "keep", "keep"), 0, 0x20, ""},
      {"size and freq", &plain, 0x1000, flash_opts("keep", "80m", "16MB"), 0, 0x4F, "Flash params set to 0x004f\n"},
      {"same values", &hashed, 0x1000, flash_opts("qio", "40m", "4MB"), 0, 0x20, ""},
      {"not an image", &not_image, 0x1000, flash_opts("dio", "keep", "keep"), 0, 0x20,
       "Warning: Image file at 0x1000 doesn't look like an image file, so not changing any flash settings.\n"},
      {"cut short", &cut, 0x1000, flash_opts("dio", "keep", "keep"), 0, 0x20,
       "Warning: Image file at 0x1000 is not a valid VYN71 image, so not changing any flash settings.\n"},
      {"bad checksum still patched", &bad_checksum, 0x1000, flash_opts("dout", "keep", "keep"), 3, 0x20,
       "Flash params set to 0x0320\n"},
      {"hash protected", &hashed, 0x1000, flash_opts("dio", "80m", "keep"), 0, 0x20,
       "Warning: Image file at 0x1000 is protected with a hash checksum, so not changing the flash mode setting. "
       "Use the --flash_mode=keep option instead of --flash_mode=dio in order to remove this warning, or use the "
       "--dont-append-digest option for the elf2image command in order to generate an image file without a hash "
       "checksum\n"
       "Warning: Image file at 0x1000 is protected with a hash checksum, so not changing the flash frequency "
       "setting. Use the --flash_freq=keep option instead of --flash_freq=80m in order to remove this warning, or "
       "use the --dont-append-digest option for the elf2image command in order to generate an image file without "
       "a hash checksum\n"},
  };
  for (const auto& c : cases) {
    ScopedConsoleCapture cap;
    Bytes out = update_image_flash_params(v71, c.addr, c.opts, *c.data, printed_events());
    EXPECT_EQ(cap.out(), c.output) << c.what;
    // Stops the test on a size mismatch, since bytes 2 and 3 are read next.
    ASSERT_EQ(out.size(), c.data->size()) << c.what;
    EXPECT_EQ(out[2], c.mode) << c.what;
    EXPECT_EQ(out[3], c.size_freq) << c.what;
    Bytes rest = out, orig = *c.data;
    // Clears the two patched bytes on both sides so that the rest can be compared whole.
    rest[2] = orig[2] = rest[3] = orig[3] = 0;
    EXPECT_EQ(rest, orig) << c.what << ": only bytes 2 and 3 may change";
  }
}

TEST(HeaderPatch, UnsupportedValuesFail) {
  const ChipDef& v71 = *find_chip("vyn71");
  Bytes plain = bootloader("vyn71", false);
  try {
    // The address has to be the one where the chip's bootloader lies. Elsewhere the data comes
    // back unchanged, as the table above shows, and the bad value would go unnoticed.
    update_image_flash_params(v71, 0x1000, flash_opts("keep", "keep", "256KB"), plain);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "Flash size '256KB' is not supported by this chip type. Supported sizes: 1MB, 2MB, 4MB, "
                 "8MB, 16MB, 32MB, 64MB, 128MB");
  }
  const ChipDef& m7 = *find_chip("vyn71m7");
  Bytes m7img = bootloader("vyn71m7", false);
  try {
    update_image_flash_params(m7, 0, flash_opts("keep", "26m", "keep"), m7img);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "Flash frequency '26m' is not supported by this chip type. Supported frequencies: 80m, "
                 "40m, 20m");
  }
}

TEST(HeaderPatch, Vyn5170ByteTwentyThreeIsNotADigestFlag) {
  const ChipDef& v5170 = *find_chip("vyn5170");
  VYN5170ROMFirmwareImage img;
  img.segments.emplace_back(0x3FFE8000, filled(16, 1));  // file byte 23 lies in this data
  // An 8-byte file header and an 8-byte segment header put the data at file offset 16, so file
  // byte 23 is data byte 7. In the VYN71 format the header reaches up to byte 23, which holds the
  // digest flag.
  img.segments[0].data[23 - 16] = 1;
  TempDir dir;
  img.save(dir.file("b-"));
  Bytes data = slurp(dir.file("b-0x00000.bin"));
  // Confirms that the 1 really landed in byte 23; otherwise the test would pass without proving
  // anything.
  ASSERT_EQ(data[23], 1);
  ScopedConsoleCapture cap;
  Bytes out = update_image_flash_params(v5170, 0, flash_opts("dout", "keep", "keep"), data, printed_events());
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(cap.out(), "Flash params set to 0x0300\n");
}
