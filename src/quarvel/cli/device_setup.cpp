/*
 * Turns a parsed command line into one device operation on a connected chip. A record enters
 * through run_device_operation, which starts any preparation, wraps the operation so that its
 * input files are released, and hands over to run_device_path. That function settles the port
 * before connecting, gives the loader to a Session, reports the chip's identity and then runs the
 * job. Port listing, trial of candidates and the retry after a board changes its name are separate
 * steps that it calls. Progress and results go to the event sink, while failures travel as
 * exceptions.
 */
#include "quarvel/cli/device_setup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quarvel/cli/command_table.hpp"
#include "quarvel/cli/fill_options.hpp"
#include "quarvel/cli/help.hpp"
#include "quarvel/cli/run_settings.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/link/port_select.hpp"
#include "quarvel/link/ports.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/session/device_job.hpp"
#include "quarvel/session/session.hpp"
#include "quarvel/util/printf_format.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {

namespace {

// How long a board chosen by selector may take to come back under a new name: a USB
// device enumerates again within a few seconds.
constexpr int REFIND_LISTINGS = 10;
// With ten listings this spreads the search over roughly five seconds.
constexpr auto REFIND_PAUSE = std::chrono::milliseconds(500);

// Drops the record's hold on each input file but keeps the list entries. A record without the
// option, or with another kind of value in it, is left untouched.
void close_pair_files(Options& args) {
  if (!args.has("addr_filename")) return;
  if (auto* pairs = std::get_if<std::vector<AddrFilename>>(&args.raw("addr_filename"))) {
    for (AddrFilename& p : *pairs) p.file.reset();
  }
}

}  // namespace

std::optional<std::string> chosen_port(const std::optional<std::string>& given, const PortLister& lister,
                                       EventSink& events) {
  // No port and a plain name or URL both pass through unchanged and without an event; an empty
  // result later means that every port is tried.
  if (!given || !is_port_selector(*given)) return given;
  try {
    std::string name = resolve_port(*given, lister);
    events.stage("port_selected", {{"selector", *given}, {"port", name}, {"again", false}});
    return name;
  } catch (const PortSelectionError& e) {
    // A selector that fails is reported as a usage error on the option, before any connection is
    // attempted.
    throw CommandLineError("argument --port/-p: " + std::string(e.what()), format_usage(build_command_table()),
                           "quarvel");
  }
}

std::unique_ptr<VYNLoader> connect_by_selector(
    const std::string& selector, const std::string& name, const PortLister& lister,
    const std::function<std::unique_ptr<VYNLoader>(const std::vector<std::string>&, const std::optional<std::string>&)>&
        connect,
    const std::function<void()>& pause, EventSink& events) {
  // Decides whether a second attempt makes sense. An empty result tells the handlers below to
  // rethrow the original exception.
  auto found_again = [&]() -> std::optional<std::string> {
    std::error_code ec;
    // The error_code overload does not throw; if the check itself fails, the name counts as gone
    // and the search goes ahead.
    if (std::filesystem::exists(name, ec)) return std::nullopt;  // still there: the failure is the board's
    const std::function<void()> wait = pause ? pause : [] { std::this_thread::sleep_for(REFIND_PAUSE); };
    // The dereference relies on the selector being well formed; run_device_path gets here only
    // after is_port_selector accepted it.
    return find_port_again(*parse_port_selector(selector), lister, REFIND_LISTINGS, wait);
  };
  std::optional<std::string> again;
  try {
    return connect({name}, name);
  } catch (const FatalError&) {
    again = found_again();
    if (!again) throw;
  } catch (const SerialException&) {
    again = found_again();
    if (!again) throw;
  }
  events.stage("port_selected", {{"selector", selector}, {"port", *again}, {"again", true}});
  // The listing the other boards share predates the new name: the reset choice lists anew.
  forget_shared_serial_ports();
  // This runs outside the try block, so a second failure goes straight to the caller and there is
  // no third attempt.
  return connect({*again}, *again);
}

std::vector<std::string> get_port_list() {
  if (!serial_port_enumeration_available()) {
    throw FatalError(
        "Listing all serial ports is currently not available. Please try to specify the port when running quarvel "
        "with the --port option, or update the serial-port support of this system.");
  }
  std::vector<std::string> names;
  for (const PortInfo& p : list_serial_ports()) names.push_back(p.device);
  // The order is by text, not by number: COM3, COM9 and COM10 become COM10, COM3, COM9, and the
  // reverse walk in get_default_connected_device then tries COM9 first.
  std::sort(names.begin(), names.end());
  return names;
}

