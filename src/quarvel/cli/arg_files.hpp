// Argument files: "@name" on the command line stands for the words in file `name`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// Replaces every "@file" argument by the words of that file, one level deep, and echoes
// the resulting command line when anything was expanded. A file that cannot be read
// raises std::system_error; a line with an unclosed quote raises std::runtime_error.
std::vector<std::string> expand_file_arguments(const std::vector<std::string>& argv);

// Shell-style word splitting of one line: blanks separate, quotes group, backslash
// escapes; "#" is an ordinary character.
std::vector<std::string> split_shell_words(std::string_view line);

}  // namespace quarvel
