#include "quarvel/util/digest.hpp"

#include "quarvel/util/util.hpp"

namespace quarvel {

uint8_t checksum(std::span<const uint8_t> data, uint8_t state) {
  for (uint8_t b : data) state ^= b;
  return state;
}

Md5::Md5() { md5_init(&ctx_); }
void Md5::update(std::span<const uint8_t> data) { md5_update(&ctx_, data.size(), data.data()); }
Md5Digest Md5::digest() {
  Md5Digest d{};
  md5_digest(&ctx_, d.size(), d.data());
  return d;
}
std::string Md5::hexdigest() { return hexify(digest(), false); }

Sha256::Sha256() { sha256_init(&ctx_); }
void Sha256::update(std::span<const uint8_t> data) { sha256_update(&ctx_, data.size(), data.data()); }
Sha256Digest Sha256::digest() {
  Sha256Digest d{};
  sha256_digest(&ctx_, d.size(), d.data());
  return d;
}

Md5Digest md5(std::span<const uint8_t> data) {
  Md5 m;
  m.update(data);
  return m.digest();
}

std::string md5_hex(std::span<const uint8_t> data) { return hexify(md5(data), false); }

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256 s;
  s.update(data);
  return s.digest();
}

}  // namespace quarvel
