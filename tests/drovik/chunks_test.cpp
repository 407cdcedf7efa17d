/*
 * Tests that files are cut into 4096-byte chunks: the count rounds up, a short last chunk is
 * padded, an empty file yields none and a path that cannot be read throws from the constructor.
 */
#include "drovik/chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "temp_file.hpp"

namespace drovik {
namespace {

using testing::pattern;
using testing::TempFile;

TEST(ChunkCount, RoundsUp) {
  EXPECT_EQ(chunk_count(0), 0u);
  EXPECT_EQ(chunk_count(1), 1u);
  EXPECT_EQ(chunk_count(4096), 1u);
  EXPECT_EQ(chunk_count(4097), 2u);
  EXPECT_EQ(chunk_count(5000), 2u);
  EXPECT_EQ(chunk_count(3 * 4096), 3u);
}

TEST(ChunkSource, PadsTheShortLastChunkWithZeros) {
  const std::string content = pattern(5000);
  TempFile file(content);
  ChunkSource source(file.path());
  EXPECT_EQ(source.size(), 5000u);

  Chunk chunk;
  // A non-zero fill shows which bytes next() really writes.
  chunk.fill(0xAA);
  ASSERT_EQ(source.next(chunk), 4096u);
  EXPECT_TRUE(testing::starts_with_bytes(chunk, content.substr(0, 4096)));

  chunk.fill(0xAA);  // leftovers of the previous chunk must not leak into the padding
  // 5000 - 4096 = 904 bytes remain, which leaves 4096 - 904 = 3192 zeros to count below; the
  // return value is the data length, not the padded one.
  ASSERT_EQ(source.next(chunk), 904u);
  EXPECT_TRUE(testing::starts_with_bytes(chunk, content.substr(4096)));
  EXPECT_EQ(std::count(chunk.begin() + 904, chunk.end(), 0), 3192);

  EXPECT_EQ(source.next(chunk), 0u);
}

TEST(ChunkSource, EmptyFileHasNoChunk) {
  TempFile file("");
  ChunkSource source(file.path());
  EXPECT_EQ(source.size(), 0u);
  Chunk chunk;
  EXPECT_EQ(source.next(chunk), 0u);
}

TEST(ChunkSource, UnreadableFilesFailWithThePathAndTheReason) {
  const std::string missing = "/nonexistent/drovik/none.bin";
  try {
    ChunkSource source(missing);
    // Reached only if the constructor does not throw, which the catch alone would let pass.
    ADD_FAILURE() << "opened a missing file";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
  }
  // A directory exists but is not a readable file, so it must be refused too.
  EXPECT_THROW(ChunkSource(std::filesystem::temp_directory_path().string()), std::system_error);
}

}  // namespace
}  // namespace drovik
