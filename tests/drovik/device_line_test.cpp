/*
 * Feeds raw device lines through decode_utf8 and strip_spaces, then checks the echoed line and the
 * acknowledgement, both drawn from the same stripped text. The lines run through one parameterized
 * test, so a new case needs only a row. Separate tests check the decoder's error messages and that
 * valid text passes through.
 */
#include "drovik/device_line.hpp"

#include <gtest/gtest.h>

namespace drovik {
namespace {

struct LineCase {
  const char* raw;   // as it arrives, line end included
  const char* echo;  // printed line
  bool ack;
};

class DeviceLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(DeviceLineTest, EchoAndAcknowledgement) {
  const auto& c = GetParam();
  const std::string decoded = decode_utf8(c.raw);
  // text is a view, so decoded is kept in a variable that lives as long as it.
  const std::string_view text = strip_spaces(decoded);
  EXPECT_EQ(echo_line(text), c.echo);
  EXPECT_EQ(is_ack(text), c.ack);
}

// The echo drops the first 7 and last 4 characters: the 21 of "ABCDEFGchunk sentWXYZ" leave 10.
// is_ack sees the untrimmed text, so "chunk sent" alone, with fewer than 11 characters, echoes
// nothing yet acknowledges. In the multi-byte case the 7 characters take 15 bytes and the 4 take
// 10.
INSTANTIATE_TEST_SUITE_P(
    Lines, DeviceLineTest,
    ::testing::Values(
        LineCase{"ABCDEFGchunk sentWXYZ\n", "VYN71: chunk sent", true},
        LineCase{"ABCDEFGchunk 3 sentWXYZ\n", "VYN71: chunk 3 sent", false}, LineCase{"ab\n", "VYN71: ", false},
        LineCase{"ABCDEFGHIJK", "VYN71: ", false},  // exactly 7 + 4: nothing in between
        LineCase{"ABCDEFGxWXYZ", "VYN71: x", false},
        LineCase{"  \t LOG(1) chunk sent END\r\n", "VYN71: chunk sent", true},  // stripped first, then trimmed
        LineCase{"chunk sent\n", "VYN71: ", true},  // acknowledges even though nothing is echoed
        LineCase{"ABCDEFGChunk SentWXYZ\n", "VYN71: Chunk Sent", false},
        // Trimming counts characters: the prefix and suffix here are multi-byte.
        LineCase{
            "\xc3\xa4\xc3\xb6\xc3\xbc\xe2\x82\xac\xc3\x9f\xc3\xa9\xc3\xa8mid\xf0\x9f\x98\x80\xc3\xa4\xc3\xb6\xc3\xbc\n",
            "VYN71: mid", false},
        LineCase{"\n", "VYN71: ", false}));

TEST(DecodeUtf8, RejectsMalformedBytesWithTheirPosition) {
  struct Bad {
    std::string bytes;
    const char* message;
  };
  // The position counts bytes from 0 and marks the lead byte, even if a later one is at fault:
  // 0xed may start a sequence, but 0xa0 after it makes a surrogate.
  const Bad cases[] = {
      {"ok\xff\n", "invalid UTF-8 byte 0xff at position 2"},
      {"\xc3", "invalid UTF-8 byte 0xc3 at position 0"},              // cut short
      {"\xc0\xaf", "invalid UTF-8 byte 0xc0 at position 0"},          // overlong
      {"a\xed\xa0\x80", "invalid UTF-8 byte 0xed at position 1"},     // surrogate
      {"\xf4\x90\x80\x80", "invalid UTF-8 byte 0xf4 at position 0"},  // beyond U+10FFFF
      {"\x80", "invalid UTF-8 byte 0x80 at position 0"},              // stray continuation
  };
  for (const auto& c : cases) {
    try {
      decode_utf8(c.bytes);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(c.bytes);
    } catch (const DecodeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(DecodeUtf8, KeepsValidTextUnchanged) {
  // Holds characters of one, two, three and four bytes.
  const std::string text = "A\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\x00z";
  EXPECT_EQ(decode_utf8(text), text);
}

}  // namespace
}  // namespace drovik
