#include "quarvel/util/digest.hpp"

#include <cctype>
#include <cstring>

#include "quarvel/util/util.hpp"

namespace quarvel {

uint8_t checksum(std::span<const uint8_t> data, uint8_t state) {
  // Eight bytes at a time: the XOR of the words folds down to the XOR of all their
  // bytes, whatever the byte order, and memcpy reads a word at any alignment.
  uint64_t words = 0;
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, data.data() + i, sizeof w);
    words ^= w;
  }
  for (; i < data.size(); ++i) state ^= data[i];
  words ^= words >> 32;
  words ^= words >> 16;
  words ^= words >> 8;
  return state ^ static_cast<uint8_t>(words);
}

std::string Md5::hexdigest() { return hexify(digest(), false); }

Md5Digest md5(std::span<const uint8_t> data) {
  Md5 m;
  m.update(data);
  return m.digest();
}

std::string md5_hex(std::span<const uint8_t> data) { return hexify(md5(data), false); }

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256 s;
  s.update(data);
  return s.digest();
}

}  // namespace quarvel
