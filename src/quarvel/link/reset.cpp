#include "quarvel/link/reset.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>

#include "quarvel/util/util.hpp"

namespace quarvel {

namespace {

// One warning for the whole run, however many strategies and attempts meet the port;
// each board of a run over several ports is a run of its own on its own thread.
bool& not_reset_warned() {
  static thread_local bool warned = false;
  return warned;
}

[[noreturn]] void bad_sequence(const std::string& what) {
  throw FatalError("Invalid \"custom_reset_sequence\" option format: " + what);
}

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// "0" or "1".
bool parse_line_state(std::string_view arg, bool& state) {
  if (arg == "0") {
    state = false;
    return true;
  }
  if (arg == "1") {
    state = true;
    return true;
  }
  return false;
}

// Plain decimal seconds: digits with an optional fraction, nothing else (no sign,
// exponent, hex or words such as "inf").
bool parse_seconds(std::string_view arg, double& seconds) {
  if (arg.empty() || arg == ".") return false;
  bool dot = false;
  for (char c : arg) {
    if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  if (ec != std::errc() || ptr != arg.data() + arg.size() || !std::isfinite(v)) return false;
  seconds = v;
  return true;
}

}  // namespace

void reset_not_reset_warning_for_tests() { not_reset_warned() = false; }

void ResetStrategy::operator()(EventSink& events) {
  try {
    reset();
  } catch (const SerialException& e) {
    if (e.os_errno() != ENOTTY && e.os_errno() != EINVAL) throw;
    if (!not_reset_warned()) events.warning("lines_not_supported", {{"port", port_.name()}});
    not_reset_warned() = true;
  }
}

void ResetStrategy::_setDTR(bool state) { port_.set_dtr(state); }

void ResetStrategy::_setRTS(bool state) {
  port_.set_rts(state);
  port_.set_dtr(port_.dtr());
}

void ResetStrategy::_setDTRandRTS(bool dtr, bool rts) { port_.set_dtr_and_rts(dtr, rts); }

void ClassicReset::reset() {
  _setDTR(false);  // boot strap released
  _setRTS(true);   // chip held in reset
  wait(0.1);
  _setDTR(true);   // boot strap asserted
  _setRTS(false);  // chip leaves reset and samples the strap
  wait(reset_delay_);
  _setDTR(false);  // strap released again
}

void UnixTightReset::reset() {
  _setDTRandRTS(false, false);
  _setDTRandRTS(true, true);
  _setDTRandRTS(false, true);  // chip held in reset
  wait(0.1);
  _setDTRandRTS(true, false);  // out of reset with the boot strap asserted
  wait(reset_delay_);
  _setDTRandRTS(false, false);
  _setDTR(false);
}

void USBJTAGSerialReset::reset() {
  _setRTS(false);
  _setDTR(false);  // idle
  wait(0.1);
  _setDTR(true);  // boot strap asserted
  _setRTS(false);
  wait(0.1);
  _setRTS(true);  // through reset: the line pair goes 1,1 -> 0,1
  _setDTR(false);
  _setRTS(true);
  wait(0.1);
  _setDTR(false);
  _setRTS(false);  // chip out of reset
}

void HardReset::reset() {
  if (uses_usb_otg_) {
    // A USB-OTG console needs the reset held longer and time to re-enumerate.
    _setRTS(true);
    wait(0.2);
    _setRTS(false);
    wait(0.2);
  } else {
    _setRTS(true);
    wait(0.1);
    _setRTS(false);
  }
}

std::vector<ResetStep> parse_custom_reset_sequence(std::string_view sequence) {
  std::vector<ResetStep> steps;
  size_t start = 0;
  size_t index = 1;
  while (true) {
    size_t bar = sequence.find('|', start);
    std::string_view raw = sequence.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    std::string_view cmd = trim(raw);
    if (cmd.empty()) bad_sequence("command " + std::to_string(index) + " is empty");
    char code = cmd.front();
    std::string_view arg = cmd.substr(1);
    std::string quoted = "\"" + std::string(cmd) + "\"";
    ResetStep step;
    switch (code) {
      case 'D':
        step.kind = ResetStep::Kind::SetDTR;
        if (!parse_line_state(arg, step.dtr)) bad_sequence(quoted + ": D takes 1 or 0");
        break;
      case 'R':
        step.kind = ResetStep::Kind::SetRTS;
        if (!parse_line_state(arg, step.rts)) bad_sequence(quoted + ": R takes 1 or 0");
        break;
      case 'U': {
        step.kind = ResetStep::Kind::SetBoth;
        size_t comma = arg.find(',');
        if (comma == std::string_view::npos || !parse_line_state(arg.substr(0, comma), step.dtr) ||
            !parse_line_state(arg.substr(comma + 1), step.rts))
          bad_sequence(quoted + ": U takes two values 1 or 0 separated by \",\" (DTR,RTS)");
        break;
      }
      case 'W':
        step.kind = ResetStep::Kind::Wait;
        if (!parse_seconds(arg, step.seconds))
          bad_sequence(quoted + ": W takes a non-negative decimal number of seconds");
        break;
      default:
        bad_sequence(quoted + ": unknown command '" + std::string(1, code) + "' (known commands are D, R, U and W)");
    }
    steps.push_back(step);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
    ++index;
  }
  return steps;
}

CustomReset::CustomReset(Transport& port, std::string_view sequence, Clock& clock)
    : ResetStrategy(port, DEFAULT_RESET_DELAY, clock), steps_(parse_custom_reset_sequence(sequence)) {}

void CustomReset::reset() {
  for (const ResetStep& s : steps_) {
    switch (s.kind) {
      case ResetStep::Kind::SetDTR:
        port_.set_dtr(s.dtr);
        break;
      case ResetStep::Kind::SetRTS:
        // As written by the user: DTR is not written again.
        port_.set_rts(s.rts);
        break;
      case ResetStep::Kind::SetBoth:
        _setDTRandRTS(s.dtr, s.rts);
        break;
      case ResetStep::Kind::Wait:
        wait(s.seconds);
        break;
    }
  }
}

}  // namespace quarvel
