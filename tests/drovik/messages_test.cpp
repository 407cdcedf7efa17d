/*
 * Pins the exact text of the lines shown during a transfer. Expected strings are literal, so
 * wording, spacing and rounding are all fixed here.
 */
#include "drovik/messages.hpp"

#include <gtest/gtest.h>

#include "drovik/chunks.hpp"

namespace drovik {
namespace {

TEST(Messages, ProgressOfThreeChunksIsRoundedDown) {
  EXPECT_EQ(progress_line(1, 3), "Writing (33.3 %) - Sent chunk 1 of 3 [4096 bytes]");
  EXPECT_EQ(progress_line(2, 3), "Writing (66.6 %) - Sent chunk 2 of 3 [8192 bytes]");
  EXPECT_EQ(progress_line(3, 3), "Writing (100.0 %) - Sent chunk 3 of 3 [12288 bytes]");
}

// 5000 bytes need two chunks (4096 + 904), yet the line reports 2 * 4096 = 8192, because the byte
// count comes from the chunk number.
TEST(Messages, ProgressCountsWholeChunksEvenForAShortLastOne) {
  EXPECT_EQ(progress_line(2, chunk_count(5000)), "Writing (100.0 %) - Sent chunk 2 of 2 [8192 bytes]");
  // 2/7 = 28.571..., 6/7 = 85.714...: never rounded up.
  EXPECT_EQ(progress_line(2, 7), "Writing (28.5 %) - Sent chunk 2 of 7 [8192 bytes]");
  EXPECT_EQ(progress_line(6, 7), "Writing (85.7 %) - Sent chunk 6 of 7 [24576 bytes]");
}

// This share rounds to nearest, unlike the progress line: 2/3 gives 66.67 here but 66.6 there.
// Zero of zero chunks must yield 0.00 and not a division by zero.
TEST(Messages, IncompleteShowsTheShareWithTwoDecimals) {
  EXPECT_EQ(incomplete_line(0, 0), "ERROR - Download incomplete (0.00 %)");
  EXPECT_EQ(incomplete_line(1, 3), "ERROR - Download incomplete (33.33 %)");
  EXPECT_EQ(incomplete_line(2, 3), "ERROR - Download incomplete (66.67 %)");
  EXPECT_EQ(incomplete_line(0, 2), "ERROR - Download incomplete (0.00 %)");
}

// 65.3 s is one minute and 5.3 s, printed as 1:5.3 with no leading zero. The bracketed total keeps
// one decimal, so 0.04 shows as 0.0.
TEST(Messages, ElapsedTimeSplitsMinutesWithoutPaddingTheSeconds) {
  EXPECT_EQ(elapsed_line(65.3), "DEBUG - Total execution time: [ 1:5.3 ]    (65.3 sec)");
  EXPECT_EQ(elapsed_line(0.04), "DEBUG - Total execution time: [ 0:0.0 ]    (0.0 sec)");
  EXPECT_EQ(elapsed_line(125.0), "DEBUG - Total execution time: [ 2:5.0 ]    (125.0 sec)");
  EXPECT_EQ(elapsed_line(59.9), "DEBUG - Total execution time: [ 0:59.9 ]    (59.9 sec)");
}

TEST(Messages, BannerLine) {
  EXPECT_EQ(start_line(5000, 2), "Starting transmission... File size: [5000 bytes]  | Total chunks: 2");
  EXPECT_EQ(stars(44).size(), 44u);
  EXPECT_EQ(stars(44).find_first_not_of('*'), std::string::npos);
}

}  // namespace
}  // namespace drovik
