// Compression of write data: both levels give an ordinary zlib stream of the data, and
// the compressions started before connecting hand out exactly what compressing then
// would have given, once, and only for the bytes they compressed.
#include "quarvel/cmds/transfer_compression.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "quarvel/util/digest.hpp"

namespace quarvel::cmds {
namespace {

Bytes sample(size_t n) {
  // Code-like: repeats with variation, so that the levels differ.
  std::mt19937 rng(3);
  Bytes b;
  while (b.size() < n) {
    const uint8_t op = static_cast<uint8_t>(rng() % 16);
    b.insert(b.end(), {op, 0x00, static_cast<uint8_t>(rng() % 4), 0x41, 0x13});
  }
  b.resize(n);
  return b;
}

Bytes inflate_all(const Bytes& z, size_t n) {
  Bytes out(n + 1);
  uLongf len = out.size();
  EXPECT_EQ(uncompress(out.data(), &len, z.data(), static_cast<uLong>(z.size())), Z_OK);
  out.resize(len);
  return out;
}

TEST(TransferCompression, BothLevelsAreZlibStreamsOfTheData) {
  const Bytes data = sample(200000);
  const Bytes z9 = compress_for_transfer(data, CompressLevel::Zlib9);
  const Bytes best = compress_for_transfer(data, CompressLevel::Best);
  EXPECT_EQ(inflate_all(z9, data.size()), data);
  EXPECT_EQ(inflate_all(best, data.size()), data);
  EXPECT_LT(best.size(), z9.size());
  // Filled a step at a time, the stream is the one compressing in one call gives.
  const Bytes big = sample(3 << 20);
  const Bytes z = compress_for_transfer(big, CompressLevel::Zlib9);
  Bytes one(compressBound(static_cast<uLong>(big.size())));
  uLongf len = one.size();
  ASSERT_EQ(compress2(one.data(), &len, big.data(), static_cast<uLong>(big.size()), 9), Z_OK);
  one.resize(len);
  EXPECT_EQ(z, one);
}

TEST(TransferCompression, EarlyResultsMatchAndAreHandedOutOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("quarvel-early-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Bytes a = sample(70001), b = sample(5000);
  auto write = [&](const char* name, const Bytes& d) {
    const std::string path = (dir / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
    return AddrFilename{0x10000, name, path, nullptr};
  };
  AddrFilename pa = write("a.bin", a), pb = write("b.bin", b);
  pb.address = 0x30000;
  for (CompressLevel level : {CompressLevel::Zlib9, CompressLevel::Best}) {
    WriteFlashOptions args;
    args.files = {pa, pb};
    args.compress_level = level;
    const auto early = EarlyCompression::start(args);
    ASSERT_TRUE(early);
    // Padded to 4 bytes with 0xFF, as the command pads it.
    Bytes padded = a;
    padded.resize(70004, 0xFF);
    // The bytes it read, padded, and their digest: handed to the command once.
    const auto file = early->file(0x10000, "a.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->bytes, padded);
    EXPECT_EQ(file->length, a.size());
    EXPECT_EQ(file->md5, md5_hex(padded));
    EXPECT_FALSE(early->file(0x10000, "a.bin"));
    EXPECT_FALSE(early->file(0x10000, "c.bin"));
    const auto got = early->take(0x10000, "a.bin", md5_hex(padded), level);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, compress_for_transfer(padded, level));
    EXPECT_FALSE(early->take(0x10000, "a.bin", md5_hex(padded), level));  // once
    // Another level, another address or other bytes (a patched header, say): none.
    const CompressLevel other = level == CompressLevel::Best ? CompressLevel::Zlib9 : CompressLevel::Best;
    EXPECT_FALSE(early->take(0x30000, "b.bin", md5_hex(b), other));
    EXPECT_FALSE(early->take(0x40000, "b.bin", md5_hex(b), level));
    Bytes patched = b;
    patched[2] ^= 1;
    EXPECT_FALSE(early->take(0x30000, "b.bin", md5_hex(patched), level));
    EXPECT_FALSE(early->take(0x30000, "b.bin", md5_hex(b), level));  // looked at once, and refused
  }
  WriteFlashOptions off;
  off.files = {pa};
  off.compress = false;
  EXPECT_FALSE(EarlyCompression::start(off));
  WriteFlashOptions rom;  // the ROM takes no compressed data unless asked
  rom.files = {pa};
  rom.without_stub = true;
  EXPECT_FALSE(EarlyCompression::start(rom));
  WriteFlashOptions enc;
  enc.files = {pa};
  enc.encrypt = true;
  EXPECT_FALSE(EarlyCompression::start(enc));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarvel::cmds
