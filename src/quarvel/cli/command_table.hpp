// The whole command-line grammar of quarvel as data: global options, then the commands
// in help order, each with its own options, whether it needs a chip and what runs it.
// The parser, the help output, the dispatch and the generators (manual pages, shell
// completion) read this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/cli/device_setup.hpp"
#include "quarvel/cli/options.hpp"

namespace quarvel {

enum class ValueKind {
  Flag,               // no value; stores `flag_value`
  Text,               // any text
  Choice,             // one of `choices`
  ChipName,           // normalized chip name, then one of `choices`
  AutoInt,            // arg_auto_int
  AutoSize,           // arg_auto_size
  AutoChunkSize,      // arg_auto_chunk_size
  DecimalInt,         // plain decimal integer
  SpiConnection,      // "SPI", "HSPI" or five pin numbers
  AddrFilenamePairs,  // address/file pairs, files opened, Intel HEX converted
  InputFile,          // a file opened and checked, Intel HEX converted; the path is stored
};

enum class Arity {
  Zero,       // a flag
  One,        // exactly one value
  Optional,   // an option whose value may be left out
  OneOrMore,  // words up to the next option
  Append,     // one value per occurrence, collected in a list
};

struct OptionDef {
  std::string name;                  // "--chip" for an option, "address" for a positional
  std::vector<std::string> aliases;  // further spellings, e.g. "-c"
  std::string dest;                  // field of the options record
  ValueKind kind = ValueKind::Text;
  Arity arity = Arity::One;
  std::vector<std::string> choices;                      // Choice / ChipName
  std::vector<int64_t> int_choices;                      // integer kinds: allowed values, if listed
  std::optional<std::pair<int64_t, int64_t>> int_range;  // integer kinds: inclusive bounds
  std::string choices_display;                           // how a range is shown, e.g. "{0, ... 255}"
  OptValue default_value;                                // monostate: present without a value
  std::string env;                                       // environment variable giving the default
  std::string metavar;                                   // shown for the value in usage and help
  std::string help;
  std::string group;       // help group title; empty for the default groups
  bool hidden = false;     // left out of help listings
  bool required = false;   // an option that must be given
  bool flag_value = true;  // what a Flag stores when given
  std::string excludes;    // dest of an option that may not be given with this
  // Matched by its whole name only, so that abbreviations of an older option whose
  // name begins this one's (--po for --port beside --ports) keep their meaning.
  bool whole_name_only = false;

  bool positional() const { return !name.empty() && name[0] != '-'; }
  std::vector<std::string> spellings() const;  // name, then aliases
  std::string display_name() const;            // "--chip/-c", or a positional's metavar
};

// What carries out a command: on a chip, `device` (with `prepare` started before
// connecting) through the device path; otherwise `file` alone. Each fills the command's
// own options from the record and calls the command. The device path also reads what
// the command is beyond its options (cli/fill_options.hpp: device_options).
struct CommandRun {
  DeviceOperation device = nullptr;
  DevicePrepare prepare = nullptr;
  void (*file)(const Options&, EventSink&) = nullptr;
  // Its address and size positionals are a range of the flash: a size "all" runs to
  // the flash's end, and a range past 16 MB is checked against the stub.
  bool flash_range = false;
  // The program it puts on the chip keeps running: no after-action.
  bool leave_running = false;
};

struct CommandDef {
  std::string name;
  std::string help;
  bool needs_chip = false;         // set exactly when run.device is
  std::vector<OptionDef> options;  // in parser order, positionals included
  CommandRun run;
};

struct ProgramDef {
  std::string prog;         // "quarvel"
  std::string description;  // first help paragraph
  std::string commands_help;
  std::vector<OptionDef> global_options;
  std::vector<CommandDef> commands;

  const CommandDef* find_command(std::string_view name) const;
};

// Builds the table. The --connect-attempts help text names the default in force, which
// comes from the environment and the configuration file of this run.
ProgramDef build_command_table();

// The row of the command `name` (null for none) in a table built once per process: for
// what a row says whatever the run's settings, its run and what the device path needs
// of it, not for its texts.
const CommandDef* command_row(std::string_view name);

}  // namespace quarvel
