/*
 * Checks configuration in three steps: INI text becomes a document of sections, one section
 * becomes LinkSettings, and a search decides which file supplies that section. Bad INI syntax and
 * bad values throw, while the file search skips unusable files and at most prints a line. The
 * search depends on the working directory, HOME and QUARVEL_CFGFILE, which belong to the whole
 * process. Its tests therefore swap in temporary ones and put the old ones back, and must not run
 * at the same time as others in one process.
 */
#include "quarvel/config/config.hpp"
#include "printing_events.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "quarvel/config/link_settings.hpp"
#include "quarvel/util/console.hpp"

using namespace quarvel;
namespace fs = std::filesystem;

// Keys are lower-cased, and both = and : separate key from value. An indented line continues the
// value above it: the indent is dropped and the lines are joined by a newline.
TEST(Ini, Dialect) {
  IniDocument doc = parse_ini(
      "# comment\n; another\n[other]\nx = 1\n[quarvel]\nTIMEOUT = 5\nsync_timeout: 0.5\n"
      "custom_reset_sequence = D0|R1|W0.1\n   |R0\n\nEmpty =\n");
  // Fatal, because at() below would throw if the section were absent.
  ASSERT_EQ(doc.count("quarvel"), 1u);
  const IniSection& s = doc.at("quarvel");
  EXPECT_EQ(s.at("timeout"), "5");
  EXPECT_EQ(s.at("sync_timeout"), "0.5");
  EXPECT_EQ(s.at("custom_reset_sequence"), "D0|R1|W0.1\n|R0");
  EXPECT_EQ(s.at("empty"), "");
  EXPECT_EQ(doc.at("other").at("x"), "1");
  EXPECT_TRUE(parse_ini("").empty());
  // Section names keep their case.
  EXPECT_EQ(parse_ini("[QUARVEL]\n").count("quarvel"), 0u);
  // A comment may follow a section header, with or without a space before it.
  EXPECT_EQ(parse_ini("[quarvel] ; used by the flasher\ntimeout = 5\n").at("quarvel").at("timeout"), "5");
  EXPECT_EQ(parse_ini("[quarvel]# x\n").count("quarvel"), 1u);
}

TEST(Ini, Rejects) {
  // k and K clash because keys are lower-cased before the duplicate test. The last two are not
  // valid UTF-8: the byte 0xFF cannot occur in it, and C0 AF is an overlong form of a slash.
  for (const char* bad : {"key = 1\n", "[quarvel\n", "[quarvel]\njust words\n", "[a]\n[a]\n", "[a]\nk=1\nK=2\n",
                          "[a] x\n", "[a]\n= 1\n", "[a]\nk=\xff\n", "[a]\nk=\xc0\xaf\n"}) {
    EXPECT_THROW(parse_ini(bad), IniError) << bad;
  }
  try {
    parse_ini("[a]\nk = 1\nnope\n");
  } catch (const IniError& e) {
    EXPECT_STREQ(e.what(), "line 3: expected 'key = value', got 'nope'");
  }
  // Valid sequences of two, three and four bytes have to pass, so the check is not simply for
  // ASCII.
  EXPECT_NO_THROW(parse_ini("[a]\nk = h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\n"));
}

