/*
 * Finds the folder of stub images, builds the path of one chip's JSON file and decodes such a file
 * into the bytes and addresses to load. The folder is searched for once and kept for the life of
 * the process, so a later change of the environment variable has no effect. A bad value in the
 * file becomes an error naming both the key and the path.
 */
#include "quarvel/loader/stub_flasher.hpp"

#include "quarvel/util/digest.hpp"
#include "quarvel/util/platform.hpp"
#include "quarvel/util/util.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quarvel {
namespace fs = std::filesystem;

namespace {

Bytes decode_base64(const std::string& text, const std::string& path, const char* key) {
  Bytes out;
  if (!base64_decode(text, out)) {
    throw std::runtime_error("Invalid Base64 in key \"" + std::string(key) + "\" of " + path);
  }
  return out;
}

// A missing key throws from at(), so optional keys are tested with contains() first. The range is
// checked on 64 bits before the cast: 0x100000000 is refused instead of being cut to 0.
uint32_t address_field(const nlohmann::json& j, const char* key, const std::string& path) {
  const auto& v = j.at(key);
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xFFFFFFFFLL) {
    throw std::runtime_error("Key \"" + std::string(key) + "\" of " + path + " is not a 32-bit address");
  }
  return static_cast<uint32_t>(v.get<int64_t>());
}

fs::path program_dir() {
  fs::path exe = program_path();
  return exe.empty() ? exe : exe.parent_path();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

std::string find_stub_dir() {
  // Taken without checking that the folder exists, so a wrong setting shows up only when a stub
  // file is opened. An empty variable counts as unset.
  if (const char* env = std::getenv("QUARVEL_STUB_DIR"); env && *env) return env;
  fs::path installed = program_dir();
  if (!installed.empty()) {
    installed = installed / ".." / "share" / "quarvel" / "stub_flasher";
    if (is_dir(installed)) return installed.lexically_normal().string();
  }
#ifdef QUARVEL_SOURCE_STUB_DIR
  if (is_dir(QUARVEL_SOURCE_STUB_DIR)) return QUARVEL_SOURCE_STUB_DIR;
#endif
#ifdef QUARVEL_INSTALL_STUB_DIR
  return QUARVEL_INSTALL_STUB_DIR;
#else
  return (program_dir() / "stub_flasher").string();
#endif
}

}  // namespace

StubFlasher::StubFlasher(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before the message is built, since allocating the string may change errno; ENOENT
    // stands in when the stream left it at 0.
    int err = errno;
    throw std::system_error(err ? err : ENOENT, std::generic_category(), "Cannot read stub flasher file " + path);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(buf.str());
  if (!j.is_object()) throw std::runtime_error("Stub flasher file " + path + " is not a JSON object");

  text = decode_base64(j.at("text").get<std::string>(), path, "text");
  text_start = address_field(j, "text_start", path);
  entry = address_field(j, "entry", path);
  if (j.contains("data") && j.contains("data_start")) {
    data = decode_base64(j.at("data").get<std::string>(), path, "data");
    data_start = address_field(j, "data_start", path);
  }
  if (j.contains("bss_start")) bss_start = address_field(j, "bss_start", path);
}

const std::string& stub_flasher_dir() {
  static const std::string dir = find_stub_dir();
  return dir;
}

std::string get_stub_json_path(std::string_view chip_name) {
  std::string name = strip_chip_name(chip_name);
  // Each search starts from the beginning, so text joined by an erase is looked at again.
  for (size_t pos; (pos = name.find("vyn")) != std::string::npos;) name.erase(pos, 3);
  return (fs::path(stub_flasher_dir()) / ("stub_flasher_" + name + ".json")).string();
}

}  // namespace quarvel
