/*
 * Turns INI text into a map of sections, each a map of options, in one forward pass over the
 * lines. parse_ini first has find_invalid_utf8 check the whole text, then carries two pointers
 * from line to line: the current section and the value that may still be continued. The first
 * fault ends the parse with an IniError, so a partial document is never returned.
 */
#include "quarvel/config/ini.hpp"

#include <cctype>
#include <cstdint>

#include "quarvel/util/printf_format.hpp"

namespace quarvel {
namespace {

// The carriage return counts as blank, so CRLF line ends vanish when parse_ini strips a line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

[[noreturn]] void fail(size_t line_no, const std::string& what) {
  throw IniError("line " + std::to_string(line_no) + ": " + what);
}

}  // namespace

size_t find_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte; this also keeps the
    // loop below inside the buffer.
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the 0x80 that two bytes must reach, so it is refused. A lead byte
    // F5 passes the mask above but decodes to at least 0x140000.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

IniDocument parse_ini(std::string_view text) {
  if (size_t bad = find_invalid_utf8(text); bad != std::string_view::npos) {
    throw IniError(
        strfmt("not valid UTF-8 text (byte 0x%02x at offset %zu)", static_cast<unsigned char>(text[bad]), bad));
  }
  // Removed only after validation, so the offset in that error counts from the start of the file.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  IniDocument doc;
  IniSection* section = nullptr;
  std::string section_name;
  std::string* open_value = nullptr;  // value that indented lines continue
  size_t line_no = 0;
  for (size_t pos = 0; pos <= text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view raw = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    std::string_view line = strip(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // An indented line extends the open value even if it looks like a header or holds '='. Blank
    // and comment lines do not close the value.
    if (is_blank(raw.front()) && open_value) {
      // An empty first line adds no newline: "key =" followed by indented "a" and "b" gives
      // "a\nb".
      if (!open_value->empty()) *open_value += '\n';
      *open_value += line;
    } else if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) fail(line_no, "section header without closing ']'");
      // Shared setup.cfg / tox.ini files sometimes comment their section headers.
      std::string_view rest = strip(line.substr(close + 1));
      if (!rest.empty() && rest.front() != '#' && rest.front() != ';') fail(line_no, "text after section header");
      section_name = std::string(line.substr(1, close - 1));
      if (doc.count(section_name)) fail(line_no, "section '" + section_name + "' appears twice");
      // Map nodes do not move, so this pointer and open_value survive later insertions.
      section = &doc[section_name];
      open_value = nullptr;
    } else {
      // The first separator of either kind wins: "a = b:c" has key "a" and value "b:c".
      size_t sep = line.find_first_of("=:");
      if (sep == std::string_view::npos) fail(line_no, "expected 'key = value', got '" + std::string(line) + "'");
      if (!section) fail(line_no, "option before the first section header");
      std::string key = lower(strip(line.substr(0, sep)));
      if (key.empty()) fail(line_no, "option without a name");
      if (section->count(key)) fail(line_no, "option '" + key + "' appears twice in section '" + section_name + "'");
      open_value = &(*section)[key];
      *open_value = std::string(strip(line.substr(sep + 1)));
    }
  }
  return doc;
}

}  // namespace quarvel
