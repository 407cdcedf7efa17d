// The parsed options record: global options, `operation` and the chosen command's own
// options. A field may be absent for a command (has() is false) and a present field may
// hold no value (is_set() is false).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvel/cmds/command_options.hpp"

namespace quarvel {

// The "all" marker of arg_auto_size.
struct SizeAll {
  bool operator==(const SizeAll&) const = default;
};

using OptValue = std::variant<std::monostate,             // present, no value
                              bool,                       // flags
                              int64_t,                    // integers
                              std::string,                // texts and choices
                              std::vector<std::string>,   // lists of texts / files
                              std::vector<int64_t>,       // lists of integers
                              std::vector<AddrFilename>,  // address/file pairs
                              SpiConnection, SizeAll>;

class Options {
 public:
  // The command name; empty when none was given.
  std::string operation;

  bool has(std::string_view field) const { return fields_.count(std::string(field)) != 0; }
  bool is_set(std::string_view field) const {
    auto it = fields_.find(std::string(field));
    return it != fields_.end() && !std::holds_alternative<std::monostate>(it->second);
  }
  void set(std::string field, OptValue value) { fields_[std::move(field)] = std::move(value); }
  void erase(std::string_view field) { fields_.erase(std::string(field)); }

  const OptValue& raw(std::string_view field) const {
    auto it = fields_.find(std::string(field));
    if (it == fields_.end()) throw std::logic_error("option field not present: " + std::string(field));
    return it->second;
  }
  OptValue& raw(std::string_view field) {
    auto it = fields_.find(std::string(field));
    if (it == fields_.end()) throw std::logic_error("option field not present: " + std::string(field));
    return it->second;
  }

  // The value of a present, set field of type T (std::logic_error otherwise: a bug).
  template <class T>
  const T& get(std::string_view field) const {
    const OptValue& v = raw(field);
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error("option field has another type: " + std::string(field));
  }
  template <class T>
  T& get(std::string_view field) {
    OptValue& v = raw(field);
    if (T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error("option field has another type: " + std::string(field));
  }
  // The value when present and set with type T, otherwise nullopt.
  template <class T>
  std::optional<T> opt(std::string_view field) const {
    auto it = fields_.find(std::string(field));
    if (it == fields_.end()) return std::nullopt;
    if (const T* p = std::get_if<T>(&it->second)) return *p;
    return std::nullopt;
  }
  // Flags: false when absent or unset.
  bool flag(std::string_view field) const { return opt<bool>(field).value_or(false); }

  const std::map<std::string, OptValue, std::less<>>& fields() const { return fields_; }

 private:
  std::map<std::string, OptValue, std::less<>> fields_;
};

}  // namespace quarvel