TEST(LinkSettingsTest, DefaultsAndConversion) {
  LinkSettings d = link_settings_from({});
  EXPECT_EQ(d.DEFAULT_TIMEOUT, 3);
  EXPECT_EQ(d.CHIP_ERASE_TIMEOUT, 120);
  // Twice the chip erase timeout: 2 × 120 = 240 here and 2 × 300 = 600 below. An explicit
  // max_timeout wins even when it is smaller, as with 50.
  EXPECT_EQ(d.MAX_TIMEOUT, 240);
  EXPECT_EQ(d.SYNC_TIMEOUT, 0.1);
  EXPECT_EQ(d.MD5_TIMEOUT_PER_MB, 8);
  EXPECT_EQ(d.ERASE_REGION_TIMEOUT_PER_MB, 30);
  EXPECT_EQ(d.ERASE_WRITE_TIMEOUT_PER_MB, 40);
  EXPECT_EQ(d.MEM_END_ROM_TIMEOUT, 0.2);
  EXPECT_EQ(d.DEFAULT_SERIAL_WRITE_TIMEOUT, 10);
  EXPECT_EQ(d.DEFAULT_CONNECT_ATTEMPTS, 7);
  EXPECT_EQ(d.WRITE_BLOCK_ATTEMPTS, 3);
  EXPECT_FALSE(d.reset_delay);
  EXPECT_FALSE(d.custom_reset_sequence);

  // Blanks around a number are dropped and exponents are accepted, so "1e1" gives 10.
  LinkSettings s = link_settings_from(
      {{"chip_erase_timeout", "300"}, {"connect_attempts", " -1 "}, {"reset_delay", "0.25"}, {"timeout", "1e1"}});
  EXPECT_EQ(s.MAX_TIMEOUT, 600);  // follows chip_erase_timeout unless set itself
  EXPECT_EQ(s.DEFAULT_CONNECT_ATTEMPTS, -1);
  EXPECT_EQ(s.reset_delay, 0.25);
  EXPECT_EQ(s.DEFAULT_TIMEOUT, 10);
  EXPECT_EQ(link_settings_from({{"chip_erase_timeout", "300"}, {"max_timeout", "50"}}).MAX_TIMEOUT, 50);

  // "nan" and the hexadecimal forms are refused although the C library's strtod would take them.
  // Counts must be whole decimal numbers, so 7.5 and 0x3 fail too.
  for (auto [key, value] : {std::pair{"timeout", "fast"},
                            {"connect_attempts", "7.5"},
                            {"timeout", ""},
                            {"write_block_attempts", "0x3"},
                            {"sync_timeout", "nan"},
                            {"timeout", "0x10"},
                            {"max_timeout", "0x1p3"}}) {
    try {
      link_settings_from({{key, value}});
      ADD_FAILURE() << key << "=" << value;
    } catch (const ConfigValueError& e) {
      // The offending text has to appear in quotes so that the user can find it in the file; an
      // empty value shows as ''.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + value + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(LinkSettingsTest, TimeoutPerMb) {
  LinkSettings s;
  EXPECT_EQ(s.timeout_per_mb(8, 1'000'000), 8);
  // A megabyte counts as 1,000,000 bytes here, so 30 × 2 = 60. In the next check 8 × 0.001 = 0.008
  // is raised to the default of 3.
  EXPECT_EQ(s.timeout_per_mb(30, 2'000'000), 60);
  EXPECT_EQ(s.timeout_per_mb(8, 1000), 3);  // never below DEFAULT_TIMEOUT
}

// Runs each test in fresh home and working directories, without QUARVEL_CFGFILE.
class ConfigSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quarvel_cfg_XXXXXX";
    root_ = mkdtemp(tmpl);
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_ / ".config" / "quarvel");
    fs::create_directories(work_);
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    // The old values have to be saved before the setenv and unsetenv calls below replace them.
    save("HOME", old_home_);
    save("QUARVEL_CFGFILE", old_cfg_);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("QUARVEL_CFGFILE");
  }
  void TearDown() override {
    // Leaves the temporary tree before it is deleted, so the process is not left in a directory
    // that no longer exists.
    fs::current_path(old_cwd_);
    restore("HOME", old_home_);
    restore("QUARVEL_CFGFILE", old_cfg_);
    fs::remove_all(root_);
  }
  static void save(const char* name, std::optional<std::string>& slot) {
    // A variable that is not set leaves the slot empty, which lets restore tell "unset" from "set
    // to an empty string".
    if (const char* v = getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }
  // The stream is a temporary, closed at the end of the statement, so the file is complete when
  // this returns. Binary mode keeps the bytes exactly as given.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // The verbose pass's output and the file it chose.
  std::pair<std::string, std::optional<fs::path>> report() {
    ScopedConsoleCapture cap;
    auto cfg = load_config_file(true, quarvel::printed_events());
    return {cap.out(), cfg.path};
  }

  fs::path root_, home_, work_, old_cwd_;
  std::optional<std::string> old_home_, old_cfg_;
};

TEST_F(ConfigSearch, NoFileMeansDefaultsAndSilence) {
  auto [out, path] = report();
  EXPECT_EQ(out, "");
  EXPECT_FALSE(path);
  EXPECT_TRUE(load_config_file(false).section.empty());
}

