// Intel HEX: a strict reader (every record's length, type and checksum verified) and a
// writer. The front end turns HEX input files into binaries with it (cli/input_files.hpp);
// merge_bin writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/util/errors.hpp"

namespace quarvel::image {

class IntelHexError : public std::runtime_error {
 public:
  explicit IntelHexError(const std::string& message) : std::runtime_error(message) {}
};

// Well-formed HEX whose data is more than an input may hold.
class IntelHexTooLarge : public IntelHexError {
 public:
  using IntelHexError::IntelHexError;
};

// A run of bytes at consecutive addresses.
struct HexBlock {
  uint32_t address = 0;
  Bytes data;
};

// The most bytes an input file may hold, and an Intel HEX file's data may span: more
// than any flash takes. A pipe or device is read up to it and no further.
inline constexpr uint64_t INPUT_SIZE_LIMIT = 0x10000000;

// Reads HEX text a line at a time, so that a file is judged by what it holds so far:
// the first line that is no record ends the test, whatever follows it.
class IntelHexReader {
 public:
  explicit IntelHexReader(uint64_t max_data = INPUT_SIZE_LIMIT) : max_data_(max_data) {}
  // One line, without its '\n'. IntelHexError for a malformed record, a bad checksum,
  // data after the end record or more data than `max_data`.
  void line(std::string_view line);
  // The data as sorted, merged blocks; IntelHexError for overlapping data or a missing
  // end record.
  std::vector<HexBlock> finish();

 private:
  std::vector<HexBlock> records_;
  uint64_t max_data_;
  uint64_t data_bytes_ = 0;
  uint32_t base_ = 0;  // from extended segment / linear address records
  size_t line_no_ = 0;
  bool ended_ = false;
};

// The data of a HEX text as sorted, non-overlapping, merged blocks. IntelHexError for
// a malformed record, a bad checksum, overlapping data or a missing end record.
std::vector<HexBlock> parse_intel_hex(std::string_view text);

// The blocks as one binary starting at `start` (default: the lowest address), gaps
// filled with 0xFF. IntelHexError when data lies below `start` or the image would
// span more than `max_span` bytes.
Bytes hex_blocks_to_binary(const std::vector<HexBlock>& blocks, std::optional<uint32_t> start = std::nullopt,
                           uint64_t max_span = INPUT_SIZE_LIMIT);

// HEX text of the blocks: 16 data bytes a record, extended linear address records where
// the upper 16 address bits change, an end record. Lines end with "\n".
std::string intel_hex_text(const std::vector<HexBlock>& blocks);

}  // namespace quarvel::image
