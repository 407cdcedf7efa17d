// Reset strategies: the DTR/RTS line sequences that put the chip into its serial
// download mode (or restart it into its application), and the safe reader for a
// user-configured sequence.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/link/transport.hpp"
#include "quarvel/util/clock.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

inline constexpr double DEFAULT_RESET_DELAY = 0.05;

// The pauses of a sequence run on the clock it is given, so tests can record them
// instead of waiting.
class ResetStrategy {
 public:
  explicit ResetStrategy(Transport& port, double reset_delay = DEFAULT_RESET_DELAY, Clock& clock = system_clock())
      : port_(port), reset_delay_(reset_delay), clock_(clock) {}
  virtual ~ResetStrategy() = default;

  // Runs the sequence. A port whose driver refuses modem-line changes (ENOTTY, EINVAL)
  // ends the sequence early with a warning reported once per run; other errors pass.
  void operator()(EventSink& events = null_events());

  // "ClassicReset", "UnixTightReset", ...: for traces and tests.
  virtual std::string_view name() const = 0;
  double reset_delay() const { return reset_delay_; }

 protected:
  virtual void reset() = 0;

  void _setDTR(bool state);
  // Some USB serial drivers only pass an RTS change on together with a DTR write, so
  // DTR is written again with its present state.
  void _setRTS(bool state);
  // Both lines in one operation where the platform can.
  void _setDTRandRTS(bool dtr, bool rts);
  void wait(double seconds) { clock_.sleep_for(Clock::seconds(seconds)); }

  Transport& port_;
  double reset_delay_;
  Clock& clock_;
};

class ClassicReset : public ResetStrategy {
 public:
  using ResetStrategy::ResetStrategy;
  std::string_view name() const override { return "ClassicReset"; }

 protected:
  void reset() override;
};

// Changes both lines together, so the chip never sees the state in which both are
// asserted at once through a transistor pair (that would be a plain reset).
class UnixTightReset : public ResetStrategy {
 public:
  using ResetStrategy::ResetStrategy;
  std::string_view name() const override { return "UnixTightReset"; }

 protected:
  void reset() override;
};

// For the chip's own USB-JTAG-serial interface, which maps the lines differently.
class USBJTAGSerialReset : public ResetStrategy {
 public:
  using ResetStrategy::ResetStrategy;
  std::string_view name() const override { return "USBJTAGSerialReset"; }

 protected:
  void reset() override;
};

// Restarts the chip into its application through RTS.
class HardReset : public ResetStrategy {
 public:
  explicit HardReset(Transport& port, bool uses_usb_otg = false, Clock& clock = system_clock())
      : ResetStrategy(port, DEFAULT_RESET_DELAY, clock), uses_usb_otg_(uses_usb_otg) {}
  std::string_view name() const override { return "HardReset"; }

 protected:
  void reset() override;

 private:
  bool uses_usb_otg_;
};

// One step of a configured sequence.
struct ResetStep {
  enum class Kind { SetDTR, SetRTS, SetBoth, Wait };
  Kind kind = Kind::Wait;
  bool dtr = false;      // SetDTR, SetBoth
  bool rts = false;      // SetRTS, SetBoth
  double seconds = 0.0;  // Wait
  bool operator==(const ResetStep&) const = default;
};

// Reads a sequence such as "D0|R1|W0.1|D1|R0|W0.05|D0" into typed steps. The text is
// never interpreted beyond the four step codes and their arguments; anything else is
// FatalError "Invalid "custom_reset_sequence" option format: <what is wrong>".
std::vector<ResetStep> parse_custom_reset_sequence(std::string_view sequence);

class CustomReset : public ResetStrategy {
 public:
  // Parses at once, so a bad sequence fails before anything is sent.
  CustomReset(Transport& port, std::string_view sequence, Clock& clock = system_clock());
  std::string_view name() const override { return "CustomReset"; }
  const std::vector<ResetStep>& steps() const { return steps_; }

 protected:
  void reset() override;

 private:
  std::vector<ResetStep> steps_;
};

// Lets tests start from a run in which the "Chip was NOT reset" warning was not shown.
void reset_not_reset_warning_for_tests();

}  // namespace quarvel
