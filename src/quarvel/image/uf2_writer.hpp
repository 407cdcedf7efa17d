// Writer of UF2 files: 512-byte blocks, each carrying one chunk of an input file with
// its flash address, for USB mass-storage flashing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarvel/image/byte_io.hpp"

namespace quarvel::image {

class UF2Writer {
 public:
  static constexpr uint32_t UF2_BLOCK_SIZE = 512;
  static constexpr uint32_t UF2_DATA_SIZE = 476;
  static constexpr uint32_t UF2_MD5_PART_SIZE = 24;
  static constexpr uint32_t UF2_FIRST_MAGIC = 0x0A324655;
  static constexpr uint32_t UF2_SECOND_MAGIC = 0x9E5D5157;
  static constexpr uint32_t UF2_FINAL_MAGIC = 0x0AB16F30;
  static constexpr uint32_t UF2_FLAG_FAMILYID_PRESENT = 0x00002000;
  static constexpr uint32_t UF2_FLAG_MD5_PRESENT = 0x00004000;

  // Rejects a chunk size that does not fit the block layout before anything is
  // written. The file appears under `path` only after close().
  UF2Writer(uint32_t family_id, const std::string& path, std::optional<int64_t> chunk_size = std::nullopt,
            bool md5_enabled = true);

  void add_file(uint32_t addr, std::span<const uint8_t> data);
  // Completes the file; a writer destroyed without close() leaves no file behind.
  void close();

  uint32_t chunk_size() const { return chunk_size_; }
  // Bytes written so far (the output may be a pipe, whose size cannot be asked for).
  uint64_t size() const { return out_.size(); }

 private:
  uint32_t family_id_;
  uint32_t md5_part_size_;
  uint32_t md5_flag_;
  uint32_t chunk_size_;
  AtomicOutputFile out_;
};

}  // namespace quarvel::image
