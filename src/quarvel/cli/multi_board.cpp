/*
 * Runs one device operation on several ports at once, with a thread per port, and returns the
 * highest exit status. The port list is expanded to distinct names, then each name gets its own
 * copy of the options, so a bad list or an ambiguous output name ends the run before any thread
 * starts. Every thread routes its console output to its own row of a shared BoardReport and, in
 * JSON mode, also feeds its own JsonStream. Results go into vectors indexed by port and are read
 * for the exit status and the JSON summary only after all threads are joined.
 */
#include "quarvel/cli/multi_board.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "quarvel/cli/board_report.hpp"
#include "quarvel/cli/command_table.hpp"
#include "quarvel/cli/entry.hpp"
#include "quarvel/cli/help.hpp"
#include "quarvel/cli/human_printer.hpp"
#include "quarvel/cli/json_stream.hpp"
#include "quarvel/link/port_select.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/platform.hpp"
#include "quarvel/util/shared_work.hpp"

namespace quarvel {

namespace {

// The commands whose output file is named per board.
constexpr std::string_view OUTPUT_COMMANDS[] = {"read_flash", "dump_mem"};
constexpr std::string_view PLACEHOLDER = "{port}";

// Does not return, so callers need no fallback after it.
[[noreturn]] void usage_error(const std::string& message) {
  throw CommandLineError(message, format_usage(build_command_table()), "quarvel");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An opening bracket alone is enough to make an item a pattern.
bool is_pattern(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from`
  // cannot make the loop endless.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// Keeps the order in which ports are first named and drops repeats, whichever form of item
// produced them.
std::vector<std::string> expand_port_list(std::string_view list, const PortLister& lister, const PortGlob& glob) {
  std::vector<std::string> ports;
  // A port listed twice would otherwise get two threads working on the same device.
  auto add = [&ports](const std::string& p) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  };
  size_t start = 0;
  // Equality is let through on purpose: for "a," the second pass starts at 2, the list's size, and
  // finds the empty item after the comma. An empty list is rejected the same way.
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string item(trim(list.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) usage_error("argument --ports: the list has an empty item");
    if (item == "all") {
      std::vector<std::string> found;
      for (const PortInfo& p : lister()) found.push_back(p.device);
      if (found.empty()) usage_error("argument --ports: all: no serial port found");
      // Sorted so that the board order does not depend on the order the lister reports.
      std::sort(found.begin(), found.end());
      for (const auto& p : found) add(p);
    } else if (is_port_selector(item)) {
      try {
        for (const auto& p : resolve_ports(item, lister)) add(p);
      } catch (const PortSelectionError& e) {
        usage_error("argument --ports: " + std::string(e.what()));
      }
    } else if (is_pattern(item) && item.find("://") == std::string::npos) {
      // Items with "://" are kept out of this branch, since a URL may hold '?' or '[' without
      // being a pattern.
      const std::vector<std::string> found = glob(item);
      if (found.empty()) usage_error("argument --ports: " + item + " matches no port");
      for (const auto& p : found) add(p);
    } else {
      add(item);
    }
  }
  return ports;
}

std::string port_tag(std::string_view port) {
  if (const size_t scheme = port.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = port.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?"));
    std::string tag;
    for (char c : rest) {
      if (c == '[' || c == ']') continue;
      tag += c == ':' ? '_' : c;
    }
    return tag;
  }
  while (port.size() > 1 && port.back() == '/') port.remove_suffix(1);
  const size_t slash = port.find_last_of('/');
  return std::string(slash == std::string_view::npos ? port : port.substr(slash + 1));
}

std::vector<Options> board_options(const Options& options, const std::vector<std::string>& ports) {
  const bool named_output =
      std::find(std::begin(OUTPUT_COMMANDS), std::end(OUTPUT_COMMANDS), options.operation) != std::end(OUTPUT_COMMANDS);
  // Stays empty for other commands, whose file name is then left untouched even if it contains the
  // placeholder.
  std::optional<std::string> output = named_output ? options.opt<std::string>("filename") : std::nullopt;
  if (output && ports.size() > 1) {
    if (output->find(PLACEHOLDER) == std::string::npos)
      usage_error(
          "argument filename: with several ports the name needs {port} (for example flash_{port}.bin), "
          "or every board would write " +
          *output);
    // Different ports can share a tag, as "/dev/a/x" and "/dev/b/x" both give "x"; their boards
    // would then write to one file.
    std::map<std::string, std::string> seen;
    for (const std::string& p : ports) {
      auto [it, fresh] = seen.emplace(port_tag(p), p);
      if (!fresh)
        usage_error("argument filename: ports " + it->second + " and " + p + " both give {port} " + it->first);
    }
  }
  std::vector<Options> out;
  for (const std::string& p : ports) {
    // Each copy looks like a run on a single port: "ports" is gone and "port" is set.
    Options o = options;
    o.erase("ports");
    o.set("port", p);
    // A single port may omit the placeholder, but it is still filled in when present.
    if (output) o.set("filename", replace_all(*output, PLACEHOLDER, port_tag(p)));
    out.push_back(std::move(o));
  }
  return out;
}

int run_on_ports(const Options& options, DeviceOperation op, DevicePrepare prepare, JsonStream* json) {
  const std::vector<std::string> ports = expand_port_list(options.get<std::string>("ports"), list_serial_ports);
  std::vector<Options> boards = board_options(options, ports);

  Console& console = Console::process();
  // Live lines are rewritten by moving the cursor up over them, which cannot reach lines
  // that scrolled off the screen: more boards than fit get prefixed lines instead.
  const TerminalSize size = console.is_terminal() ? terminal_size() : TerminalSize{};
  // On a 24-row terminal up to 22 boards are drawn live.
  const bool live = console.is_terminal() && ports.size() + 2 <= size.rows;
  BoardReport report(ports, console, live, size.columns);
  // Sized before the threads start and never resized: each thread writes only its own element, so
  // these vectors need no lock.
  std::vector<int> statuses(ports.size(), 0);
  // Each board's events are drawn through the console its thread routes to the report.
  HumanPrinter printer;
  // Boards finish lines on threads of their own: one lock keeps each line whole on
  // standard output, which is the process's whatever console a board thread routes to.
  std::mutex json_lock;
  const JsonStream::Writer json_line = [&json_lock](std::string_view line) {
    std::lock_guard<std::mutex> hold(json_lock);
    Console::process().data(line);
  };
  std::vector<std::optional<JsonStream>> board_json(ports.size());
  std::vector<FailureReport> outcomes(ports.size());
  if (json)
    for (size_t i = 0; i < ports.size(); ++i)
      board_json[i].emplace(JsonStream::for_board(json_line, options.operation, ports[i]));
  {
    // Declared ahead of the threads and left only after they are joined, so the shared work
    // outlives every board that uses it.
    SharedWorkScope shared;
    // Work that needs no chip starts once, before any board connects; its result is
    // taken once, by the shared work every board uses.
    const std::shared_ptr<void> prepared = prepare ? prepare(options) : nullptr;
    std::vector<std::thread> threads;
    threads.reserve(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        {
          // Routing lasts until this inner block ends, so failure reporting in the catch below
          // also lands in this board's row.
          ScopedThreadConsole routed([&report, i](std::string_view s) { report.out_text(i, s); },
                                     [&report, i](std::string_view s) { report.err_text(i, s); });
          std::optional<EventTee> both;
          if (board_json[i]) both.emplace(printer, *board_json[i]);
          EventSink& events = both ? static_cast<EventSink&>(*both) : printer;
          try {
            run_device_operation(boards[i], op, nullptr, nullptr, events);
            if (board_json[i]) board_json[i]->finish_result(0);
          } catch (...) {
            // Everything is caught here, since an exception leaving a thread's function would
            // terminate the process and all other boards with it.
            outcomes[i] = report_current_failure();
            // A caught exception can still map to status 0; the board's stream then closes with a
            // result instead of an error.
            status = outcomes[i].status;
            if (board_json[i]) {
              if (status == 0)
                board_json[i]->finish_result(0);
              else
                board_json[i]->finish_error(outcomes[i].kind, status, outcomes[i].message);
            }
          }
        }
        statuses[i] = status;
        report.finished(i, status, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      });
    }
    // Live lines changed just after a redraw are drawn on the next tick. Prefixed lines
    // are written as they come: without live lines nothing ticks.
    std::mutex tick_lock;
    std::condition_variable all_done;
    bool done = false;
    std::optional<std::thread> ticker;
    if (live)
      ticker.emplace([&] {
        // The wait releases the lock while sleeping and redraws every 100 ms until `done` is set.
        std::unique_lock<std::mutex> hold(tick_lock);
        while (!all_done.wait_for(hold, std::chrono::milliseconds(100), [&] { return done; })) report.refresh();
      });
    for (std::thread& t : threads) t.join();
    if (ticker) {
      {
        std::lock_guard<std::mutex> hold(tick_lock);
        // Set under the lock, so the change cannot slip in between the ticker's check and its
        // sleep and lose the notification.
        done = true;
      }
      all_done.notify_one();
      ticker->join();
    }
  }
  // Comes after the ticker has stopped, so no refresh can follow the final output.
  report.finish();
  // Statuses 0, 2 and 0 give 2: one failed board fails the run.
  const int status = *std::max_element(statuses.begin(), statuses.end());
  if (json) {
    EventFields list = EventFields::array();
    for (size_t i = 0; i < ports.size(); ++i) {
      const BoardState b = report.state(i);
      const bool ok = statuses[i] == 0;
      // A failed board's message comes from its caught failure, or from the report's error text
      // when that is empty.
      list.push_back({{"port", ports[i]},
                      {"chip", b.chip.empty() ? EventFields(nullptr) : EventFields(b.chip)},
                      {"mac", b.mac.empty() ? EventFields(nullptr) : EventFields(b.mac)},
                      {"result", ok ? "ok" : "error"},
                      {"exit_status", statuses[i]},
                      {"seconds", b.seconds},
                      {"message", ok ? EventFields(nullptr)
                                     : EventFields(outcomes[i].message.empty() ? b.error : outcomes[i].message)}});
    }
    std::lock_guard<std::mutex> hold(json_lock);
    // Every board's closing line is already written, so the summary ends the output.
    json->finish_summary(list, status);
  }
  return status;
}

}  // namespace quarvel
