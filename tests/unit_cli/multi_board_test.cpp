// The pieces of a run over several ports that need no chip: which ports a list names,
// each board's options, the per-board output and the work boards share.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "quarvel/cli/board_report.hpp"
#include "quarvel/cli/multi_board.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/shared_work.hpp"

namespace quarvel {
namespace {

PortInfo usb_port(std::string device, uint16_t vid, uint16_t pid, std::string serial) {
  PortInfo p;
  p.device = std::move(device);
  p.usb_vid = vid;
  p.usb_pid = pid;
  p.serial_number = std::move(serial);
  return p;
}

// The order is deliberately unsorted, so the tests can tell a form that sorts its ports from one
// that keeps the lister's order.
const PortLister kLister = [] {
  return std::vector<PortInfo>{usb_port("/dev/ttyUSB1", 0x10c4, 0xea60, "B"),
                               usb_port("/dev/ttyUSB0", 0x10c4, 0xea60, "A"),
                               usb_port("/dev/ttyACM0", 0x303a, 0x1001, "C")};
};

// Stands in for the file system: one pattern matches, any other gives an empty list.
const PortGlob kGlob = [](const std::string& pattern) -> std::vector<std::string> {
  if (pattern == "/dev/ttyUSB*") return {"/dev/ttyUSB0", "/dev/ttyUSB1"};
  return {};
};

// "all" sorts the ports, while a usb: item keeps the lister's order, ttyUSB1 before ttyUSB0. In
// the last case serial:C gives ttyACM0 and the pattern gives the two ttyUSB ports; the remaining
// items name only ports already taken, so the first mention fixes the place.
TEST(PortList, ItemsExpandInOrderEachPortOnce) {
  struct Case {
    const char* list;
    std::vector<std::string> ports;
  };
  const Case cases[] = {
      {"/dev/ttyS3", {"/dev/ttyS3"}},
      {" /dev/ttyS3 , rfc2217://127.0.0.1:4000", {"/dev/ttyS3", "rfc2217://127.0.0.1:4000"}},
      {"all", {"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1"}},
      {"/dev/ttyUSB*", {"/dev/ttyUSB0", "/dev/ttyUSB1"}},
      {"usb:10c4:ea60", {"/dev/ttyUSB1", "/dev/ttyUSB0"}},
      {"serial:C,/dev/ttyUSB*,/dev/ttyUSB0,all", {"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_port_list(c.list, kLister, kGlob), c.ports) << c.list;
}

TEST(PortList, ListsThatNameNoPortAreCommandLineErrors) {
  const PortLister none = [] { return std::vector<PortInfo>{}; };
  struct Case {
    const char* list;
    // A pointer, so that one row can use a machine without ports while the others share the usual
    // lister.
    const PortLister* lister;
    const char* message;
  };
  const Case cases[] = {
      {"", &kLister, "empty item"},
      {"/dev/ttyS0,,/dev/ttyS1", &kLister, "empty item"},
      {"/dev/ttyXYZ*", &kLister, "/dev/ttyXYZ* matches no port"},
      {"serial:nothing", &kLister, "argument --ports: "},
      {"all", &none, "no serial port found"},
  };
  for (const Case& c : cases) {
    try {
      expand_port_list(c.list, *c.lister, kGlob);
      // Records the failure and goes on, so the remaining lists are still tried.
      ADD_FAILURE() << c.list;
    } catch (const CommandLineError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.list << ": " << e.what();
    }
  }
}

// The tag goes into file names, so it must hold no separator: a trailing slash is skipped, and in
// a URL the colons become underscores.
TEST(PortList, TagIsTheLastComponentOrHostAndPort) {
  EXPECT_EQ(port_tag("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(port_tag("/dev/serial/by-id/usb-X-if00/"), "usb-X-if00");
  EXPECT_EQ(port_tag("COM3"), "COM3");
  EXPECT_EQ(port_tag("rfc2217://127.0.0.1:4000"), "127.0.0.1_4000");
  // Brackets, path and query are dropped. "::1" turns into "__1" and ":4000" into "_4000".
  EXPECT_EQ(port_tag("socket://[::1]:4000/x?y"), "__1_4000");
}

// Builds the options by hand, without the parser. The monostate marks port as present but without
// a value, which board_options then fills in for each board.
Options read_flash_options(const std::string& filename) {
  Options o;
  o.operation = "read_flash";
  o.set("ports", std::string("unused"));
  o.set("port", std::monostate{});
  o.set("filename", filename);
  return o;
}

// Every {port} in the name is replaced by the board's tag, not by its full path, which would add
// directories. "ports" is removed because a board's own run has a single port.
TEST(BoardOptions, EachBoardGetsItsPortAndItsOwnOutputName) {
  const auto boards = board_options(read_flash_options("out/{port}-{port}.bin"), {"/dev/ttyUSB0", "rfc2217://h:1"});
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].get<std::string>("port"), "/dev/ttyUSB0");
  EXPECT_EQ(boards[0].get<std::string>("filename"), "out/ttyUSB0-ttyUSB0.bin");
  EXPECT_EQ(boards[1].get<std::string>("filename"), "out/h_1-h_1.bin");
  EXPECT_FALSE(boards[1].has("ports"));
  // One port: a plain name is fine.
  EXPECT_EQ(board_options(read_flash_options("f.bin"), {"/dev/ttyUSB0"})[0].get<std::string>("filename"), "f.bin");
}

TEST(BoardOptions, OneOutputNameForSeveralBoardsIsRefused) {
  EXPECT_THROW(board_options(read_flash_options("f.bin"), {"/dev/a", "/dev/b"}), CommandLineError);
  try {
    // The placeholder alone is not enough: both paths end in ttyUSB0, so both boards would write
    // ttyUSB0.bin. The message has to name the two ports that clash.
    board_options(read_flash_options("{port}.bin"), {"/dev/a/ttyUSB0", "/dev/b/ttyUSB0"});
    ADD_FAILURE();
  } catch (const CommandLineError& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/a/ttyUSB0 and /dev/b/ttyUSB0"), std::string::npos) << e.what();
  }
  // Commands without an output file take any options.
  Options erase;
  erase.operation = "erase_flash";
  EXPECT_EQ(board_options(erase, {"/dev/a", "/dev/b"}).size(), 2u);
}

// Output inside a ScopedThreadConsole goes to that thread's sink, and the main thread still prints
// to the process console. Each thread appends only to its own string in a vector sized beforehand,
// so the test needs no lock.
TEST(ThreadConsole, EachThreadPrintsThroughItsOwnSinks) {
  ScopedConsoleCapture process;
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      ScopedThreadConsole mine([&seen, i](std::string_view s) { seen[i].append(s); }, {});
      for (int k = 0; k < 100; ++k) print("board " + std::to_string(i));
      // With these sinks the overwriting form ends in a plain newline, as the expected text shows.
      print_overwrite("progress");
    });
  }
  // The strings may be read only after the threads have ended.
  for (auto& t : threads) t.join();
  print("main");
  for (size_t i = 0; i < seen.size(); ++i) {
    std::string want;
    for (int k = 0; k < 100; ++k) want += "board " + std::to_string(i) + "\n";
    EXPECT_EQ(seen[i], want + "progress\n");
  }
  EXPECT_EQ(process.out(), "main\n");
}

TEST(BoardReportPlain, LinesComeWholeAndPrefixedWhateverPiecesTheyArriveIn) {
  ScopedConsoleCapture cap;
  const std::vector<std::string> ports{"/dev/a", "/dev/b", "/dev/c"};
  {
    // Three threads feed one report at the same time. The final false selects plain output, where
    // boards may take turns between lines but never within one.
    BoardReport report(ports, Console::process(), false);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ports.size(); ++i) {
      threads.emplace_back([&report, i] {
        // The last round also leaves "MAC: 01" without a newline, so each board ends on an
        // unfinished line that finished() must still print.
        for (int k = 0; k < 200; ++k) {
          // A line in three pieces, the newline with the next line's start.
          report.out_text(i, "Writing at 0x");
          report.out_text(i, std::to_string(k) + "... (");
          report.out_text(i, std::to_string(k % 100) + " %)\n" + (k == 199 ? "Chip is VYN71-M5 (x)\nMAC: 01" : ""));
        }
        // Board 1 fails without having printed an error, so its summary row falls back on the exit
        // status.
        report.finished(i, i == 1 ? 2 : 0, 1.25);
      });
    }
    for (auto& t : threads) t.join();
    report.finish();
  }
  const std::string out = cap.out();
  const std::regex board_line(R"(^/dev/[abc]: (Writing at 0x\d+\.\.\. \(\d+ %\)|Chip is VYN71-M5 \(x\)|MAC: 01)$)");
  size_t board_lines = 0;
  size_t at = 0;
  std::vector<std::string> lines;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  for (const auto& l : lines) {
    // The first blank line ends the board output and begins the summary, whose rows do not fit the
    // pattern.
    if (l.empty()) break;
    EXPECT_TRUE(std::regex_match(l, board_line)) << l;
    ++board_lines;
  }
  // Each board has 200 writing lines, the chip line and the half MAC line: 202, or 606 for three
  // boards.
  EXPECT_EQ(board_lines, 3u * 202);
  // The summary comes last; the half line a board left is taken when it ends.
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail[0], "PORT    CHIP      MAC  RESULT  SECONDS  ERROR");
  EXPECT_EQ(tail[1], "/dev/a  VYN71-M5  01   ok          1.2");
  EXPECT_EQ(tail[2], "/dev/b  VYN71-M5  01   failed      1.2  exit status 2");
  EXPECT_EQ(tail[4], "3 boards: 2 succeeded, 1 failed.");
}

