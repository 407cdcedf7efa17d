// The front door of quarvel: build the grammar, parse, report, dispatch.
#pragma once

#include <string>
#include <vector>

namespace quarvel {

class VYNLoader;

// Runs one command. `argv` replaces the process's arguments (program name excluded;
// an empty list means the process's own). `loader`, when given, is an already
// connected chip used instead of connecting; its port stays open. Failures propagate:
// FatalError and kin, CommandLineError (a bad command line), ExitRequest (help: 0,
// no command: 1; with --ports the highest status of a failed board, each board's
// failure already reported) and whatever else went wrong. With --json the stream is open
// until report_current_exception (or a successful end) closes it with its last object.
void main(std::vector<std::string> argv = {}, VYNLoader* loader = nullptr);

// Process entry: reads the configuration, runs main() on the process arguments and
// maps every outcome to its report and exit status.
int _main(int argc, char** argv);

// Maps an exception that escaped main() to its report and exit status. Call only
// from inside a catch block (it rethrows the current exception to inspect it).
int report_current_exception();

// What report_current_exception reports, without closing the run's JSON stream: for
// the boards of a run over several ports, whose error objects are their own.
struct FailureReport {
  int status = 0;
  std::string kind;     // as the JSON error object's `kind`
  std::string message;  // as the JSON error object's `message`
};
FailureReport report_current_failure();

}  // namespace quarvel
