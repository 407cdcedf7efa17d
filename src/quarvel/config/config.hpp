// The optional configuration file: a [quarvel] section in quarvel.cfg, setup.cfg or
// tox.ini, looked for in $QUARVEL_CFGFILE, the working directory, the per-user
// configuration directory and the home directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/config/ini.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

// The recognised keys, in the order they are documented.
extern const std::vector<std::string_view> CONFIG_OPTIONS;

// The section's entries and the file they came from (none when no file is in force;
// the section is then empty and every key takes its default).
struct LoadedConfig {
  IniSection section;
  std::optional<std::filesystem::path> path;
};

// Searches, reads and returns the configuration. With `verbose` it reports which file
// is in force and what in it is ignored to `events`; otherwise it reports nothing.
LoadedConfig load_config_file(bool verbose = false, EventSink& events = null_events());

// The first valid candidate file in `dir_path`, or none.
std::optional<std::filesystem::path> _find_config_file(const std::filesystem::path& dir_path, bool verbose,
                                                       EventSink& events = null_events());

// Whether one candidate file exists, parses and has a [quarvel] section.
bool _validate_config_file(const std::filesystem::path& file_path, bool verbose, EventSink& events = null_events());

}  // namespace quarvel
