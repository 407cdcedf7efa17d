#pragma once
// SLIP framing as the bootloader link uses it: frames delimited by 0xC0,
// with 0xDB 0xDC standing for 0xC0 and 0xDB 0xDD for 0xDB.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vynsim {

using Bytes = std::vector<uint8_t>;

Bytes slip_encode(const Bytes& packet);

// Incremental decoder: feed bytes as they arrive, collect whole frames.
// Noise between frames is skipped; a frame with a bad escape or one that
// grows beyond the limit is dropped whole, as a receiver that lost sync would.
class SlipDecoder {
 public:
  explicit SlipDecoder(std::size_t max_frame = 0x12000) : max_frame_(max_frame) {}
  // Returns the frames completed by these bytes, in order.
  std::vector<Bytes> feed(const uint8_t* data, std::size_t len);
  void reset();
  std::size_t dropped_frames() const { return dropped_; }

 private:
  std::size_t max_frame_;
  bool in_frame_ = false;
  bool escape_ = false;
  bool poisoned_ = false;  // current frame is being discarded
  Bytes cur_;
  std::size_t dropped_ = 0;
};

}  // namespace vynsim
