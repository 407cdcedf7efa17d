// quarvel-docgen: manual pages and shell completion written from the programs' own
// option tables at build time. Not installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarvel/cli/command_table.hpp"

namespace docgen {

// roff text: backslashes and hyphens escaped, a leading '.' or '\'' neutralised.
std::string roff(std::string_view text);
// `items` joined with `sep`.
std::string join(const std::vector<std::string>& items, const std::string& sep);
// `text` as one single-quoted shell word.
std::string sq(const std::string& text);
// A literal (option name, command, value) in bold.
std::string bold(std::string_view text);
std::string italic(std::string_view text);

// The value a user types for `o`, as shown in help ("CHIP", "{qio,dio}", "address").
std::string value_name(const quarvel::OptionDef& o);
// The default a user sees when the option is left out; empty when there is none worth
// showing (flags, options without a value).
std::string default_text(const quarvel::OptionDef& o);
// Option kinds that name files, and the one that names a serial port.
bool names_file(const quarvel::OptionDef& o);
bool names_port(const quarvel::OptionDef& o);
// Options that take their value from the next word.
bool takes_value(const quarvel::OptionDef& o);
// The values a completion can offer (choices or listed integers); empty for free values.
std::vector<std::string> value_choices(const quarvel::OptionDef& o);

std::string quarvel_man_page(const quarvel::ProgramDef& program, const std::string& stub_dir);
std::string quarvel_bash_completion(const quarvel::ProgramDef& program);
std::string quarvel_zsh_completion(const quarvel::ProgramDef& program);
std::string drovik_man_page();
// vynsim's usage text, which it prints from its option table, taken apart.
struct UsageOption {
  std::string name;   // "--flash-file"
  std::string value;  // "V", "FILE", or empty for a switch
  std::string help;
  std::vector<std::string> choices;  // from "a | b | c" in the help
};
struct Usage {
  std::string synopsis;
  std::vector<std::string> description;  // paragraphs
  std::vector<UsageOption> options;
};
Usage parse_usage(const std::string& usage);

std::string vynsim_man_page(const Usage& usage);
// `chips`: the names vynsim's --chip takes.
std::string vynsim_bash_completion(const Usage& usage, const std::vector<std::string>& chips);
std::string vynsim_zsh_completion(const Usage& usage, const std::vector<std::string>& chips);

}  // namespace docgen
