/*
 * Checks how reset option text becomes ResetStep lists and what each reset strategy does to the
 * DTR and RTS lines. Strategies run against a LinePort whose log takes line changes and, through
 * RecordSleeps, the pauses between them, so one vector shows order and timing together. The later
 * tests watch states between two changes through on_lines, or make changes fail through
 * refuse_lines_errno. The not-reset warning is remembered across strategies, so the tests that
 * depend on it clear that memory first.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "printing_events.hpp"
#include "quarvel/link/reset.hpp"
#include "quarvel/util/console.hpp"
#include "unit_connect/fake_rom.hpp"

namespace quarvel {
namespace {

using testing::LinePort;
using testing::RecordSleeps;
using Kind = ResetStep::Kind;
using Log = std::vector<std::string>;

ResetStep dtr(bool s) { return {Kind::SetDTR, s, false, 0}; }
ResetStep rts(bool s) { return {Kind::SetRTS, false, s, 0}; }
ResetStep both(bool d, bool r) { return {Kind::SetBoth, d, r, 0}; }
ResetStep wait(double s) { return {Kind::Wait, false, false, s}; }

TEST(CustomResetParser, AcceptsTheFourCodes) {
  struct Case {
    const char* text;
    std::vector<ResetStep> steps;
  };
  // Spaces around a command are dropped, and a wait may omit the digits on one side of the point:
  // W.5 is 0.5 s and W3. is 3 s.
  const Case cases[] = {
      {"D0|R1|W0.1|D1|R0|W0.05|D0", {dtr(false), rts(true), wait(0.1), dtr(true), rts(false), wait(0.05), dtr(false)}},
      {"U1,1|W0.1|U0,0", {both(true, true), wait(0.1), both(false, false)}},
      {"R1|W0.2|R0", {rts(true), wait(0.2), rts(false)}},
      {" R1 | W2 |R0", {rts(true), wait(2), rts(false)}},
      {"W0", {wait(0)}},
      {"W.5|W3.", {wait(0.5), wait(3)}},
      {"U0,1", {both(false, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_custom_reset_sequence(c.text), c.steps);
  }
}

TEST(CustomResetParser, RejectsAnythingElseWithTheOptionNamed) {
  const char* bad[] = {
      "",        // empty sequence
      "R1||R0",  // empty command
      "R1|",     // trailing separator
      "|D0",     // leading separator
      "X1",      // unknown code
      "d1",      // codes are upper case
      "D2",      // line states are 0 or 1
      "D",       // missing argument
      "R10",     // too long
      "R 1",     // argument must follow the code at once
      "U1",      // U needs two states
      "U1,2",    // ... each 0 or 1
      "U1,1,1",  // ... and only two
      "W-1",     // no negative waits
      "W1e3",    // plain decimal only
      "Winf",    // no words
      "Wnan",
      "W",  // missing number
      "W1.2.3",
      "W0x10",
      "D1;R0",  // ';' is not a separator
      "__import__('os').system('reboot')",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      parse_custom_reset_sequence(text);
      // A non-fatal failure, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const FatalError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Invalid \"custom_reset_sequence\" option format: ")) << e.what();
    }
  }
}

TEST(CustomResetParser, DescribesTheFault) {
  auto message = [](const char* text) {
    try {
      parse_custom_reset_sequence(text);
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
    // If nothing is thrown, find on this empty string returns npos and the checks below fail.
    return std::string();
  };
  // Commands are counted from 1, so the empty piece between the separators is number 2.
  EXPECT_NE(message("R1||R0").find("command 2 is empty"), std::string::npos);
  EXPECT_NE(message("R1|Q5").find("unknown command 'Q'"), std::string::npos);
  EXPECT_NE(message("W-1").find("\"W-1\""), std::string::npos);
}

struct StrategyCase {
  const char* name;
  // A factory, since strategies take the port and clock by reference and both are made afresh for
  // each case.
  std::function<std::unique_ptr<ResetStrategy>(Transport&, Clock&)> make;
  Log expected;
};

TEST(ResetStrategies, LineSequencesAndPauses) {
  // The two ClassicReset cases differ in the last pause alone: the delay argument turns 0.05 into
  // 0.55 while the first pause stays 0.1.
  const StrategyCase cases[] = {
      {"ClassicReset",
       [](Transport& p, Clock& c) { return std::make_unique<ClassicReset>(p, 0.05, c); },
       {"DTR=0", "RTS=1", "DTR=0", "W0.1", "DTR=1", "RTS=0", "DTR=1", "W0.05", "DTR=0"}},
      {"ClassicReset extra delay",
       [](Transport& p, Clock& c) { return std::make_unique<ClassicReset>(p, 0.55, c); },
       {"DTR=0", "RTS=1", "DTR=0", "W0.1", "DTR=1", "RTS=0", "DTR=1", "W0.55", "DTR=0"}},
      {"UnixTightReset",
       [](Transport& p, Clock& c) { return std::make_unique<UnixTightReset>(p, 0.05, c); },
       {"BOTH=0,0", "BOTH=1,1", "BOTH=0,1", "W0.1", "BOTH=1,0", "W0.05", "BOTH=0,0", "DTR=0"}},
      {"USBJTAGSerialReset",
       [](Transport& p, Clock& c) { return std::make_unique<USBJTAGSerialReset>(p, 7.0, c); },  // delay unused
       {"RTS=0", "DTR=0", "DTR=0", "W0.1", "DTR=1", "RTS=0", "DTR=1", "W0.1", "RTS=1", "DTR=1", "DTR=0", "RTS=1",
        "DTR=0", "W0.1", "DTR=0", "RTS=0", "DTR=0"}},
      {"HardReset",
       [](Transport& p, Clock& c) { return std::make_unique<HardReset>(p, false, c); },
       {"RTS=1", "DTR=0", "W0.1", "RTS=0", "DTR=0"}},
      {"HardReset over USB-OTG",
       [](Transport& p, Clock& c) { return std::make_unique<HardReset>(p, true, c); },
       {"RTS=1", "DTR=0", "W0.2", "RTS=0", "DTR=0", "W0.2"}},
      {"CustomReset",
       [](Transport& p, Clock& c) { return std::make_unique<CustomReset>(p, "D1|R1|W0.3|U0,0|R0", c); },
       // R steps do not write DTR again
       {"DTR=1", "RTS=1", "W0.3", "BOTH=0,0", "RTS=0"}},
  };
  for (const StrategyCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinePort port("/dev/ttyUSB9");
    RecordSleeps sleeps(port);
    auto strategy = c.make(port, sleeps);
    (*strategy)();
    EXPECT_EQ(port.log, c.expected);
  }
}

// A port kind that changes one line at a time (an RFC 2217 port, for one).
class OneLineAtATime : public LinePort {
 public:
  using LinePort::LinePort;
  // Names Transport's version to skip LinePort's, which logs both lines as a single BOTH change.
  void set_dtr_and_rts(bool d, bool r) override { Transport::set_dtr_and_rts(d, r); }
};

// No fixed order of changes would pass. Written as DTR,RTS: going from 0,0 to 1,1 must raise DTR
// first, because RTS first gives 0,1; going from 1,1 to 0,0 must drop RTS first, because DTR first
// gives 0,1.
TEST(ResetStrategies, BothLinesStepNeverPassesThroughReset) {
  // "RTS without DTR" holds the chip in reset; a U step may end there, never pass by it.
  for (int from = 0; from < 4; ++from) {
    for (int to = 0; to < 4; ++to) {
      // Bit 0 is DTR and bit 1 is RTS, so 2 means DTR=0, RTS=1, the reset state.
      const bool d0 = from & 1, r0 = from & 2, d1 = to & 1, r1 = to & 2;
      SCOPED_TRACE("from DTR=" + std::to_string(d0) + ",RTS=" + std::to_string(r0) + " to DTR=" + std::to_string(d1) +
                   ",RTS=" + std::to_string(r1));
      OneLineAtATime port("rfc2217://127.0.0.1:1");
      // Set before on_lines is attached, so these changes are not counted.
      port.set_dtr(d0);
      port.set_rts(r0);
      int passed_reset = 0;
      const bool ends_in_reset = !d1 && r1, starts_in_reset = !d0 && r0;
      port.on_lines = [&](LinePort& p) {
        bool in_reset = !p.dtr() && p.rts();
        bool at_target = p.dtr() == d1 && p.rts() == r1;
        // Ending in reset is allowed, and so is starting there, where the chip is held before the
        // step begins.
        if (in_reset && !at_target && !starts_in_reset) ++passed_reset;
      };
      FakeClock clock;
      CustomReset(port, "U" + std::to_string(d1) + "," + std::to_string(r1), clock)();
      EXPECT_EQ(passed_reset, 0) << (ends_in_reset ? "ends in reset" : "");
      EXPECT_EQ(port.dtr(), d1);
      EXPECT_EQ(port.rts(), r1);
    }
  }
}

TEST(ResetStrategies, RefusedLinesWarnOncePerRunAndStopTheSequence) {
  // The memory of the warning outlives a test; without this call an earlier test could suppress
  // the warning expected here.
  reset_not_reset_warning_for_tests();
  LinePort port("/dev/pts/4");
  port.refuse_lines_errno = ENOTTY;
  RecordSleeps sleeps(port);
  ScopedConsoleCapture out;
  ClassicReset classic(port, DEFAULT_RESET_DELAY, sleeps);
  UnixTightReset tight(port, DEFAULT_RESET_DELAY, sleeps);
  classic(printed_events());
  tight(printed_events());
  classic(printed_events());
  EXPECT_TRUE(port.log.empty());  // skipped at the first refused change, no pauses either
  const std::string warning =
      "WARNING: Chip was NOT reset. Setting RTS/DTR lines is not supported for port '/dev/pts/4'. Set --before and "
      "--after arguments to 'no_reset' and switch to bootloader manually to avoid this warning.\n";
  // One copy after three runs of two strategies, so the memory is not kept per object.
  EXPECT_EQ(out.out(), warning);

  // EINVAL counts as a refusal too: no exception leaves hard(), and the warning is not repeated.
  port.refuse_lines_errno = EINVAL;
  HardReset hard(port, false, sleeps);
  hard(printed_events());
  EXPECT_EQ(out.out(), warning);
}

// EIO does not mean unsupported lines, so the exception reaches the caller and no warning is
// printed.
TEST(ResetStrategies, OtherLineErrorsPassThrough) {
  reset_not_reset_warning_for_tests();
  LinePort port("/dev/ttyUSB0");
  port.refuse_lines_errno = EIO;
  FakeClock clock;
  ScopedConsoleCapture out;
  ClassicReset classic(port, DEFAULT_RESET_DELAY, clock);
  EXPECT_THROW(classic(), SerialException);
  EXPECT_EQ(out.out(), "");
}

}  // namespace
}  // namespace quarvel
