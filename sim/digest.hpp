/*
 * Returns the raw 16-byte MD5 digest of a buffer, computed with nettle in a single pass.
 */
#pragma once
#include <nettle/md5.h>

#include <cstddef>
#include <cstdint>

#include "slip.hpp"

namespace vynsim {

inline Bytes md5_of(const uint8_t* data, std::size_t len) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, len, data);
  Bytes d(MD5_DIGEST_SIZE);
  md5_digest(&ctx, d.size(), d.data());
  return d;
}

}  // namespace vynsim
