/*
 * Loads stub images from JSON files, decoding their Base64 segments and taking the chip name from
 * the text segment's header. A single load throws on bad input, while the folder scan skips such
 * files and returns the rest in path order.
 */
#include "stub_images.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vynsim {

Bytes base64_decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Padding and these blanks are skipped wherever they stand; other characters outside the
    // alphabet, a tab included, throw.
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    const int v = val(c);
    if (v < 0) throw std::runtime_error("bad Base64 text");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "TW" the values 19 and 22 make 12 bits, 1238; shifting right by 4 yields 77, the letter
    // M. Older bits fall off the top of acc harmlessly, and fewer than 8 bits left at the end are
    // discarded.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string stub_header_chip(const Bytes& text) {
  // The header is 8 magic bytes plus 16 name bytes. An empty result means that the text has no
  // such header.
  if (text.size() < 24 || !std::equal(kStubMagic, kStubMagic + 8, text.begin())) return {};
  std::string name(reinterpret_cast<const char*>(text.data() + 8), 16);
  // Cuts the zero padding; a name filling all 16 bytes stays whole.
  name.resize(std::strlen(name.c_str()));
  return name;
}

StubImage load_stub_image(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  nlohmann::json j;
  in >> j;
  StubImage s;
  s.file = path;
  s.text = base64_decode(j.at("text").get<std::string>());
  s.text_start = j.at("text_start").get<uint32_t>();
  s.entry = j.at("entry").get<uint32_t>();
  // A data segment counts only when its bytes and its address are both present.
  if (j.contains("data") && j.contains("data_start")) {
    s.data = base64_decode(j.at("data").get<std::string>());
    s.data_start = j.at("data_start").get<uint32_t>();
  }
  if (j.contains("bss_start")) s.bss_start = j.at("bss_start").get<uint32_t>();
  s.chip = stub_header_chip(s.text);
  return s;
}

std::vector<StubImage> load_stub_images(const std::string& dir) {
  std::vector<StubImage> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("stub_flasher_", 0) != 0 || e.path().extension() != ".json") continue;
    try {
      out.push_back(load_stub_image(e.path().string()));
    } catch (const std::exception&) {
    }
  }
  std::sort(out.begin(), out.end(), [](const StubImage& a, const StubImage& b) { return a.file < b.file; });
  return out;
}

// An installed vynsim keeps the stub images beside the installed quarvel's
// (<prefix>/share/quarvel/stub_flasher); a build tree finds them in the sources.
std::string default_stub_dir() {
  std::error_code ec;
  // For /usr/bin/vynsim the folder tried is /usr/share/quarvel/stub_flasher. If the link cannot be
  // read or that folder is absent, the build-time choice below applies.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path installed = exe.parent_path().parent_path() / "share" / "quarvel" / "stub_flasher";
    if (std::filesystem::is_directory(installed, ec)) return installed.string();
  }
#ifdef VYNSIM_STUB_DIR
  return VYNSIM_STUB_DIR;
#else
  return "src/quarvel/targets/stub_flasher";
#endif
}

}  // namespace vynsim
