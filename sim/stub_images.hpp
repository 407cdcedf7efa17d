#pragma once
// Our stub flasher images, read from the same JSON files the host uploads,
// so that the chip can tell when the code it is asked to start is one of them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "slip.hpp"

namespace vynsim {

struct StubImage {
  std::string file;
  std::string chip;  // normalized chip name from the image header
  Bytes text;
  uint32_t text_start = 0;
  Bytes data;
  std::optional<uint32_t> data_start;
  uint32_t entry = 0;
  std::optional<uint32_t> bss_start;
};

Bytes base64_decode(const std::string& in);
StubImage load_stub_image(const std::string& path);
// Every stub_flasher_*.json in the folder; unreadable files are skipped.
std::vector<StubImage> load_stub_images(const std::string& dir);
std::string default_stub_dir();

// Layout of the text segment's header (documented beside the image files).
constexpr char kStubMagic[8] = {'V', 'Y', 'N', 'S', 'T', 'U', 'B', '1'};
std::string stub_header_chip(const Bytes& text);

}  // namespace vynsim
