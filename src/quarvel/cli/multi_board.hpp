// One device command on several boards at once (--ports): the ports the list names, a
// thread and a session of its own per board, their output through one BoardReport, and
// the work every board would repeat (reading, converting, compressing input) done once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/cli/device_setup.hpp"
#include "quarvel/cli/options.hpp"
#include "quarvel/link/ports.hpp"

namespace quarvel {

class JsonStream;

// The files a shell-style pattern matches, sorted.
using PortGlob = std::function<std::vector<std::string>(const std::string& pattern)>;
std::vector<std::string> glob_files(const std::string& pattern);

// The ports of a --ports list, in the order given and each once: names and URLs as they
// are, patterns matched against the file system, selectors against `lister`, `all` for
// every serial port present. A list that is empty, or an item that matches nothing, is
// a CommandLineError.
std::vector<std::string> expand_port_list(std::string_view list, const PortLister& lister,
                                          const PortGlob& glob = glob_files);

// What {port} stands for: the last path component of a device (ttyUSB0), the host and
// port of a URL (127.0.0.1_4000).
std::string port_tag(std::string_view port);

// The options of each board: the port set, output names with {port} replaced. A plain
// output name with several ports, or two ports with the same tag in a name, is a
// CommandLineError.
std::vector<Options> board_options(const Options& options, const std::vector<std::string>& ports);

// Runs `op` on every port of options' `ports` at once; the exit status: 0 when every
// board succeeded, else the highest status a board ended with. `prepare` runs once for
// all boards, before the first connects. With `json`, every board's objects go into it,
// tagged with the board's port, and a summary closes it.
int run_on_ports(const Options& options, DeviceOperation op, DevicePrepare prepare = nullptr,
                 JsonStream* json = nullptr);

}  // namespace quarvel
