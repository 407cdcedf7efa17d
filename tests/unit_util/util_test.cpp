/*
 * Pins the exact results of the utility helpers, from name conversion, rounding and size parsing
 * to console output, digests, formatting and progress events. Inputs sit mostly on boundaries,
 * such as exact multiples, empty input and one past the end, and rejected input is checked along
 * with accepted. The tests share no fixture or variables, so each can run alone.
 */
#include "quarvel/util/util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quarvel/util/console.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/events.hpp"
#include "quarvel/util/printf_format.hpp"

using namespace quarvel;

TEST(ChipNames, ExpandAndStrip) {
  struct Case {
    const char* normalized;
    const char* display;
  } cases[] = {
      {"vyn71t6", "VYN71-T6"},
      {"vyn71", "VYN71"},
      {"vyn71m9beta3", "VYN71-M9(beta3)"},
      {"vyn5170", "VYN5170"},
      {"vyn71w8beta2", "VYN71-W8(beta2)"},
      {"vyn71m7beta", "VYN71-M7(beta)"},
      {"vyn71t6beta2", "VYN71-T6(beta2)"},
  };
  // Both directions are checked on each row, so the two names must convert into each other without
  // loss. "vyn5170" shows that digits alone bring no hyphen.
  for (const auto& c : cases) {
    EXPECT_EQ(expand_chip_name(c.normalized), c.display) << c.normalized;
    EXPECT_EQ(strip_chip_name(c.display), c.normalized) << c.display;
  }
  EXPECT_EQ(strip_chip_name("vyn71m5"), "vyn71m5");
  // Only the three punctuation marks go; a space stays.
  EXPECT_EQ(strip_chip_name("VYN71-T6(beta 3)"), "vyn71t6beta 3");
}

TEST(Numbers, DivRoundupMaskShiftByte) {
  // One byte over 4096 costs a whole second block, while an exact multiple adds none.
  EXPECT_EQ(div_roundup(4097, 4096), 2u);
  EXPECT_EQ(div_roundup(4096, 4096), 1u);
  EXPECT_EQ(div_roundup(0, 4096), 0u);
  // The shift is the position of the lowest set bit: 0xFF00 has eight zero bits below it. A zero
  // mask has no such bit, hence the throw below.
  EXPECT_EQ(mask_to_shift(0x0000FF00), 8u);
  EXPECT_EQ(mask_to_shift(0x80000000u), 31u);
  EXPECT_THROW(mask_to_shift(0), std::invalid_argument);
  Bytes b{1, 2, 3};
  EXPECT_EQ(byte(b, 2), 3);
  EXPECT_THROW(byte(b, 3), std::out_of_range);
}

TEST(FlashSize, TextToBytes) {
  // The "-c1" tail does not change the size: 2 * 1024 * 1024 = 2097152.
  EXPECT_EQ(flash_size_bytes("2MB-c1"), 2u * 1024 * 1024);
  EXPECT_EQ(flash_size_bytes("512KB"), 524288u);
  EXPECT_EQ(flash_size_bytes("128MB"), 128u * 1024 * 1024);
  // An absent size passes through as absent, whereas an empty text is an error in the loop below.
  EXPECT_EQ(flash_size_bytes(std::optional<std::string>{}), std::nullopt);
  EXPECT_EQ(flash_size_bytes(std::optional<std::string>{"4MB"}), 4u * 1024 * 1024);
  for (const char* bad : {"4GB", "", "MB", "xKB", "-1MB"}) {
    try {
      flash_size_bytes(bad);
      // Reached only when nothing was thrown; it records the failure without leaving the loop, so
      // the remaining texts are still tried.
      ADD_FAILURE() << bad;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown size ") + bad);
    }
  }
}

