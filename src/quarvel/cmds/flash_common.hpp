// Pieces the flash commands share: reading the files of address/file pairs, elapsed
// time and speed texts, the erase safety check and the output file of read_flash.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/cmds/command_options.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/output_file.hpp"

namespace quarvel {
class VYNLoader;

namespace cmds {

// The contents of a pair's file (the first `limit` bytes at most), read from its start; the file is left at its
// start again so that later readers see it whole.
Bytes read_pair_file(const AddrFilename& pair, size_t limit = SIZE_MAX);

// The length of a pair's file when it is a regular file, known without reading it;
// nothing for a pipe or device, whose length only reading tells.
std::optional<uint64_t> pair_file_size(const AddrFilename& pair);

// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start);

// True for the chips whose eFuses carry security settings (every chip but VYN5170).
bool has_security_efuses(const VYNLoader& loader);

// Refuses to erase a chip whose flash encryption or secure boot is on, unless the
// command's --force is given; VYN5170 and Secure Download Mode have no such check.
void check_erase_allowed(VYNLoader& loader, bool force);

// The output file of the flash commands, whose failures are std::system_error reading
// "Cannot create <path>: <reason>" and "Cannot write <path>: <reason>".
class PendingOutput : public OutputFile {
 public:
  explicit PendingOutput(const std::string& target);
};

}  // namespace cmds
}  // namespace quarvel
