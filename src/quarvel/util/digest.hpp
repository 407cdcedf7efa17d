// Digests and the one-byte data checksum shared by the firmware images and the
// bootloader protocol's data blocks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <nettle/md5.h>
#include <nettle/sha2.h>

namespace quarvel {

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// XOR of all bytes, starting from `state` (the protocol's seed is 0xEF).
uint8_t checksum(std::span<const uint8_t> data, uint8_t state = 0xEF);

Md5Digest md5(std::span<const uint8_t> data);
// 32 lower-case hex digits.
std::string md5_hex(std::span<const uint8_t> data);
Sha256Digest sha256(std::span<const uint8_t> data);

// Incremental forms, for data that arrives in pieces.
class Md5 {
 public:
  Md5();
  void update(std::span<const uint8_t> data);
  Md5Digest digest();  // resets the state
  std::string hexdigest();

 private:
  md5_ctx ctx_;
};

class Sha256 {
 public:
  Sha256();
  void update(std::span<const uint8_t> data);
  Sha256Digest digest();  // resets the state

 private:
  sha256_ctx ctx_;
};

}  // namespace quarvel
