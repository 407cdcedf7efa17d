/*
 * Cuts input data into chunks and wraps each in a UF2 block of fixed size. The constructor settles
 * chunk size and MD5 use for the whole file, add_file numbers the blocks of its input from 0, and
 * close() commits the output after the last input.
 */
#include "quarvel/image/uf2_writer.hpp"

#include <cstring>

#include "quarvel/util/digest.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::image {

namespace {
uint32_t checked_chunk_size(std::optional<int64_t> requested, uint32_t md5_part) {
  // The MD5 part shares the data area: 476 - 24 leaves 452 bytes for a chunk, against 476 without
  // it.
  const uint32_t max = UF2Writer::UF2_DATA_SIZE - md5_part;
  if (!requested) return max;
  if (*requested <= 0 || *requested > int64_t(max))
    throw FatalError(
        strfmt("Chunk size %lld does not fit in a UF2 block: it must be greater than 0 and at most %u "
               "(%s MD5)",
               (long long)*requested, max, md5_part ? "with" : "without"));
  return uint32_t(*requested);
}
}  // namespace

UF2Writer::UF2Writer(uint32_t family_id, const std::string& path, std::optional<int64_t> chunk_size, bool md5_enabled)
    : family_id_(family_id),
      md5_part_size_(md5_enabled ? UF2_MD5_PART_SIZE : 0),
      md5_flag_(md5_enabled ? UF2_FLAG_MD5_PRESENT : 0),
      chunk_size_(checked_chunk_size(chunk_size, md5_enabled ? UF2_MD5_PART_SIZE : 0)),
      out_(path) {}

void UF2Writer::add_file(uint32_t addr, std::span<const uint8_t> data) {
  // 1000 bytes in chunks of 476 make 3 blocks, the last with 48 bytes. Empty data writes no block.
  const uint32_t blocks = uint32_t(div_roundup(data.size(), chunk_size_));
  Bytes block;
  block.reserve(UF2_BLOCK_SIZE);
  for (uint32_t i = 0; i < blocks; ++i) {
    auto chunk =
        data.subspan(size_t(i) * chunk_size_, std::min<size_t>(chunk_size_, data.size() - size_t(i) * chunk_size_));
    const uint32_t target = addr + i * chunk_size_;
    block.clear();
    put_le32(block, UF2_FIRST_MAGIC);
    put_le32(block, UF2_SECOND_MAGIC);
    put_le32(block, UF2_FLAG_FAMILYID_PRESENT | md5_flag_);
    put_le32(block, target);
    put_le32(block, uint32_t(chunk.size()));
    put_le32(block, i);
    put_le32(block, blocks);
    put_le32(block, family_id_);
    block.insert(block.end(), chunk.begin(), chunk.end());
    if (md5_part_size_) {
      // Address, length and 16 digest bytes make up the 24 reserved. They follow the chunk
      // directly, so a short chunk moves them forward.
      put_le32(block, target);
      put_le32(block, uint32_t(chunk.size()));
      Md5Digest d = md5(chunk);
      block.insert(block.end(), d.begin(), d.end());
    }
    // The zero fill puts the final magic in the last 4 bytes whatever the chunk length: 32 header
    // bytes plus at most 476 data bytes reach 508.
    block.resize(UF2_BLOCK_SIZE - 4, 0x00);
    put_le32(block, UF2_FINAL_MAGIC);
    out_.write(block);
  }
}

void UF2Writer::close() { out_.commit(); }

}  // namespace quarvel::image