std::unique_ptr<VYNLoader> get_default_connected_device(const std::vector<std::string>& serial_list,
                                                        const std::optional<std::string>& port,
                                                        std::optional<int> connect_attempts, uint32_t initial_baud,
                                                        std::string_view chip, bool trace, std::string_view before,
                                                        const LinkContext& link, EventSink& events) {
  for (auto it = serial_list.rbegin(); it != serial_list.rend(); ++it) {
    const std::string& name = *it;
    events.stage("trying_port", {{"port", name}});
    try {
      ConnectSettings settings;
      settings.chip = std::string(chip);
      settings.baud = initial_baud;
      settings.before = std::string(before);
      settings.attempts = connect_attempts;
      settings.trace = trace;
      // A loader that failed to connect has closed its port.
      return connect_chip(name, settings, link, events);
    } catch (const FatalError& e) {
      // A named port has no alternative, so its own error is more useful than the caller's general
      // message.
      if (port) throw;
      events.warning("port_failed", {{"port", name}, {"error", e.what()}});
    } catch (const SerialException& e) {
      if (port) throw;
      events.warning("port_failed", {{"port", name}, {"error", e.what()}});
    } catch (const std::system_error& e) {
      if (port) throw;
      events.warning("port_failed", {{"port", name}, {"error", e.what()}});
    }
  }
  // Reached when the list is empty or each candidate failed with a warning; the caller must check
  // for null.
  return nullptr;
}

void run_device_operation(Options& args, DeviceOperation op, VYNLoader* connected, DevicePrepare prepare,
                          EventSink& events) {
  // Declared first so that it outlives everything below, the operation included.
  const std::shared_ptr<void> prepared = prepare ? prepare(args) : nullptr;
  run_device_path(
      device_options(args),
      [&](VYNLoader& loader, const DeviceState& state) {
        try {
          op(loader, args, state);
        } catch (...) {
          // Files are released on failure too, whatever the exception type, and the same exception
          // then continues.
          close_pair_files(args);
          throw;
        }
        close_pair_files(args);
      },
      connected, events);
}

void run_device_path(const DeviceOptions& options, const std::function<void(VYNLoader&, const DeviceState&)>& op,
                     VYNLoader* connected, EventSink& events) {
  ConnectSettings settings;
  settings.before = options.before;
  settings.baud = options.baud;
  settings.attempts = options.connect_attempts;
  settings.chip = options.chip;
  settings.trace = options.trace;
  // The rate the link opens at, kept apart from options.baud because the job needs both to decide
  // on a change of rate.
  const uint32_t from_baud = initial_baud(settings);

  const std::optional<std::string>& given = options.port;
  const std::optional<std::string> port = chosen_port(given, list_serial_ports, events);
  std::vector<std::string> ser_list;
  if (port) {
    ser_list = {*port};
  } else {
    ser_list = get_port_list();
    events.stage("port_candidates", {{"count", ser_list.size()}, {"ports", ser_list}});
  }

  const LinkContext link{run_link_settings()};
  // Declared after link, so the session is destroyed before the settings it was built with.
  Session session(link, events);
  if (connected) {
    session.adopt(*connected);
  } else {
    auto connect = [&](const std::vector<std::string>& candidates, const std::optional<std::string>& named) {
      return get_default_connected_device(candidates, named, settings.attempts, from_baud, settings.chip,
                                          settings.trace, settings.before, link, events);
    };
    std::unique_ptr<VYNLoader> loader;
    if (given && is_port_selector(*given)) {
      // A given selector always yields a port here, since chosen_port throws otherwise. The null
      // pause selects the default half-second wait.
      loader = connect_by_selector(*given, *port, list_serial_ports, connect, nullptr, events);
    } else {
      loader = connect(ser_list, port);
    }
    if (!loader) {
      throw FatalError(
          strfmt("Could not connect to an Ondrel device on any of the %zu available serial ports.", ser_list.size()));
    }
    session.adopt(std::move(loader));
  }

  VYNLoader& loader = session.loader();
  const bool sdm = loader.secure_download_mode;

  // Identity: each value as the human text shows it, in the order it is read, then all
  // of it as one step of the run for those who follow the stream.
  EventFields identity = {{"chip", loader.chip_name()}, {"secure_download_mode", sdm}};
  // In secure download mode only the chip name and the mode itself are reported; description,
  // features, crystal and MAC are not read.
  if (sdm) {
    events.result("chip", identity);
  } else {
    identity["description"] = loader.get_chip_description();
    events.result("chip", identity);
    identity["features"] = loader.get_chip_features();
    events.result("features", {{"features", identity["features"]}});
    identity["crystal_mhz"] = loader.get_crystal_freq();
    events.result("crystal", {{"crystal_mhz", identity["crystal_mhz"]}});
    cmds::read_mac(loader);
  }
  // The fields gathered above go out together, so in secure download mode this event holds just
  // two. It is their last use, hence the move.
  events.stage("chip_identified", std::move(identity));

  run_device_job(session, options, from_baud, op);
  // Reached only when the job returned without throwing.
  session.close();
}

}  // namespace quarvel
