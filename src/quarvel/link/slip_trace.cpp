/*
 * Turns traced bytes and messages into text. HexFormatter::str builds a plain run of digits or a
 * dump with an ASCII column, and Tracer::emit puts the time since the previous line before a
 * message and hands it to the sink.
 */
#include "quarvel/link/slip_trace.hpp"
#include "quarvel/util/printf_format.hpp"

namespace quarvel {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}
}  // namespace

std::string HexFormatter::str() const {
  std::string out;
  if (!auto_split_ || data_.size() <= 16) {
    out.reserve(data_.size() * 2);
    append_hex(out, data_);
    return out;
  }
  // A full row takes 5 + 16 + 1 + 16 + 3 + 16 = 57 characters, so 60 per row leaves room.
  out.reserve((data_.size() / 16 + 1) * 60);
  for (size_t off = 0; off < data_.size(); off += 16) {
    auto line = data_.subspan(off, std::min<size_t>(16, data_.size() - off));
    out += "\n    ";
    for (size_t half = 0; half < 16; half += 8) {
      size_t start = out.size();
      if (half < line.size()) append_hex(out, line.subspan(half, std::min<size_t>(8, line.size() - half)));
      // Pads a short or empty half to 16 columns, which keeps the ASCII column aligned in the last
      // row.
      out.append(16 - (out.size() - start), ' ');
      if (half == 0) out.push_back(' ');
    }
    out += " | ";
    for (uint8_t b : line) out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
  }
  return out;
}

void Tracer::emit(const std::string& message) {
  auto now = std::chrono::steady_clock::now();
  // The first line has no predecessor and shows +0.000.
  double delta = last_ ? std::chrono::duration<double>(now - *last_).count() : 0.0;
  last_ = now;
  sink_->trace(strfmt("TRACE +%.3f ", delta) + message);
}

}  // namespace quarvel
