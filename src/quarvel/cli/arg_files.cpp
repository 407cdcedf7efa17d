/*
 * Replaces arguments of the form @name by the words in that file, splitting each line by itself
 * with a small quote-aware scanner. A quote therefore has to close on the line where it opens.
 * Words from a file go straight to the result, so one that begins with @ is kept as text.
 */
#include "quarvel/cli/arg_files.hpp"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "quarvel/util/console.hpp"

namespace quarvel {

std::vector<std::string> split_shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tracked apart from the text so that a quoted empty string still yields a word, although
  // nothing was added to it.
  bool in_word = false;
  enum { Plain, Single, Double } quote = Plain;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    switch (quote) {
      case Plain:
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          if (in_word) words.push_back(std::move(word));
          // A moved-from string has an unspecified value, so it is cleared before the next word.
          word.clear();
          in_word = false;
        } else if (c == '\'') {
          quote = Single;
          in_word = true;
        } else if (c == '"') {
          quote = Double;
          in_word = true;
        } else if (c == '\\') {
          if (i + 1 >= line.size()) throw std::runtime_error("No escaped character");
          word += line[++i];
          in_word = true;
        } else {
          word += c;
          in_word = true;
        }
        break;
      case Single:
        if (c == '\'')
          quote = Plain;
        else
          word += c;
        break;
      case Double:
        if (c == '"') {
          quote = Plain;
        } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          // Inside double quotes a backslash only escapes a quote or another backslash.
          word += line[++i];
        } else {
          word += c;
        }
        break;
    }
  }
  if (quote != Plain) throw std::runtime_error("No closing quotation");
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> expand_file_arguments(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  bool expanded = false;
  for (const std::string& arg : argv) {
    if (arg.empty() || arg[0] != '@') {
      out.push_back(arg);
      continue;
    }
    expanded = true;
    std::string name = arg.substr(1);
    std::ifstream in(name);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read argument file '" + name + "'");
    std::string line;
    for (size_t line_no = 1; std::getline(in, line); ++line_no) {
      std::vector<std::string> words;
      try {
        words = split_shell_words(line);
      } catch (const std::runtime_error& e) {
        throw std::runtime_error("argument file '" + name + "' line " + std::to_string(line_no) + ": " + e.what());
      }
      for (auto& word : words) out.push_back(std::move(word));
    }
    // getline stops the loop both at the end of the file and on a read error; bad() tells the
    // second case, which would otherwise pass as a shorter file.
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read argument file '" + name + "'");
  }
  // Tested by flag and not by comparing lists, so an empty argument file still counts as expanded.
  if (!expanded) return argv;
  std::string echo = "quarvel";
  for (const auto& a : out) echo += " " + a;
  print(echo);
  return out;
}

}  // namespace quarvel
