/*
 * Turns option definitions into the words that pages and completions print. One group of helpers
 * escapes text for roff or the shell; the other reads an option's kind, arity and dest to choose
 * its value name, default and choices. They work on their arguments alone and keep no state.
 */
#include <cctype>
#include <cstdio>
#include <variant>

#include "docgen.hpp"

namespace docgen {

using quarvel::Arity;
using quarvel::OptionDef;
using quarvel::ValueKind;

std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // roff reads a line starting with '.' or '\'' as a request; the zero-width \& in front makes
    // it plain text.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

namespace {

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string value_name(const OptionDef& o) {
  // An explicit metavar wins, then a positional's own name; otherwise a dest such as "flash_size"
  // gives "FLASH_SIZE".
  if (!o.metavar.empty()) return o.metavar;
  if (o.positional()) return o.name;
  return upper(o.dest);
}

std::string default_text(const OptionDef& o) {
  if (o.kind == ValueKind::Flag) return "";
  const quarvel::OptValue& v = o.default_value;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // Masks and addresses read better in hex; counts, rates and versions in decimal.
    if (o.kind == ValueKind::AutoInt && *i > 0xFFFFFF) {
      // 0x1000000 is the first value to get here; 0xFFFFFF still prints as 16777215.
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(*i));
      return buf;
    }
    return std::to_string(*i);
  }
  return "";
}

bool names_file(const OptionDef& o) {
  switch (o.kind) {
    case ValueKind::InputFile:
    case ValueKind::AddrFilenamePairs:
      return true;
    // Texts are file names except the port and a padding size.
    case ValueKind::Text:
      return !names_port(o) && o.dest != "pad_to_size";
    default:
      return false;
  }
}

bool names_port(const OptionDef& o) { return o.dest == "port" || o.dest == "ports"; }

// An optional value may be missing, so the next word cannot be assumed to belong to the option.
bool takes_value(const OptionDef& o) { return o.arity != Arity::Zero && o.arity != Arity::Optional; }

std::vector<std::string> value_choices(const OptionDef& o) {
  if (!o.choices.empty()) return o.choices;
  std::vector<std::string> out;
  for (int64_t v : o.int_choices) out.push_back(std::to_string(v));
  return out;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : sep) + i;
  return s;
}

std::string sq(const std::string& text) {
  std::string out = "'";
  // A single-quoted word cannot contain its own quote, so each one closes the word, adds an
  // escaped quote and reopens: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace docgen
