/*
 * Builds the usage line and the full help text as plain strings from the command table.
 * format_help starts with format_usage, adds the wrapped description, then lists positionals,
 * ungrouped options and each option group through entry. The helpers form layers: metavar_of names
 * a value, with_value attaches it to a spelling, and usage_item and invocation turn that into the
 * two forms a reader sees. Nothing is printed here, and a null cmd selects the program level
 * instead of one command.
 */
#include "quarvel/cli/help.hpp"

#include <algorithm>
#include <cctype>

namespace quarvel {
namespace {

constexpr size_t kWidth = 80;
// Column where help texts start; entry and the continuation lines from wrap both use it, so they
// must agree.
constexpr size_t kHelpColumn = 24;

// The separator depends on the text gathered so far, not on the index, so empty items at the front
// add nothing.
std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : sep) + i;
  return s;
}

// Word-wraps `text` to `width` columns, every line prefixed by `indent` spaces except
// the first, which starts at column `first_col` (already written by the caller).
std::string wrap(const std::string& text, size_t indent, size_t first_col, size_t width = kWidth) {
  std::string out;
  size_t col = first_col;
  size_t i = 0;
  bool line_empty = true;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    std::string word = text.substr(i, j - i);
    // This may step past the end of the text, which is what ends the loop after the last word.
    i = j + 1;
    // Runs of spaces give empty words, so they shrink to a single space in the output.
    if (word.empty()) continue;
    // A word longer than the whole width is not split: it gets a line of its own and overruns.
    if (!line_empty && col + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    line_empty = false;
  }
  return out;
}

// Shared by metavar_of and help_text: a list too long for the metavar must appear in the help
// text, or the choices would be shown nowhere.
constexpr size_t kInlineChoices = 6;

std::string upper_dest(const OptionDef& o) {
  std::string m = o.dest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

// The first match wins: an explicit metavar beats every choice list. With seven choices and dest
// "chip" the result is CHIP; with two it is {a,b}.
std::string metavar_of(const OptionDef& o) {
  if (!o.metavar.empty()) return o.metavar;
  // Long choice lists are named once in the help text instead of at every spelling.
  if (o.choices.size() > kInlineChoices) return upper_dest(o);
  if (!o.choices.empty()) return "{" + join(o.choices, ",") + "}";
  if (!o.choices_display.empty()) return o.choices_display;
  if (!o.int_choices.empty()) {
    std::vector<std::string> v;
    for (auto c : o.int_choices) v.push_back(std::to_string(c));
    return "{" + join(v, ",") + "}";
  }
  if (o.positional()) return o.name;
  return upper_dest(o);
}

std::string help_text(const OptionDef& o) {
  if (o.choices.size() > kInlineChoices) return o.help + " (choose from " + join(o.choices, ", ") + ")";
  return o.help;
}

// "--chip CHIP" style text of one spelling with its value.
std::string with_value(const OptionDef& o, const std::string& spelling) {
  std::string mv = metavar_of(o);
  switch (o.arity) {
    case Arity::Zero:
      return spelling;
    case Arity::Optional:
      return spelling + " [" + mv + "]";
    case Arity::OneOrMore:
      return spelling + " " + mv + " [" + mv + " ...]";
    default:
      return spelling + " " + mv;
  }
}

std::string usage_item(const OptionDef& o) {
  if (o.positional()) {
    std::string mv = metavar_of(o);
    if (o.arity == Arity::OneOrMore) return mv + " [" + mv + " ...]";
    if (o.arity == Arity::Optional) return "[" + mv + "]";
    return mv;
  }
  // Usage shows the main name only; invocation lists every spelling.
  std::string item = with_value(o, o.name);
  return o.required ? item : "[" + item + "]";
}

std::string invocation(const OptionDef& o) {
  if (o.positional()) return metavar_of(o);
  std::vector<std::string> parts;
  for (const auto& s : o.spellings()) parts.push_back(with_value(o, s));
  return join(parts, ", ");
}

void entry(std::string& out, const std::string& inv, const std::string& help, size_t indent = 2) {
  std::string head = std::string(indent, ' ') + inv;
  out += head;
  if (help.empty()) {
    out += "\n";
    return;
  }
  // At least two spaces must separate head and help. With indent 2, a 20-character invocation
  // gives 22 + 2 = 24 and stays on the line; 21 characters push the help to the next line.
  if (head.size() + 2 <= kHelpColumn) {
    out += std::string(kHelpColumn - head.size(), ' ');
  } else {
    out += "\n" + std::string(kHelpColumn, ' ');
  }
  // Both branches above leave the cursor at kHelpColumn, so wrap is told to start there.
  out += wrap(help, kHelpColumn, kHelpColumn) + "\n";
}

}  // namespace

