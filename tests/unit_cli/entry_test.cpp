/*
 * Runs the library entry and the exception reporter as a program's main would, and compares exit
 * status, standard output and standard error. A helper captures the console around a callable and
 * turns whatever it throws into a status. The fixture moves the process into an empty scratch
 * directory first, so that configuration files and variables of the machine do not change the
 * output.
 */
#include "quarvel/cli/entry.hpp"

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/errors.hpp"

using namespace quarvel;

namespace {
struct Outcome {
  int status;
  std::string out, err;
};

// The status stays 0 unless f throws. The reporter has to be called inside the handler, where
// there is a current exception, and while cap is alive, so that its text lands in the outcome.
template <class F>
Outcome outcome_of(F&& f) {
  ScopedConsoleCapture cap;
  int status = 0;
  try {
    f();
  } catch (...) {
    status = report_current_exception();
  }
  return {status, cap.out(), cap.err()};
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QUARVEL_CFGFILE", std::nullopt);
    env.set("HOME", dir.root().string());
    // Saved before the move, since TearDown has nothing else to go back to.
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.root());
  }
  // Runs before the members are destroyed, so the process has left the scratch directory by the
  // time dir removes it.
  void TearDown() override { std::filesystem::current_path(old_cwd); }
  ScopedEnv env;
  ScratchDir dir;
  std::filesystem::path old_cwd;
};
}  // namespace

TEST_F(EntryTest, VersionThroughTheLibraryEntry) {
  Outcome o = outcome_of([] { quarvel::main({"version"}); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "quarvel v4.7.0\n4.7.0\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(EntryTest, NoCommandPrintsBannerAndHelpWithStatusOne) {
  dir.file("quarvel.cfg", "[quarvel]\ntimeout = 4\n");
  Outcome o = outcome_of([] { quarvel::main({"--trace"}); });
  EXPECT_EQ(o.status, 1);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // help text after the usage word stays free to change.
  EXPECT_EQ(o.out.rfind("quarvel v4.7.0\nLoaded custom configuration from " + (dir.root() / "quarvel.cfg").string() +
                            "\nusage: quarvel",
                        0),
            0u)
      << o.out;
}

TEST_F(EntryTest, CommandLineErrorGoesToStandardError) {
  // "0x" is a prefix without digits. Parsing fails before the banner is printed, hence the empty
  // standard output.
  Outcome o = outcome_of([] { quarvel::main({"--baud", "0x", "version"}); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("usage: quarvel", 0), 0u);
  EXPECT_NE(o.err.find("\nquarvel: error: argument --baud/-b: invalid integer value: '0x'\n"), std::string::npos);
}

TEST_F(EntryTest, EncryptTogetherWithEncryptFilesIsFatal) {
  std::string a = dir.file("a.bin", "x"), b = dir.file("b.bin", "y");
  Outcome o = outcome_of([&] {
    quarvel::main({"write_flash", "--encrypt", "--encrypt-files", "0", a, "--", "0x1000", b});
  });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out,
            "quarvel v4.7.0\n\nA fatal error occurred: Options --encrypt and --encrypt-files must not be "
            "specified at the same time.\n");
}

// A row with an empty err_contains wants its exact text on standard output and nothing on standard
// error. The other rows want the reverse, with only a part of the error text given.
TEST(ExitStatusTable, EachOutcome) {
  struct Case {
    std::function<void()> raise;
    int status;
    std::string out;
    std::string err_contains;
  };
  std::vector<Case> cases = {
      {[] { throw FatalError("boom"); }, 2, "\nA fatal error occurred: boom\n", ""},
      {[] { throw NotImplementedInROMError("VYN5170", "erase_flash"); }, 2,
       "\nA fatal error occurred: VYN5170 ROM does not support function erase_flash.\n", ""},
      {[] { throw ExitRequest(1); }, 1, "", ""},
      {[] { throw ExitRequest(0); }, 0, "", ""},
      {[] { throw UnsupportedCommandError(true, 0xa); }, 1, "",
       "UnsupportedCommandError: This command (0xa) is not supported in Secure Download Mode"},
      {[] { throw ReplyFormatError(); }, 1, "", "ReplyFormatError"},
      {[] { throw std::runtime_error("disk full"); }, 1, "", "std::runtime_error: disk full"},
      {[] { throw 42; }, 1, "", "unknown error"},
  };
  for (const auto& c : cases) {
    Outcome o = outcome_of(c.raise);
    EXPECT_EQ(o.status, c.status) << c.out << c.err_contains;
    if (c.err_contains.empty()) {
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.out, "");
      EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    }
  }
  // Serial errors differ from the other status 1 errors: their text goes to standard output,
  // followed by advice, so only the beginning and one phrase are compared.
  Outcome serial = outcome_of([] { throw SerialException("could not open port /dev/ttyUSB9"); });
  EXPECT_EQ(serial.status, 1);
  EXPECT_EQ(serial.out.rfind("\nA serial exception error occurred: could not open port /dev/ttyUSB9\n", 0), 0u);
  EXPECT_NE(serial.out.find("serial-port library"), std::string::npos);
  Outcome slip = outcome_of([] { throw SlipStreamEnded(); });
  EXPECT_EQ(slip.status, 2);
  EXPECT_NE(slip.out.find("\nA fatal error occurred: The chip stopped responding.\n"), std::string::npos);
}
