// Reading flash back: the stub streams the range in packets that the host acknowledges,
// then closes the stream with the MD5 digest of the whole range.

#include "quarvel/loader/loader.hpp"
#include "quarvel/loader/loader_words.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/printf_format.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {
using loader_detail::words;

namespace {
constexpr uint32_t READ_PACKET_SIZE = 0x1000;
constexpr uint32_t READ_MAX_UNACKED = 64;
}  // namespace

Bytes VYNLoader::read_flash(uint32_t offset, uint32_t length, const ProgressFn& progress_fn) {
  if (!is_stub()) return read_flash_slow(offset, length, progress_fn);

  check_command("read flash", VYN_READ_FLASH, words({offset, length, READ_PACKET_SIZE, READ_MAX_UNACKED}));

  // Each frame must be complete within DEFAULT_TIMEOUT: a stub that stops sending, or
  // sends without ending its frame, ends the read with the reader's time-out error.
  const double frame_timeout = settings().DEFAULT_TIMEOUT;
  Bytes data;
  data.reserve(length);
  while (data.size() < length) {
    Bytes packet = read(deadline_after(clock(), frame_timeout));
    data.insert(data.end(), packet.begin(), packet.end());
    if (data.size() < length && packet.size() < READ_PACKET_SIZE) {
      throw FatalError(
          strfmt("Corrupt data, expected 0x%x bytes but received 0x%zx bytes", READ_PACKET_SIZE, packet.size()));
    }
    write(words({static_cast<uint32_t>(data.size())}));
    if (progress_fn && (data.size() % 1024 == 0 || data.size() == length)) progress_fn(data.size(), length);
  }
  if (progress_fn) progress_fn(data.size(), length);
  if (data.size() > length) throw FatalError("Read more than expected");

  Bytes digest_frame = read(deadline_after(clock(), frame_timeout));
  if (digest_frame.size() != 16) throw FatalError("Expected digest, got: " + hexify(digest_frame));
  const std::string expected = hexify(digest_frame);
  const Md5Digest computed = md5(data);
  const std::string got = hexify(computed);
  if (expected != got)
    throw FatalError("Digest mismatch: expected " + expected + ", got " + got, ErrorKind::verify_failed);
  return data;
}

}  // namespace quarvel