TEST(BoardReportPlain, TheFailedBoardKeepsItsErrorText) {
  ScopedConsoleCapture cap;
  BoardReport report({"/dev/a", "/dev/b"}, Console::process(), false);
  // One call carries several lines. Each is examined separately: the chip name ends before the
  // parenthesis, and the error is kept without its "A fatal error occurred" lead.
  report.out_text(0, "Chip is VYN71-T6 (QFN56)\nMAC: 02:56\n\nA fatal error occurred: Failed to write block 3\n");
  report.err_text(1, "quarvel v1 stopped while running command x:\nstd::runtime_error: boom\n");
  report.finished(0, 2, 0.5);
  report.finished(1, 1, 0.5);
  EXPECT_EQ(report.state(0).chip, "VYN71-T6");
  EXPECT_EQ(report.state(0).mac, "02:56");
  EXPECT_EQ(report.state(0).error, "Failed to write block 3");
  // On standard error the first line only says where the run stopped; the line after it is the one
  // kept.
  EXPECT_EQ(report.state(1).error, "std::runtime_error: boom");
  EXPECT_NE(cap.err().find("/dev/b: std::runtime_error: boom\n"), std::string::npos);
  EXPECT_EQ(cap.out().find("/dev/a: \n"), std::string::npos);  // blank lines are not shown
}

