/*
 * Reads options that may be stored under more than one type and returns them in the type the
 * caller wants. The readers try that type first, then convert from the alternative, and report an
 * absent option as an empty result.
 */
#include "quarvel/image/option_access.hpp"

#include "quarvel/cli/value_types.hpp"

namespace quarvel::image {

std::optional<std::string> opt_text(const Options& args, std::string_view field) {
  if (auto s = args.opt<std::string>(field)) return s;
  if (auto i = args.opt<int64_t>(field)) return std::to_string(*i);
  return std::nullopt;
}

std::optional<int64_t> opt_integer(const Options& args, std::string_view field) {
  if (auto i = args.opt<int64_t>(field)) return i;
  if (auto s = args.opt<std::string>(field)) return arg_auto_int(*s);
  return std::nullopt;
}

std::vector<std::string> opt_texts(const Options& args, std::string_view field) {
  if (auto v = args.opt<std::vector<std::string>>(field)) return *v;
  if (auto s = args.opt<std::string>(field)) return {*s};
  return {};
}

std::vector<int64_t> opt_integers(const Options& args, std::string_view field) {
  if (auto v = args.opt<std::vector<int64_t>>(field)) return *v;
  // A list of texts is converted element by element, keeping its order; a single value of either
  // type becomes a list of one through opt_integer.
  if (auto v = args.opt<std::vector<std::string>>(field)) {
    std::vector<int64_t> out;
    for (const auto& s : *v) out.push_back(arg_auto_int(s));
    return out;
  }
  if (auto i = opt_integer(args, field)) return {*i};
  return {};
}

bool append_digest_requested(const Options& args) {
  // A stored append_digest decides alone, whether true or false; dont_append_digest is consulted
  // only when it is absent.
  if (auto b = args.opt<bool>("append_digest")) return *b;
  return !args.flag("dont_append_digest");
}

std::string chip_arg(const Options& args) { return opt_text(args, "chip").value_or("auto"); }

}  // namespace quarvel::image
