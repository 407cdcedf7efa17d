// Trace lines of the link: "TRACE +<seconds since the previous line> <message>".
// Hex dumps are HexFormatter values that become text only when a line is printed, so
// a link without tracing pays nothing for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include "quarvel/util/printf_format.hpp"

#include "quarvel/util/events.hpp"

namespace quarvel {

class HexFormatter {
 public:
  explicit HexFormatter(std::span<const uint8_t> data, bool auto_split = true) : data_(data), auto_split_(auto_split) {}
  // Longer than 16 bytes with auto_split: one "\n    <8 bytes> <8 bytes> | <ascii>" line per
  // 16 bytes; otherwise one run of lower-case hex digits.
  std::string str() const;

 private:
  std::span<const uint8_t> data_;
  bool auto_split_;
};

namespace trace_detail {
// printf arguments: HexFormatter and strings travel as std::string, the rest as they are.
template <typename T>
auto hold(const T& v) {
  if constexpr (std::is_same_v<T, HexFormatter>)
    return v.str();
  else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_arithmetic_v<T>)
    return std::string(std::string_view(v));
  else
    return v;
}
template <typename T>
auto pass(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.c_str();
  else
    return v;
}
}  // namespace trace_detail

class Tracer {
 public:
  explicit Tracer(bool enabled = false) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }
  // Trace lines go to `sink` as trace events (nowhere until one is set).
  void set_sink(EventSink& sink) { sink_ = &sink; }

  template <typename... Args>
  void operator()(const char* fmt, const Args&... args) {
    if (!enabled_) return;
    if constexpr (sizeof...(Args) == 0) {
      emit(fmt);
    } else {
      auto held = std::make_tuple(trace_detail::hold(args)...);
      std::apply([&](const auto&... h) { emit(format(fmt, trace_detail::pass(h)...)); }, held);
    }
  }

 private:
  template <typename... P>
  static std::string format(const char* fmt, P... p) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return strfmt(fmt, p...);
#pragma GCC diagnostic pop
  }
  void emit(const std::string& message);

  bool enabled_;
  EventSink* sink_ = &null_events();
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace quarvel