std::string format_usage(const ProgramDef& program, const CommandDef* cmd) {
  std::string prog = program.prog + (cmd ? " " + cmd->name : "");
  std::vector<std::string> items{"[-h]"};
  const auto& opts = cmd ? cmd->options : program.global_options;
  // Two passes put options before positionals whatever their order in the table.
  for (const auto& o : opts)
    if (!o.positional() && !o.hidden) items.push_back(usage_item(o));
  for (const auto& o : opts)
    if (o.positional()) items.push_back(usage_item(o));
  if (!cmd) {
    items.push_back("{command}");
    items.push_back("...");
  }
  std::string head = "usage: " + prog + " ";
  // Items stay whole; wrapped lines line up under the first item.
  std::string out = head;
  size_t col = head.size();
  bool first = true;
  for (const auto& item : items) {
    // The 1 is the joining space: at column 60 a 20-character item needs 81 columns and moves to a
    // new line.
    if (!first && col + 1 + item.size() > kWidth) {
      out += "\n" + std::string(head.size(), ' ');
      col = head.size();
      first = true;
    }
    if (!first) {
      out += ' ';
      ++col;
    }
    out += item;
    col += item.size();
    first = false;
  }
  return out + "\n";
}

std::string format_help(const ProgramDef& program, const CommandDef* cmd) {
  std::string out = format_usage(program, cmd) + "\n";
  if (!cmd)
    out += wrap(program.description, 0, 0) + "\n\n";
  else
    out += wrap(cmd->help, 0, 0) + "\n\n";

  const auto& opts = cmd ? cmd->options : program.global_options;
  // The program level has the {command} entry even when no global option is positional.
  bool any_positional = !cmd;
  for (const auto& o : opts) any_positional = any_positional || o.positional();
  if (any_positional) {
    out += "positional arguments:\n";
    if (!cmd) {
      entry(out, "{command}", program.commands_help);
      for (const auto& c : program.commands) entry(out, c.name, c.help, 4);
    }
    for (const auto& o : opts)
      if (o.positional()) entry(out, invocation(o), help_text(o));
    out += "\n";
  }
  out += "options:\n";
  entry(out, "-h, --help", help_option().help);
  // Groups keep the order in which the table first mentions them, and follow the ungrouped
  // options.
  std::vector<std::string> groups;
  for (const auto& o : opts) {
    if (o.positional() || o.hidden) continue;
    if (!o.group.empty()) {
      if (std::find(groups.begin(), groups.end(), o.group) == groups.end()) groups.push_back(o.group);
      continue;
    }
    entry(out, invocation(o), help_text(o));
  }
  for (const auto& g : groups) {
    out += "\n" + g + ":\n";
    for (const auto& o : opts)
      if (!o.positional() && !o.hidden && o.group == g) entry(out, invocation(o), help_text(o));
  }
  return out;
}

const OptionDef& help_option() {
  // Built once on first use; the returned reference stays valid until program exit.
  static const OptionDef h = [] {
    OptionDef o;
    o.name = "--help";
    o.aliases = {"-h"};
    o.dest = "help";
    o.arity = Arity::Zero;
    o.kind = ValueKind::Flag;
    o.help = "show this help message and exit";
    return o;
  }();
  return h;
}

}  // namespace quarvel
