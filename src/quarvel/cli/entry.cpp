#include "quarvel/cli/entry.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "quarvel/cli/arg_files.hpp"
#include "quarvel/cli/command_table.hpp"
#include "quarvel/cli/help.hpp"
#include "quarvel/cli/human_printer.hpp"
#include "quarvel/cli/json_stream.hpp"
#include "quarvel/cli/multi_board.hpp"
#include "quarvel/cli/parser.hpp"
#include "quarvel/cli/run_settings.hpp"
#include "quarvel/config/config.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/temp_files.hpp"

namespace quarvel {
namespace {

std::vector<std::string>& process_args() {
  static std::vector<std::string> args;
  return args;
}

// The command being run, for the context line of unexpected-error reports.
std::string& current_command() {
  static std::string name;
  return name;
}

// The JSON stream of the run in progress (--json), closed by the report of its outcome.
std::optional<JsonStream>& json_stream() {
  static std::optional<JsonStream> stream;
  return stream;
}

// The thread that opened the stream; the boards of a run over several ports report
// their own outcomes on threads of their own, which leave the stream to it.
std::thread::id& json_thread() {
  static std::thread::id id;
  return id;
}

bool owns_json_stream() { return json_stream() && json_thread() == std::this_thread::get_id(); }

void start_json_stream() {
  if (json_stream()) return;
  json_thread() = std::this_thread::get_id();
  Console::get().text_to_error(true);
  json_stream().emplace([](std::string_view line) { Console::get().data(line); });
}

void end_json_stream() {
  json_stream().reset();
  Console::get().text_to_error(false);
}

bool asks_for_json(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--json") return true;
  }
  return false;
}

std::string type_name(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : t.name();
}

std::string context() {
  std::string where =
      current_command().empty() ? "while reading the command line" : "while running command " + current_command();
  return "quarvel v" QUARVEL_VERSION " stopped " + where;
}

// What SIGINT prints, kept up to date with the command being run.
void update_interrupt_report() { set_interrupt_report("\n" + context() + ":\nKeyboard interrupt (SIGINT)\n"); }

}  // namespace

void main(std::vector<std::string> argv, VYNLoader* loader) {
  current_command().clear();
  update_interrupt_report();
  const ProgramDef program = build_command_table();
  std::vector<std::string> args = argv.empty() ? process_args() : std::move(argv);
  // Known before anything is printed, so that even a bad command line ends the stream
  // with its error object.
  if (asks_for_json(args)) start_json_stream();
  args = expand_file_arguments(args);
  if (asks_for_json(args)) start_json_stream();
  Options options = parse_args(program, args);

  HumanPrinter human;
  std::optional<EventTee> both;
  if (json_stream()) both.emplace(human, *json_stream());
  EventSink& events = both ? static_cast<EventSink&>(*both) : human;

  const std::optional<std::string> port = options.opt<std::string>("port");
  events.stage("started", {{"version", QUARVEL_VERSION},
                           {"command", options.operation},
                           {"port", port ? EventFields(*port) : EventFields(nullptr)}});
  load_config_file(true, events);

  if (options.operation.empty()) {
    Console::get().write(format_help(program));
    throw ExitRequest(1);
  }
  current_command() = options.operation;
  update_interrupt_report();
  // Only write_flash has the two.
  if (options.flag("encrypt") && options.is_set("encrypt_files"))
    throw FatalError("Options --encrypt and --encrypt-files must not be specified at the same time.");

  const CommandDef* command = program.find_command(options.operation);
  if (!command) throw std::logic_error("no operation for command " + options.operation);
  const CommandRun& run = command->run;
  if (run.device && !loader && options.is_set("ports")) {
    // With --json the boards' objects and the closing summary go into the run's stream.
    JsonStream* json = owns_json_stream() ? &*json_stream() : nullptr;
    if (const int status = run_on_ports(options, run.device, run.prepare, json)) throw ExitRequest(status);
  } else if (run.device) {
    run_device_operation(options, run.device, loader, run.prepare, events);
  } else {
    run.file(options, events);
  }
  if (json_stream()) {
    json_stream()->finish_result(0);
    end_json_stream();
  }
}

