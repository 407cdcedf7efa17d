// Compression of the data write_flash sends through the stub: zlib level 9, or on request
// a stronger encoder that still produces an ordinary zlib stream. Because the stub needs
// the compressed size before the first block, each file is compressed whole; the device
// path starts that work on a worker thread as soon as the files are known, so that it is
// done by the time the stub is ready.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarvel/cmds/command_options.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel::cmds {

// A zlib-format stream of `data`.
Bytes compress_for_transfer(const Bytes& data, CompressLevel level);

// A file as the early compression read it: padded to 4 bytes with 0xFF, the way
// write_flash pads an unencrypted file, with the MD5 of the padded bytes.
struct EarlyFile {
  Bytes bytes;
  size_t length = 0;  // the file's own length; what follows is padding
  std::string md5;
};

// Compressions started before connecting. Files are read on the worker by their path
// (never through the parser's handles, which other boards' commands may read meanwhile),
// once: the command takes the bytes read and their digest from here instead of reading
// the file again. A file that is not a regular file is left alone.
class EarlyCompression {
 public:
  // Starts the work for every pair of `args` that write_flash will send compressed, as far
  // as can be told before connecting; nothing when it will send none.
  static std::shared_ptr<EarlyCompression> start(const WriteFlashOptions& options);
  ~EarlyCompression();
  EarlyCompression(const EarlyCompression&) = delete;
  EarlyCompression& operator=(const EarlyCompression&) = delete;

  // The compressed form of the data whose MD5 is `md5_hex` for the pair at `address` named
  // `name`, when the worker compressed the same bytes at this level; waits for it to finish.
  // Each result is handed out once.
  std::optional<Bytes> take(uint32_t address, const std::string& name, const std::string& md5_hex, CompressLevel level);

  // The bytes the worker read for the pair at `address` named `name`, once it has read
  // them; nothing when it reads no such file or could not read it. Handed out once: the
  // worker keeps them only while it compresses them, so they live no longer than the
  // command needs them.
  std::shared_ptr<const EarlyFile> file(uint32_t address, const std::string& name);

 private:
  struct State;
  EarlyCompression();
  std::unique_ptr<State> state_;
};

// The early compressions of the current device operation, if any.
EarlyCompression* current_early_compression();

// write_flash's preparation before connecting: starts the early compressions and makes
// them current until the returned handle is released.
std::shared_ptr<void> prepare_write_flash(const WriteFlashOptions& options);

}  // namespace quarvel::cmds
