/*
 * Checks the converters that turn argument text into numbers and throw ValueTypeError on bad text.
 * The general one understands base prefixes, a sign, outer blanks and single underscores, while
 * the decimal one takes no prefix. The size and chunk-size converters accept numbers too, adding
 * the word "all" and a multiple-of-four rule.
 */
#include "quarvel/cli/value_types.hpp"

#include <gtest/gtest.h>

using namespace quarvel;

// The last case has a magnitude of 2^63, one more than int64_t can hold as a positive number, so
// the sign has to count in the range check.
TEST(ArgAutoInt, Accepts) {
  struct {
    const char* text;
    int64_t value;
  } cases[] = {{"0x1000", 0x1000},
               {"4096", 4096},
               {"0o10000", 4096},
               {"0b1", 1},
               {"1_000", 1000},
               {"0X1C200", 115200},
               {" 12 ", 12},
               {"-5", -5},
               {"+0x10", 16},
               {"0", 0},
               {"00", 0},
               {"0_0", 0},
               {"0x_ff", 255},
               {"0xFFFFFFFF", 0xFFFFFFFF},
               {"-0x8000000000000000", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(arg_auto_int(c.text), c.value) << c.text;
}

TEST(ArgAutoInt, Rejects) {
  // "010" fails although "00" passes: leading zeros are allowed for zero alone. The last two
  // entries overflow, at 2^64 and at INT64_MAX + 1.
  for (const char* bad : {"010", "0x", "12ab", "", " ", "1__0", "_1", "1_", "0b2", "0o8", "--1", "1.5", "0x1 0",
                          "0x10000000000000000", "9223372036854775808"}) {
    EXPECT_THROW(arg_auto_int(bad), ValueTypeError) << bad;
  }
}

TEST(ArgAutoSize, AllInAnyCase) {
  for (const char* all : {"ALL", "All", "all"}) EXPECT_TRUE(std::holds_alternative<SizeAll>(arg_auto_size(all)));
  EXPECT_EQ(std::get<int64_t>(arg_auto_size("0x100000")), 1048576);
  EXPECT_THROW(arg_auto_size("most"), ValueTypeError);
}

TEST(ArgAutoChunkSize, FourByteAligned) {
  EXPECT_EQ(arg_auto_chunk_size("256"), 256);
  EXPECT_EQ(arg_auto_chunk_size("0x100"), 256);
  try {
    // 250 leaves a remainder of 2 when divided by 4.
    arg_auto_chunk_size("250");
    FAIL();
  } catch (const ValueTypeError& e) {
    EXPECT_STREQ(e.what(), "Chunk size should be a 4-byte aligned number");
  }
}

TEST(ArgDecimalInt, NoBasePrefixes) {
  EXPECT_EQ(arg_decimal_int("7"), 7);
  EXPECT_EQ(arg_decimal_int("-1"), -1);
  // Read as ten here, whereas arg_auto_int refuses the same text.
  EXPECT_EQ(arg_decimal_int("010"), 10);
  EXPECT_THROW(arg_decimal_int("0x10"), ValueTypeError);
  EXPECT_THROW(arg_decimal_int("seven"), ValueTypeError);
}
