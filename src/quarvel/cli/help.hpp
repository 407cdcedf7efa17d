// Usage and help text generated from the command table.
#pragma once

#include <string>

#include "quarvel/cli/command_table.hpp"

namespace quarvel {

// "usage: quarvel ..." for the program (cmd == nullptr) or one command, wrapped.
std::string format_usage(const ProgramDef& program, const CommandDef* cmd = nullptr);
// The full help: usage, description, positionals, options by group.
std::string format_help(const ProgramDef& program, const CommandDef* cmd = nullptr);
// The "-h/--help" option every parser level accepts; the table does not list it.
const OptionDef& help_option();

}  // namespace quarvel
