#include "quarvel/util/digest.hpp"

#include <cctype>

#include "quarvel/util/util.hpp"

namespace quarvel {

uint8_t checksum(std::span<const uint8_t> data, uint8_t state) {
  for (uint8_t b : data) state ^= b;
  return state;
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
