/*
 * Converts the text entries of a configuration section into typed link settings.
 * link_settings_from starts from the defaults of LinkSettings and overwrites a field only when
 * find locates its key, passing the text through to_seconds, to_count or to_bool. These converters
 * accept a value only if the whole trimmed text fits, and throw ConfigValueError naming the key
 * otherwise. Keys it does not look up are ignored.
 */
#include "quarvel/config/link_settings.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "quarvel/config/config.hpp"

namespace quarvel {
namespace {

std::string strip(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

const std::string* find(const IniSection& section, const char* key) {
  auto it = section.find(key);
  return it == section.end() ? nullptr : &it->second;
}

// Zero and negative numbers pass; only the form and finiteness are checked.
double to_seconds(const char* key, const std::string& text) {
  std::string t = strip(text);
  // strtod also reads hexadecimal forms ("0x10"); a time in the file is decimal.
  bool hex = t.find_first_of("xX") != std::string::npos;
  char* end = nullptr;
  errno = 0;
  // For empty or hexadecimal text strtod is not called and end stays null; the condition below
  // tests those two cases first, so it never dereferences that null.
  double v = t.empty() || hex ? 0 : std::strtod(t.c_str(), &end);
  // Text left after the number is refused, so "5s" fails at the "s". "inf" and "nan" do parse, and
  // isfinite turns them away.
  if (t.empty() || hex || *end != '\0' || errno == ERANGE || !std::isfinite(v))
    throw ConfigValueError("Invalid value '" + text + "' of configuration option " + key +
                           ": expected a number of seconds");
  return v;
}

int to_count(const char* key, const std::string& text) {
  std::string t = strip(text);
  // A lone sign leaves i equal to the size, so digits starts out false and the value is refused.
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool digits = i < t.size();
  for (size_t k = i; k < t.size(); ++k) digits = digits && t[k] >= '0' && t[k] <= '9';
  long v = 0;
  if (digits) {
    errno = 0;
    v = std::strtol(t.c_str(), nullptr, 10);
    // long may be wider than int, so the range is checked before the cast: 3000000000 can fit the
    // former but not the latter.
    digits = errno != ERANGE && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
  }
  if (!digits)
    throw ConfigValueError("Invalid value '" + text + "' of configuration option " + key + ": expected a whole number");
  return static_cast<int>(v);
}

bool to_bool(const char* key, const std::string& text) {
  std::string t = strip(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
  if (t == "0" || t == "no" || t == "false" || t == "off") return false;
  throw ConfigValueError("Invalid value '" + text + "' of configuration option " + key + ": expected true or false");
}

}  // namespace

// Keys are converted in the order below, so with several bad values the one reported depends on
// this order, not on the file's.
LinkSettings link_settings_from(const IniSection& section) {
  LinkSettings s;
  auto seconds = [&](const char* key, double& field) {
    if (const std::string* v = find(section, key)) field = to_seconds(key, *v);
  };
  seconds("timeout", s.DEFAULT_TIMEOUT);
  seconds("chip_erase_timeout", s.CHIP_ERASE_TIMEOUT);
  // Must stay between the two calls around it: chip_erase_timeout = 200 alone gives a maximum of
  // 400, while an explicit max_timeout still overrides that.
  s.MAX_TIMEOUT = 2 * s.CHIP_ERASE_TIMEOUT;
  seconds("max_timeout", s.MAX_TIMEOUT);
  seconds("sync_timeout", s.SYNC_TIMEOUT);
  seconds("md5_timeout_per_mb", s.MD5_TIMEOUT_PER_MB);
  seconds("erase_region_timeout_per_mb", s.ERASE_REGION_TIMEOUT_PER_MB);
  seconds("erase_write_timeout_per_mb", s.ERASE_WRITE_TIMEOUT_PER_MB);
  seconds("mem_end_rom_timeout", s.MEM_END_ROM_TIMEOUT);
  seconds("serial_write_timeout", s.DEFAULT_SERIAL_WRITE_TIMEOUT);
  if (const std::string* v = find(section, "connect_attempts"))
    s.DEFAULT_CONNECT_ATTEMPTS = to_count("connect_attempts", *v);
  if (const std::string* v = find(section, "write_block_attempts"))
    s.WRITE_BLOCK_ATTEMPTS = to_count("write_block_attempts", *v);
  if (const std::string* v = find(section, "reset_delay")) s.reset_delay = to_seconds("reset_delay", *v);
  if (const std::string* v = find(section, "custom_reset_sequence")) s.custom_reset_sequence = *v;
  if (const std::string* v = find(section, "skip_unchanged")) s.skip_unchanged = to_bool("skip_unchanged", *v);
  if (const std::string* v = find(section, "compress_level")) {
    s.compress_level = strip(*v);
    if (s.compress_level != "9" && s.compress_level != "best")
      throw ConfigValueError("Invalid value '" + *v + "' of configuration option compress_level: expected 9 or best");
  }
  return s;
}

}  // namespace quarvel
