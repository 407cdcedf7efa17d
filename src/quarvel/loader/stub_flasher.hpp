// The stub flasher image: one JSON file per chip, read at run time, uploaded into the
// chip's RAM by run_stub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/util/errors.hpp"

namespace quarvel {

struct StubFlasher {
  // Reads and decodes a stub file. A missing or unreadable file, bad JSON, bad Base64
  // or a missing required key is reported with the reading error itself (not a
  // FatalError): it is a broken installation, not something the user did.
  explicit StubFlasher(const std::string& path);

  Bytes text;
  uint32_t text_start = 0;
  uint32_t entry = 0;
  // Present only when the file has both "data" and "data_start".
  std::optional<Bytes> data;
  std::optional<uint32_t> data_start;
  std::optional<uint32_t> bss_start;
};

// The folder holding the stub files, decided once per process: $QUARVEL_STUB_DIR, then
// <program dir>/../share/quarvel/stub_flasher (an installed tree), then the source tree
// the program was built from, then the configured install prefix.
const std::string& stub_flasher_dir();

// "<stub dir>/stub_flasher_<normalized name without "vyn">.json".
std::string get_stub_json_path(std::string_view chip_name);

}  // namespace quarvel
