// The link settings of this run: the front end reads them from the configuration file
// once and hands them to every loader it builds. Nothing below cli/ reads them here.
#pragma once

#include "quarvel/config/link_settings.hpp"

namespace quarvel {

// Read silently from the configuration file on first use (the program's entry makes
// that first use before parsing the command line, so a bad value stops the run first).
const LinkSettings& run_link_settings();

// Replaces them (the documentation generator wants the built-in values, not a
// developer's configuration).
void set_run_link_settings(const LinkSettings& settings);

}  // namespace quarvel
