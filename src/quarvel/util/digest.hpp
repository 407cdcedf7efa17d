// Digests and the one-byte data checksum shared by the firmware images and the
// bootloader protocol's data blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// XOR of all bytes, starting from `state` (the protocol's seed is 0xEF); a word at a time.
uint8_t checksum(std::span<const uint8_t> data, uint8_t state = 0xEF);

Md5Digest md5(std::span<const uint8_t> data);
// 32 lower-case hex digits.
std::string md5_hex(std::span<const uint8_t> data);
// Compares hex digests whatever case the chip sent its text in.
bool same_digest(std::string_view a, std::string_view b);
Sha256Digest sha256(std::span<const uint8_t> data);

// Incremental forms, for data that arrives in pieces. The hashing itself is the
// platform's (digest_posix.cpp: Nettle; digest_win32.cpp: Windows CNG); the state is
// opaque here so no caller sees either.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::span<const uint8_t> data);
  Md5Digest digest();  // resets the state
  std::string hexdigest();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> data);
  void update(const uint8_t* data, size_t len) { update(std::span<const uint8_t>(data, len)); }
  Sha256Digest digest();  // resets the state

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Decodes standard base64 text, also the platform's. False when the text is not base64.
bool base64_decode(const std::string& text, std::vector<uint8_t>& out);

}  // namespace quarvel
