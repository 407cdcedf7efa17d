/*
 * Holds one LinkSettings for the whole process, loaded on the first read; settings put in place
 * before that keep the file from being read.
 */
#include "quarvel/cli/run_settings.hpp"

#include <optional>

#include "quarvel/config/config.hpp"

namespace quarvel {

namespace {

std::optional<LinkSettings>& current() {
  static std::optional<LinkSettings> settings;
  return settings;
}

}  // namespace

const LinkSettings& run_link_settings() {
  auto& s = current();
  if (!s) s = link_settings_from(load_config_file(false).section);
  return *s;
}

void set_run_link_settings(const LinkSettings& settings) { current() = settings; }

}  // namespace quarvel