TEST(Bytes, HexifyAndPad) {
  Bytes b{0x0A, 0xFF};
  EXPECT_EQ(hexify(b), "0AFF");
  EXPECT_EQ(hexify(b, false), "0aff");
  EXPECT_EQ(hexify(Bytes{}), "");
  // Parentheses make five bytes of value 1, where braces would list the bytes 5 and 1. Five rounds
  // up to eight, so three 0xFF bytes follow.
  EXPECT_EQ(pad_to(Bytes(5, 1), 4), (Bytes{1, 1, 1, 1, 1, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(pad_to(Bytes(8, 1), 4), Bytes(8, 1));
  EXPECT_EQ(pad_to(Bytes(3, 1), 4, 0x00), (Bytes{1, 1, 1, 0}));
}

TEST(Files, GetFileSize) {
  auto path = std::filesystem::temp_directory_path() / "quarvel_util_size_test.bin";
  { std::ofstream(path, std::ios::binary) << std::string(1234, 'x'); }
  // The unnamed stream above is destroyed at the end of its statement, which closes the file, so
  // its bytes are written before the size is read.
  EXPECT_EQ(get_file_size(path.string()), 1234u);
  std::filesystem::remove(path);
  EXPECT_THROW(get_file_size(path.string()), std::filesystem::filesystem_error);
}

TEST(Console, Overwrite) {
  {
    ScopedConsoleCapture cap(/*terminal=*/false);
    print_overwrite("a");
    print_overwrite("b", true);
    // Without a terminal each text gets its own line. On one, as below, each starts with a
    // carriage return and only the last ends the line.
    EXPECT_EQ(cap.out(), "a\nb\n");
  }
  {
    ScopedConsoleCapture cap(/*terminal=*/true);
    print_overwrite("a");
    print_overwrite("b", true);
    EXPECT_EQ(cap.out(), "\ra\rb\n");
  }
}

TEST(Digest, KnownValues) {
  std::string abc = "abc";
  // The span only points into abc, which must outlive it.
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(md5_hex(data), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hexify(sha256(data), false), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Md5 inc;
  // Splitting the input as 1 + 2 bytes must not change the digest.
  inc.update(data.subspan(0, 1));
  inc.update(data.subspan(1));
  EXPECT_EQ(inc.hexdigest(), md5_hex(data));
  // digest() starts over: the same hasher gives the same digest for the same data again.
  inc.update(data);
  EXPECT_EQ(inc.hexdigest(), md5_hex(data));
  Sha256 sha;
  sha.update(data);
  EXPECT_EQ(sha.digest(), sha256(data));
  sha.update(data.subspan(0, 2));
  sha.update(data.subspan(2));
  EXPECT_EQ(sha.digest(), sha256(data));
}

TEST(Digest, Base64) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
  for (const Case& c : {Case{"", true, ""}, Case{"QUJD", true, "ABC"}, Case{"QUI=", true, "AB"},
                        Case{"QQ==", true, "A"}, Case{"QU!D", false, ""}, Case{"QUJ", false, ""}}) {
    // The leftover byte shows that a successful decode replaces the contents instead of appending:
    // "" must leave the vector empty.
    Bytes out{0x55};
    EXPECT_EQ(base64_decode(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    }
  }
}

TEST(Digest, Checksum) {
  // The result is the seed, 0xEF by default, XORed with each byte, so empty input returns the seed
  // and a lone 0xEF cancels it to 0.
  EXPECT_EQ(checksum(Bytes{}), 0xEF);
  EXPECT_EQ(checksum(Bytes{0xEF}), 0x00);
  EXPECT_EQ(checksum(Bytes{0x01, 0x02}), 0xEF ^ 0x03);
  EXPECT_EQ(checksum(Bytes{0x01}, 0x00), 0x01);
}

// Short texts take one pass through a buffer on the stack, longer ones a second pass:
// each length around that buffer's size comes out whole, its last character included.
TEST(Format, TextsAroundTheShortBuffer) {
  EXPECT_EQ(strfmt("%s", ""), "");
  EXPECT_EQ(strfmt("Writing at 0x%08llx... (%llu %%)", 0x10400ULL, 7ULL), "Writing at 0x00010400... (7 %)");
  for (size_t len : {1, 254, 255, 256, 257, 5000}) {
    const std::string head(len - 1, 'a');
    // The closing 'z' differs from the filler, so a text cut one character short cannot pass.
    EXPECT_EQ(strfmt("%s%c", head.c_str(), 'z'), head + "z") << len;
  }
}

// A progress event's members in the order a JSON consumer reads them, the loop's own last.
TEST(Events, ProgressMembersInOrder) {
  EventLog log;
  log.progress("write", 0x10000, 0, 100, {{"block", 1}, {"blocks", 4}});
  log.progress("read", 0, 5, 10);
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].kind, EventKind::progress);
  EXPECT_EQ(log.events[0].code, "progress");
  // Comparing the dumped text pins the order of members as well as their values; 0x10000 appears
  // as decimal 65536.
  EXPECT_EQ(log.events[0].fields.dump(),
            R"({"operation":"write","address":65536,"done":0,"total":100,"block":1,"blocks":4})");
  EXPECT_EQ(log.events[1].fields.dump(), R"({"operation":"read","address":0,"done":5,"total":10})");
}
