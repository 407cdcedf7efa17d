// Digests and base64 from Nettle.
#include <nettle/base64.h>
#include <nettle/md5.h>
#include <nettle/sha2.h>

#include "quarvel/util/digest.hpp"

namespace quarvel {

struct Md5::State {
  md5_ctx ctx;
};
struct Sha256::State {
  sha256_ctx ctx;
};

Md5::Md5() : state_(std::make_unique<State>()) { md5_init(&state_->ctx); }
Md5::~Md5() = default;
void Md5::update(std::span<const uint8_t> data) { md5_update(&state_->ctx, data.size(), data.data()); }
// Nettle's digest call writes the hash and then initialises the context again, so the next
// update() starts a fresh message.
Md5Digest Md5::digest() {
  Md5Digest d{};
  md5_digest(&state_->ctx, d.size(), d.data());
  return d;
}

Sha256::Sha256() : state_(std::make_unique<State>()) { sha256_init(&state_->ctx); }
Sha256::~Sha256() = default;
void Sha256::update(std::span<const uint8_t> data) { sha256_update(&state_->ctx, data.size(), data.data()); }
Sha256Digest Sha256::digest() {
  Sha256Digest d{};
  sha256_digest(&state_->ctx, d.size(), d.data());
  return d;
}

bool base64_decode(const std::string& text, std::vector<uint8_t>& out) {
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  // Sized for the longest possible result, then cut to the count the decoder reports: "TQ==" gets
  // (4 + 1) * 6 / 8 + 1 = 4 bytes and keeps 1. The final call rejects text that stops inside a
  // group of four. On false, out is left at its working size.
  out.assign(BASE64_DECODE_LENGTH(text.size()) + 1, 0);
  size_t out_len = out.size();
  if (!base64_decode_update(&ctx, &out_len, out.data(), text.size(), text.data()) || !base64_decode_final(&ctx))
    return false;
  out.resize(out_len);
  return true;
}

}  // namespace quarvel
