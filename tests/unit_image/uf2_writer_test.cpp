/*
 * Checks how UF2Writer cuts files into 512-byte blocks, each with a bounded payload and, by
 * default, an MD5 record. Data goes in through add_file, and close is what leaves a file at the
 * output path. The expected values are read back from disk at fixed offsets inside each block.
 */
#include <gtest/gtest.h>

#include "image_test_util.hpp"
#include "quarvel/image/uf2_writer.hpp"

using namespace quarvel;
using namespace quarvel::image;
using namespace quarvel::image::testing;

TEST(UF2Writer, ChunkSizeMustFitTheBlock) {
  TempDir dir;
  const std::string out = dir.file("o.uf2");
  // A block spends 32 bytes on its header and 4 on the end word, which leaves 476. The MD5 record
  // takes 24 of those, so with it 452 passes and 456 does not.
  for (auto [chunk, md5, ok] : {std::tuple<int64_t, bool, bool>{0, true, false},
                                {-4, true, false},
                                {456, true, false},
                                {452, true, true},
                                {476, false, true},
                                {480, false, false}}) {
    if (ok) {
      UF2Writer w(1, out, chunk, md5);
      EXPECT_EQ(w.chunk_size(), uint32_t(chunk));
    } else {
      EXPECT_THROW(UF2Writer(1, out, chunk, md5), FatalError) << chunk;
    }
  }
  EXPECT_EQ(UF2Writer(1, out, std::nullopt, true).chunk_size(), 452u);
  EXPECT_EQ(UF2Writer(1, out, std::nullopt, false).chunk_size(), 476u);
  EXPECT_FALSE(std::filesystem::exists(out));  // never closed: nothing left behind
}

TEST(UF2Writer, BlocksOfOneFile) {
  TempDir dir;
  const std::string out = dir.file("o.uf2");
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  {
    UF2Writer w(0xD42BA06C, out);
    w.add_file(0x10000, data);
    // An empty file adds no block: 1000 bytes give 452 + 452 + 96, and the total stays 3.
    w.add_file(0x20000, {});
    w.close();
  }
  Bytes f = slurp(out);
  ASSERT_EQ(f.size(), 3 * 512u);
  const uint32_t sizes[] = {452, 452, 96};
  for (uint32_t i = 0; i < 3; ++i) {
    const size_t b = 512 * i;
    EXPECT_EQ(rd32(f, b + 8), 0x6000u);
    EXPECT_EQ(rd32(f, b + 12), 0x10000u + 452 * i);
    EXPECT_EQ(rd32(f, b + 16), sizes[i]);
    EXPECT_EQ(rd32(f, b + 20), i);
    EXPECT_EQ(rd32(f, b + 24), 3u);
    EXPECT_EQ(rd32(f, b + 28), 0xD42BA06Cu);
    EXPECT_EQ(Bytes(f.begin() + b + 32, f.begin() + b + 32 + sizes[i]),
              Bytes(data.begin() + 452 * i, data.begin() + 452 * i + sizes[i]));
    EXPECT_EQ(rd32(f, b + 32 + sizes[i]), 0x10000u + 452 * i);  // MD5 record follows the payload
    EXPECT_EQ(rd32(f, b + 508), 0x0AB16F30u);
  }
}
