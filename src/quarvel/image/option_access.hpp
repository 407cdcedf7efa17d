// Reading the image commands' options from the options record, tolerant of how the
// parser chose to store a value (an integer choice may arrive as text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/cli/options.hpp"

namespace quarvel::image {

std::optional<std::string> opt_text(const Options& args, std::string_view field);
std::optional<int64_t> opt_integer(const Options& args, std::string_view field);
std::vector<std::string> opt_texts(const Options& args, std::string_view field);
std::vector<int64_t> opt_integers(const Options& args, std::string_view field);
// `--dont-append-digest` stores false into append_digest.
bool append_digest_requested(const Options& args);
// The global --chip value, "auto" when absent.
std::string chip_arg(const Options& args);

}  // namespace quarvel::image
