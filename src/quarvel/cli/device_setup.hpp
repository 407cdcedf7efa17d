// The front end's part of the device path: choosing the port (a name, a selector, or
// every port in turn), connecting, the chip's identity report; then the session's job
// (session/device_job.hpp) runs the steps the command line asks for around one device
// operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvel/cli/options.hpp"
#include "quarvel/link/ports.hpp"
#include "quarvel/session/device_job.hpp"
#include "quarvel/session/session.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

class VYNLoader;
struct LinkContext;

// What the device path itself is told: how to reach the chip, and the job the session
// does on it (session/device_job.hpp: the steps, and the few facts of the command it
// needs before and after running it). Filled by the front end (cli/fill_options.hpp:
// device_options) from the record; the defaults are the command line's.
struct DeviceOptions : DeviceJob {
  std::optional<std::string> port;  // a name, URL or selector; none: every port is tried
  std::string chip = "auto";
  std::string before = "default_reset";
  bool trace = false;
  std::optional<int> connect_attempts;  // none: the configured default
};

// A device command's run: fills the command's options from the record and the state,
// then calls the command on the prepared loader.
using DeviceOperation = void (*)(VYNLoader&, const Options&, const DeviceState&);
// Starts work that needs no chip (compressing the files to write) before connecting; what
// it returns is held until the operation ends.
using DevicePrepare = std::shared_ptr<void> (*)(const Options&);

// The device path: connect (or take `connected`, whose port is then left open at the
// end), identify, then the session's job: start the stub, change the baud rate, attach
// and size the flash, run `op` with what was found on the way, then the after-action.
// Everything the path reports goes to `events`.
void run_device_path(const DeviceOptions& options, const std::function<void(VYNLoader&, const DeviceState&)>& op,
                     VYNLoader* connected, EventSink& events = null_events());

// The device path for a parsed record: `prepare`, when given, runs first, then
// run_device_path with the record's device options and `op`. The record's input files are
// closed when the operation ends. Everything the path and the command report goes to
// `events`.
void run_device_operation(Options& args, DeviceOperation op, VYNLoader* connected, DevicePrepare prepare = nullptr,
                          EventSink& events = null_events());

// The port `--port` names: a port name or URL as it is, a selector (link/port_select.hpp)
// resolved against `lister` at this moment, so a board that came back under another name
// is found again. A selector that does not parse, matches nothing or matches several is a
// command-line error listing the candidates.
// The choice is reported to `events`.
std::optional<std::string> chosen_port(const std::optional<std::string>& given, const PortLister& lister,
                                       EventSink& events = null_events());

// Connects through `connect` to `name`, which `selector` chose. When that fails and the
// device has gone, the board may be enumerating again under another name: the ports are
// listed again for a few seconds (`pause` between listings; half a second when empty) and
// the one port the selector then picks is tried once.
// Otherwise the failure propagates unchanged.
std::unique_ptr<VYNLoader> connect_by_selector(
    const std::string& selector, const std::string& name, const PortLister& lister,
    const std::function<std::unique_ptr<VYNLoader>(const std::vector<std::string>&, const std::optional<std::string>&)>&
        connect,
    const std::function<void()>& pause = {}, EventSink& events = null_events());

// Device names of all serial ports present, sorted ascending. FatalError when this
// platform cannot list its ports.
std::vector<std::string> get_port_list();

// Tries the candidates from the last to the first and returns the first connected
// loader, or none. With `port` given the first failure propagates; otherwise each failure
// is reported on one line and the next candidate is tried.
std::unique_ptr<VYNLoader> get_default_connected_device(const std::vector<std::string>& serial_list,
                                                        const std::optional<std::string>& port,
                                                        std::optional<int> connect_attempts, uint32_t initial_baud,
                                                        std::string_view chip, bool trace, std::string_view before,
                                                        const LinkContext& link, EventSink& events = null_events());

}  // namespace quarvel
