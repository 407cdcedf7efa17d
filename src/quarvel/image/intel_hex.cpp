/*
 * Converts between Intel HEX text and blocks of bytes with addresses, and flattens such blocks
 * into one binary. Text goes line by line into IntelHexReader::line, which verifies one record,
 * tracks the current address base and collects the data. finish() comes after the last line and
 * sorts and merges what was collected; parse_intel_hex drives both steps over a whole text.
 * hex_blocks_to_binary relies on the sorted order that finish() produces, while intel_hex_text
 * writes blocks in the order given.
 */
#include "quarvel/image/intel_hex.hpp"

#include <algorithm>

#include "quarvel/util/printf_format.hpp"

namespace quarvel::image {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void fail(size_t line_no, const std::string& what) {
  throw IntelHexError("line " + std::to_string(line_no) + ": " + what);
}

// The bytes are count, two address bytes, type, data and checksum. A result has exactly count + 5
// bytes, which lets line() index the first four and read `count` data bytes without further length
// checks.
Bytes decode_record(std::string_view rec, size_t line_no) {
  // rec excludes the leading ':'.
  if (rec.size() % 2 != 0) fail(line_no, "odd number of hex digits");
  Bytes bytes;
  bytes.reserve(rec.size() / 2);
  for (size_t i = 0; i < rec.size(); i += 2) {
    int hi = hex_digit(rec[i]), lo = hex_digit(rec[i + 1]);
    if (hi < 0 || lo < 0) fail(line_no, "not a hex digit");
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (bytes.size() < 5) fail(line_no, "record too short");
  if (bytes[0] + 5u != bytes.size()) fail(line_no, "record length does not match its count byte");
  // The checksum byte is the negated sum of the others, so a whole record adds up to 0 modulo 256.
  // The end record 00 00 00 01 FF gives 1 + 255 = 256, which wraps to 0.
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  if (sum != 0) fail(line_no, "bad record checksum");
  return bytes;
}

}  // namespace

void IntelHexReader::line(std::string_view line) {
  // Counted before the blank-line test, so error messages give the line's true position in the
  // text.
  ++line_no_;
  const size_t line_no = line_no_;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // Blank lines pass even after the end record, because this test comes before the one on ended_.
  if (line.empty()) return;
  if (ended_) fail(line_no, "data after the end-of-file record");
  if (line.front() != ':') fail(line_no, "record does not start with ':'");
  Bytes r = decode_record(line.substr(1), line_no);
  uint8_t count = r[0];
  uint32_t offset = static_cast<uint32_t>(r[1] << 8 | r[2]);
  uint8_t type = r[3];
  const uint8_t* data = r.data() + 4;
  switch (type) {
    case 0x00: {
      if (count == 0) break;
      // Added in 64 bits so that running past the top is seen: base 0xFFFF0000, offset 0xFFFF and
      // 2 bytes give 0x100000001, which 32 bits would wrap to 1.
      uint64_t addr = uint64_t(base_) + offset;
      if (addr + count > 0x100000000ull) fail(line_no, "data past the 4 GB address space");
      data_bytes_ += count;
      if (data_bytes_ > max_data_)
        throw IntelHexTooLarge("data spans more than " + std::to_string(max_data_) + " bytes");
      // Only the block added last can grow here. A record that does not continue it starts a new
      // block, and finish() puts out-of-order blocks together.
      if (!records_.empty() && records_.back().address + records_.back().data.size() == addr)
        records_.back().data.insert(records_.back().data.end(), data, data + count);
      else
        records_.push_back({static_cast<uint32_t>(addr), Bytes(data, data + count)});
      break;
    }
    case 0x01:
      if (count != 0) fail(line_no, "end-of-file record with data");
      ended_ = true;
      break;
    case 0x02:
      if (count != 2) fail(line_no, "extended segment address record needs 2 bytes");
      // The new base replaces the old one. The value counts units of 16 bytes: data 12 34 gives
      // 0x12340.
      base_ = static_cast<uint32_t>((data[0] << 8 | data[1]) << 4);
      break;
    case 0x04:
      if (count != 2) fail(line_no, "extended linear address record needs 2 bytes");
      // The value is the upper half of the address: data 08 00 gives 0x08000000.
      base_ = static_cast<uint32_t>(data[0] << 8 | data[1]) << 16;
      break;
    case 0x03:
    case 0x05:
      if (count != 4) fail(line_no, "start address record needs 4 bytes");
      break;  // an entry point means nothing for a flash image
    default:
      fail(line_no, "unknown record type");
  }
}

std::vector<HexBlock> IntelHexReader::finish() {
  if (!ended_) throw IntelHexError("missing end-of-file record");
  std::vector<HexBlock> records = std::move(records_);
  // Only the blocks are given up. ended_ stays true, so a further data line is still rejected.
  records_.clear();
  std::stable_sort(records.begin(), records.end(),
                   [](const HexBlock& a, const HexBlock& b) { return a.address < b.address; });
  std::vector<HexBlock> merged;
  for (auto& rec : records) {
    if (!merged.empty()) {
      HexBlock& last = merged.back();
      uint64_t last_end = uint64_t(last.address) + last.data.size();
      // Sorted order makes a comparison with the last merged block enough. After 16 bytes at
      // 0x100, data at 0x110 is joined, data at 0x10F is an overlap and data at 0x120 starts a new
      // block.
      if (rec.address < last_end) {
        throw IntelHexError(strfmt("data at address 0x%x given twice", rec.address));
      }
      if (rec.address == last_end) {
        last.data.insert(last.data.end(), rec.data.begin(), rec.data.end());
        continue;
      }
    }
    merged.push_back(std::move(rec));
  }
  return merged;
}

std::vector<HexBlock> parse_intel_hex(std::string_view text) {
  IntelHexReader reader;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    // A last line without '\n' runs to the end of the text; pos then passes text.size() and the
    // loop stops.
    if (eol == std::string_view::npos) eol = text.size();
    reader.line(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return reader.finish();
}

Bytes hex_blocks_to_binary(const std::vector<HexBlock>& blocks, std::optional<uint32_t> start, uint64_t max_span) {
  if (blocks.empty()) return {};
  uint32_t origin = start.value_or(blocks.front().address);
  // The front block has the lowest address, so this one test covers the others and keeps the
  // unsigned subtractions below from wrapping.
  if (blocks.front().address < origin) {
    throw IntelHexError(strfmt("holds data at 0x%x, below its start address 0x%x", blocks.front().address, origin));
  }
  uint64_t end = uint64_t(blocks.back().address) + blocks.back().data.size();
  // Checked before the allocation, since two small blocks far apart would otherwise demand a huge
  // buffer.
  if (end - origin > max_span) throw IntelHexError("data spans more than " + std::to_string(max_span) + " bytes");
  Bytes out(end - origin, 0xFF);
  for (const auto& b : blocks) std::copy(b.data.begin(), b.data.end(), out.begin() + (b.address - origin));
  return out;
}

std::string intel_hex_text(const std::vector<HexBlock>& blocks) {
  std::string out;
  auto record = [&out](uint8_t type, uint16_t offset, const uint8_t* data, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    uint8_t sum = static_cast<uint8_t>(n + (offset >> 8) + (offset & 0xFF) + type);
    auto put = [&out](uint8_t b) {
      out += digits[b >> 4];
      out += digits[b & 0xF];
    };
    out += ':';
    put(static_cast<uint8_t>(n));
    put(static_cast<uint8_t>(offset >> 8));
    put(static_cast<uint8_t>(offset & 0xFF));
    put(type);
    for (size_t i = 0; i < n; ++i) {
      put(data[i]);
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    // Negating the sum makes the record add up to 0, which is what decode_record tests.
    put(static_cast<uint8_t>(-sum));
    out += '\n';
  };
  // Empty at first, so even data below 64 KB gets an address record before it. The value carries
  // over between blocks, and a block with the same upper half does not repeat the record.
  std::optional<uint32_t> upper;
  for (const auto& b : blocks) {
    uint64_t addr = b.address;
    size_t i = 0;
    while (i < b.data.size()) {
      uint32_t a = static_cast<uint32_t>(addr + i);
      if (!upper || *upper != (a >> 16)) {
        upper = a >> 16;
        uint8_t ext[2] = {static_cast<uint8_t>(*upper >> 8), static_cast<uint8_t>(*upper & 0xFF)};
        record(0x04, 0, ext, 2);
      }
      // Never let one record cross a 64 KB boundary.
      size_t room = 0x10000 - (a & 0xFFFF);
      // With 32 bytes left at 0x1FFF8, room is 8, so 8 bytes go out; the next round starts at
      // 0x20000 and first writes a new address record.
      size_t n = std::min<size_t>({16, b.data.size() - i, room});
      record(0x00, static_cast<uint16_t>(a & 0xFFFF), b.data.data() + i, n);
      i += n;
    }
  }
  record(0x01, 0, nullptr, 0);
  return out;
}

}  // namespace quarvel::image
