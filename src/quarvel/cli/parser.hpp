// The command-line parser: global options, the command name, then that command's own
// options and positionals, all as the command table describes them.
//
// Grammar: long options may be shortened to any unambiguous prefix (an exact match
// wins) and take their value as the next word or after "="; short options take it as
// the next word, joined ("-b115200") or after "="; single-letter flags combine ("-ez").
// Global options stand before the command name; after it the command's own options
// apply, so one short option may mean different things there. Positionals that take a
// list consume words up to the next option. "--" ends option processing.
#pragma once

#include <string>
#include <vector>

#include "quarvel/cli/command_table.hpp"
#include "quarvel/cli/options.hpp"

namespace quarvel {

// Parses `args` (program name excluded). A bad command line raises CommandLineError
// carrying the usage of the failing (sub)command; "-h"/"--help" prints that help and
// raises ExitRequest(0). Files named as inputs are opened here.
Options parse_args(const ProgramDef& program, const std::vector<std::string>& args);

}  // namespace quarvel