// A file without a [quarvel] section does not end the search. The per-user directory comes before
// the home directory itself, so the timeout is 5 and not 9.
TEST_F(ConfigSearch, SectionlessFileSkippedForPerUserDirectory) {
  write(work_ / "setup.cfg", "[metadata]\nname = x\n");
  write(home_ / ".config" / "quarvel" / "quarvel.cfg", "[quarvel]\ntimeout = 5\n");
  write(home_ / "quarvel.cfg", "[quarvel]\ntimeout = 9\n");
  auto [out, path] = report();
  EXPECT_EQ(out, "Loaded custom configuration from " + (home_ / ".config/quarvel/quarvel.cfg").string() + "\n");
  EXPECT_EQ(load_config_file(false).section.at("timeout"), "5");
}

// Within a directory quarvel.cfg is tried before setup.cfg, and a file that cannot be decoded
// counts as skipped and not as fatal.
TEST_F(ConfigSearch, InvalidUtf8ReportedThenNextNameTried) {
  write(work_ / "quarvel.cfg", "[quarvel]\ntimeout = \xff\n");
  write(work_ / "setup.cfg", "[quarvel]\ntimeout = 4\n");
  auto [out, path] = report();
  EXPECT_EQ(out.rfind("Ignoring invalid config file " + (work_ / "quarvel.cfg").string() + ": ", 0), 0u) << out;
  EXPECT_NE(out.find("Loaded custom configuration from " + (work_ / "setup.cfg").string() + "\n"), std::string::npos);
  // The silent pass prints nothing at all.
  ScopedConsoleCapture cap;
  EXPECT_EQ(load_config_file(false).section.at("timeout"), "4");
  EXPECT_EQ(cap.out(), "");
}

TEST_F(ConfigSearch, UnknownKeysSortedAndPluralised) {
  write(work_ / "tox.ini", "[quarvel]\ntimeout = 5\nfoo = 1\nBar = 2\n");
  // Bar is lower-cased before sorting, the known key timeout is left out, and the warning comes
  // before the line that names the file.
  EXPECT_EQ(report().first, "Ignoring unknown config file options: bar, foo\nLoaded custom configuration from " +
                                (work_ / "tox.ini").string() + "\n");
  write(work_ / "tox.ini", "[quarvel]\nfoo = 1\n");
  // The expected text is exactly 40 characters long, so the comparison covers the singular
  // "option" and the key.
  EXPECT_EQ(report().first.substr(0, 40), "Ignoring unknown config file option: foo");
}

TEST_F(ConfigSearch, UpperCaseSectionIsNotOurs) {
  write(home_ / "quarvel.cfg", "[QUARVEL]\ntimeout = 5\n");
  EXPECT_EQ(report().first, "");
}

TEST_F(ConfigSearch, EnvironmentVariable) {
  write(root_ / "elsewhere.cfg", "[quarvel]\ntimeout = 6\nfoo = 1\n");
  write(work_ / "quarvel.cfg", "[quarvel]\ntimeout = 5\n");
  // The variable beats the quarvel.cfg in the working directory, which would otherwise be found
  // first.
  setenv("QUARVEL_CFGFILE", (root_ / "elsewhere.cfg").c_str(), 1);
  // Its unknown keys are never reported.
  EXPECT_EQ(report().first,
            "Loaded custom configuration from " + (root_ / "elsewhere.cfg").string() + " (set with QUARVEL_CFGFILE)\n");
  // A missing or invalid file falls back to the search, silently.
  setenv("QUARVEL_CFGFILE", (root_ / "missing.cfg").c_str(), 1);
  EXPECT_EQ(report().first, "Loaded custom configuration from " + (work_ / "quarvel.cfg").string() + "\n");
  // A lone 0xFF byte makes the file invalid, yet no "Ignoring" line is expected, unlike for a file
  // met during the search.
  write(root_ / "bad.cfg", "\xff");
  setenv("QUARVEL_CFGFILE", (root_ / "bad.cfg").c_str(), 1);
  EXPECT_EQ(report().first, "Loaded custom configuration from " + (work_ / "quarvel.cfg").string() + "\n");
}