// Here the capture acts as a terminal and the report keeps one line per board. Each redraw moves
// the cursor up by the number of boards (ESC[2A), then clears and rewrites each line (ESC[2K), so
// the last such move marks the final picture.
TEST(BoardReportTerminal, OneLivePerBoardRewrittenInPlace) {
  ScopedConsoleCapture cap(true);
  BoardReport report({"/dev/a", "/dev/bb"}, Console::process(), true, 60);
  report.out_text(1, "Chip is VYN71-M5 (x)\n");
  report.out_text(1, "Writing at 0x00010000... (42 %)\n");
  // There is no sleep or refresh after this, so the end of a board has to draw at once, together
  // with the other board's latest progress.
  report.finished(0, 2, 0.1);
  const std::string out = cap.out();
  // Nothing of a board's log reaches the terminal but its live line.
  EXPECT_EQ(out.find("Chip is"), std::string::npos);
  ASSERT_NE(out.rfind("\x1b[2A"), std::string::npos);
  const std::string last = out.substr(out.rfind("\x1b[2A"));
  // Ports are padded to the longest one, and "-" stands for a chip that is not known yet.
  EXPECT_EQ(last,
            "\x1b[2A\r\x1b[2K/dev/a   -           failed: exit status 2\n"
            "\r\x1b[2K/dev/bb  VYN71-M5    Writing at 0x00010000...          42 %\n");
  // The percent sits at the right edge of the 60 columns, less the last one.
  EXPECT_EQ(std::string("/dev/bb  VYN71-M5    Writing at 0x00010000...          42 %").size(), 59u);
}

TEST(BoardReportTerminal, AChangeWithinTheRedrawPauseIsDrawnByRefresh) {
  ScopedConsoleCapture cap(true);
  BoardReport report({"/dev/a"}, Console::process(), true, 60);
  report.out_text(0, "Erasing flash...\n");         // drawn: the first change after the start
  report.out_text(0, "Flash will be erased...\n");  // within the pause: not yet
  // Remembers how much has been drawn, so the search after the refresh looks only at new output.
  const size_t before = cap.out().size();
  EXPECT_EQ(cap.out().find("Flash will be erased"), std::string::npos);
  // Longer than the redraw pause, so the refresh is free to draw the change that was held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  report.refresh();
  EXPECT_NE(cap.out().find("Flash will be erased", before), std::string::npos);
  const size_t after = cap.out().size();
  report.refresh();  // nothing changed: nothing drawn
  EXPECT_EQ(cap.out().size(), after);
}

// Within a scope, callers with the same key wait for one maker and share its object. The counter
// is atomic because the maker runs on whichever thread comes first.
TEST(SharedWork, ConcurrentCallersGetOneResultMadeOnce) {
  std::atomic<int> made{0};
  std::vector<std::shared_ptr<const std::string>> got(8);
  {
    SharedWorkScope scope;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        got[i] = shared_result<std::string>("k", [&] {
          ++made;
          // Keeps the first maker busy long enough for the other threads to ask while the result
          // is still being made.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return std::string("data");
        });
      });
    }
    for (auto& t : threads) t.join();
    // A failure stores nothing: the next caller makes it again.
    EXPECT_THROW(shared_result<int>("bad", []() -> int { throw FatalError("no"); }), FatalError);
    EXPECT_EQ(*shared_result<int>("bad", [] { return 7; }), 7);
  }
  EXPECT_EQ(made.load(), 1);
  // Equal addresses show that one object is shared, not copied. The pointers own it, so it
  // outlives the scope that made it.
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  // Outside a scope every call makes its own.
  EXPECT_NE(shared_result<int>("k", [] { return 1; }).get(), shared_result<int>("k", [] { return 1; }).get());
}

}  // namespace
}  // namespace quarvel
