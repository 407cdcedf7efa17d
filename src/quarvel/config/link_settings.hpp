// Time-outs and counts of the bootloader link, and the write defaults the configuration
// may set: a value the front end builds once from the configuration file and hands to
// every loader it makes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "quarvel/config/ini.hpp"

namespace quarvel {

// A configured value that is not the number its key needs.
class ConfigValueError : public std::runtime_error {
 public:
  explicit ConfigValueError(const std::string& message) : std::runtime_error(message) {}
};

struct LinkSettings {
  // Seconds.
  double DEFAULT_TIMEOUT = 3;
  double CHIP_ERASE_TIMEOUT = 120;
  double MAX_TIMEOUT = 240;  // twice CHIP_ERASE_TIMEOUT unless configured
  double SYNC_TIMEOUT = 0.1;
  double MD5_TIMEOUT_PER_MB = 8;
  double ERASE_REGION_TIMEOUT_PER_MB = 30;
  double ERASE_WRITE_TIMEOUT_PER_MB = 40;
  double MEM_END_ROM_TIMEOUT = 0.2;
  double DEFAULT_SERIAL_WRITE_TIMEOUT = 10;
  // Counts. DEFAULT_CONNECT_ATTEMPTS <= 0 means without limit.
  int DEFAULT_CONNECT_ATTEMPTS = 7;
  int WRITE_BLOCK_ATTEMPTS = 3;
  // Reset timing; none means the built-in delays / strategies.
  std::optional<double> reset_delay;
  std::optional<std::string> custom_reset_sequence;
  // Defaults of write_flash's --skip-unchanged and --compress-level ("9" or "best").
  bool skip_unchanged = false;
  std::string compress_level = "9";

  static constexpr double DEFAULT_RESET_DELAY = 0.05;

  // A per-megabyte rate scaled to `size_bytes` (decimal megabytes), never below
  // DEFAULT_TIMEOUT.
  double timeout_per_mb(double seconds_per_mb, uint64_t size_bytes) const {
    double t = seconds_per_mb * (static_cast<double>(size_bytes) / 1e6);
    return t < DEFAULT_TIMEOUT ? DEFAULT_TIMEOUT : t;
  }
};

// Converts a [quarvel] section; ConfigValueError names the first bad value.
LinkSettings link_settings_from(const IniSection& section);

}  // namespace quarvel
