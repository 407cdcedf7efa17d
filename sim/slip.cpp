/*
 * Converts packets to SLIP frames and recovers them from a byte stream. The decoder keeps its
 * state between feed calls, so a frame or an escape pair may be split across reads.
 */
#include "slip.hpp"

namespace vynsim {

// The packet 01 C0 DB becomes C0 01 DB DC DB DD C0, so an unescaped C0 appears only as a
// delimiter.
Bytes slip_encode(const Bytes& packet) {
  Bytes out;
  out.reserve(packet.size() + packet.size() / 16 + 2);
  out.push_back(0xC0);
  for (uint8_t b : packet) {
    if (b == 0xC0) {
      out.push_back(0xDB);
      out.push_back(0xDC);
    } else if (b == 0xDB) {
      out.push_back(0xDB);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
  return out;
}

// The count of dropped frames survives a reset.
void SlipDecoder::reset() {
  in_frame_ = false;
  escape_ = false;
  poisoned_ = false;
  cur_.clear();
}

std::vector<Bytes> SlipDecoder::feed(const uint8_t* data, std::size_t len) {
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < len; ++i) {
    const uint8_t b = data[i];
    if (!in_frame_) {
      if (b == 0xC0) {
        in_frame_ = true;
        escape_ = false;
        poisoned_ = false;
        cur_.clear();
      }
      continue;  // noise between frames
    }
    if (b == 0xC0) {
      if (escape_ || poisoned_) {
        ++dropped_;
      } else if (!cur_.empty()) {
        // Empty frames, as between two adjacent delimiters, are neither returned nor counted.
        frames.push_back(std::move(cur_));
      }
      // 0xC0 both ends one frame and may begin the next.
      cur_.clear();
      escape_ = false;
      poisoned_ = false;
      continue;
    }
    if (poisoned_) continue;
    if (escape_) {
      escape_ = false;
      if (b == 0xDC) {
        cur_.push_back(0xC0);
      } else if (b == 0xDD) {
        cur_.push_back(0xDB);
      } else {
        poisoned_ = true;
        continue;
      }
    } else if (b == 0xDB) {
      escape_ = true;
      continue;
    } else {
      cur_.push_back(b);
    }
    // The limit applies to decoded bytes: exactly max_frame_ is accepted, one more discards the
    // frame.
    if (cur_.size() > max_frame_) {
      poisoned_ = true;
      cur_.clear();
    }
  }
  return frames;
}

}  // namespace vynsim