namespace {

// The one place an outcome becomes an exit status: 2 for failures the user is meant to
// read as a message (any kind) and for a chip that stopped answering, 1 for a failing
// serial port and for everything unexpected.
int exit_status_of(ErrorKind kind, bool expected) {
  if (!expected) return 1;
  return kind == ErrorKind::serial ? 1 : 2;
}

using Outcome = FailureReport;

Outcome report(Console& con) {
  try {
    throw;
  } catch (const ExitRequest& e) {
    return {e.status(), "stopped", e.status() == 0 ? "" : "the run stopped"};
  } catch (const CommandLineError& e) {
    std::string usage = e.usage();
    if (!usage.empty() && usage.back() == '\n') usage.pop_back();
    if (!usage.empty()) con.error_line(usage);
    con.error_line((e.prog().empty() ? std::string("quarvel") : e.prog()) + ": error: " + e.what());
    return {exit_status_of(e.kind(), true), std::string(error_kind_name(e.kind())), e.what()};
  } catch (const FatalError& e) {
    print("");
    print(std::string("A fatal error occurred: ") + e.what());
    return {exit_status_of(e.kind(), true), std::string(error_kind_name(e.kind())), e.what()};
  } catch (const SerialException& e) {
    print("");
    print(std::string("A serial exception error occurred: ") + e.what());
    print(
        "Note: This error originates from the serial-port library, and is likely not a problem with quarvel "
        "itself but with the hardware connection or drivers.");
    print("For troubleshooting steps visit: docs/TROUBLESHOOTING.md in the quarvel sources");
    return {exit_status_of(e.kind(), true), std::string(error_kind_name(e.kind())), e.what()};
  } catch (const SlipStreamEnded& e) {
    print("");
    print(context() + ": the serial packet reader was read again after it had already failed.");
    print("A fatal error occurred: The chip stopped responding.");
    return {exit_status_of(e.kind(), true), std::string(error_kind_name(e.kind())), "The chip stopped responding."};
  } catch (const std::system_error& e) {
    // A file or the system refused: reported like any unexpected error, named for what it is.
    con.error_line(context() + ":");
    con.error_line(type_name(typeid(e)) + ": " + e.what());
    return {exit_status_of(ErrorKind::failure, false), "io", type_name(typeid(e)) + ": " + e.what()};
  } catch (const std::exception& e) {
    con.error_line(context() + ":");
    con.error_line(type_name(typeid(e)) + ": " + e.what());
    return {exit_status_of(ErrorKind::failure, false), "internal", type_name(typeid(e)) + ": " + e.what()};
  } catch (...) {
    con.error_line(context() + ":");
    con.error_line("unknown error");
    return {exit_status_of(ErrorKind::failure, false), "internal", "unknown error"};
  }
}

}  // namespace

FailureReport report_current_failure() { return report(Console::get()); }

int report_current_exception() {
  const Outcome outcome = report(Console::get());
  if (owns_json_stream()) {
    if (outcome.status == 0)
      json_stream()->finish_result(0);
    else
      json_stream()->finish_error(outcome.kind, outcome.status, outcome.message);
    end_json_stream();
  }
  return outcome.status;
}

int _main(int argc, char** argv) {
  int status = 0;
  // Temporary files go with the run, also when a signal ends it.
  install_signal_cleanup();
  update_interrupt_report();
  try {
    process_args().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The link settings come from the configuration file before anything else, so a
    // bad value stops the run before the command line is even looked at.
    run_link_settings();
    main();
  } catch (...) {
    status = report_current_exception();
  }
  Console& con = Console::get();
  con.flush();
  // Output that never arrived is a failure even when the command itself succeeded.
  if (const int err = con.output_error()) {
    con.error_line("quarvel v" QUARVEL_VERSION ": writing to standard output failed: " +
                   std::string(std::strerror(err)));
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace quarvel
