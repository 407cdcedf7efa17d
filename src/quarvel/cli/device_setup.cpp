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
#include "quarvel/cli/help.hpp"
#include "quarvel/cli/run_settings.hpp"
#include "quarvel/cmds/detect_chip.hpp"
#include "quarvel/cmds/flash_size.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/link/port_select.hpp"
#include "quarvel/link/ports.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/targets/factory.hpp"
#include "quarvel/util/printf_format.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {

namespace {

constexpr uint64_t STUB_FLASH_LIMIT = 0x1000000;
// How long a board chosen by selector may take to come back under a new name: a USB
// device enumerates again within a few seconds.
constexpr int REFIND_LISTINGS = 10;
constexpr auto REFIND_PAUSE = std::chrono::milliseconds(500);

// The loaders made on the way: a stub loader shares its ROM loader's port, so both
// live until the device path ends.
struct LoaderChain {
  std::vector<std::unique_ptr<VYNLoader>> owned;
  VYNLoader* current = nullptr;

  void adopt(std::unique_ptr<VYNLoader> l) {
    current = l.get();
    owned.push_back(std::move(l));
  }
};

void close_pair_files(Options& args) {
  if (!args.has("addr_filename")) return;
  if (auto* pairs = std::get_if<std::vector<AddrFilename>>(&args.raw("addr_filename"))) {
    for (AddrFilename& p : *pairs) p.file.reset();
  }
}

void attach_flash(VYNLoader& loader, Options& args) {
  const bool sdm = loader.secure_download_mode;
  if (args.is_set("spi_connection")) {
    const auto& sc = args.get<SpiConnection>("spi_connection");
    std::string text;
    uint32_t value = 0;
    if (sc.name == "SPI") {
      text = "SPI";
      value = 0;
    } else if (sc.name == "HSPI") {
      text = "HSPI";
      value = 1;
    } else {
      loader.check_spi_connection(sc.pins);
      std::tie(text, value) = _define_spi_conn(sc.pins);
    }
    loader.events().stage("spi_attach", {{"source", "option"}, {"connection", text}, {"value", value}});
    loader.flash_spi_attach(value);
  } else if (args.flag("no_stub")) {
    if (!loader.def().quirks.SPI_PADS_IN_EFUSE || sdm) {
      loader.events().stage("spi_attach", {{"source", "default"}, {"value", 0}});
      loader.flash_spi_attach(0);
    } else {
      const std::array<uint32_t, 5> pads = loader.get_chip_spi_pads();
      auto [text, value] = _define_spi_conn(pads);
      if (std::any_of(pads.begin(), pads.end(), [](uint32_t p) { return p != 0; })) {
        loader.events().stage("spi_attach", {{"source", "efuse"}, {"connection", text}, {"value", value}});
      } else {
        loader.events().stage("spi_attach", {{"source", "default"}, {"value", value}});
      }
      loader.flash_spi_attach(value);
    }
  }
  // With a stub running and no override the stub has attached the flash itself.
}

void check_flash_chip(VYNLoader& loader, const Options& args) {
  uint32_t id = 0;
  try {
    id = loader.flash_id();
  } catch (const FatalError& e) {
    FatalError wrapped(std::string("Unable to verify flash chip connection (") + e.what() + ").", e.kind());
    wrapped.with_cause(std::current_exception());
    throw wrapped;
  }
  if (id == 0xFFFFFF || id == 0) {
    loader.events().warning("flash_not_answering",
                            {{"flash_id", id}, {"spi_connection_given", args.is_set("spi_connection")}});
  }
}

void set_up_flash_size(VYNLoader& loader, Options& args) {
  loader.events().stage("configuring_flash_size");
  const std::optional<std::string> given = args.opt<std::string>("flash_size");
  std::optional<std::string> size;
  if (given == std::string("detect")) {
    size = cmds::detect_flash_size(loader, &args);
  } else if (given == std::string("keep")) {
    size = cmds::detect_flash_size(loader, nullptr);
  } else {
    size = given;
  }
  if (!size) return;
  const uint64_t bytes = flash_size_bytes(*size);
  loader.flash_set_parameters(bytes);
  loader.events().stage("flash_size_set", {{"flash_size", *size}, {"bytes", bytes}});
  if (loader.is_stub() && !loader.def().quirks.STUB_HANDLES_OVER_16MB && bytes > STUB_FLASH_LIMIT)
    loader.events().warning("stub_flash_size_limit", {{"flash_size", bytes}});
}

void resolve_size_all(VYNLoader& loader, Options& args) {
  if (loader.secure_download_mode) {
    throw FatalError("Detecting flash size is not supported in secure download mode. Set an exact size value.");
  }
  const std::optional<std::string> size = cmds::detected_flash_size((loader.flash_id() >> 16) & 0xFF);
  if (!size) throw FatalError("Detecting flash size failed. Set an exact size value.");
  loader.events().result("flash_size", {{"flash_size", *size}});
  const auto bytes = static_cast<int64_t>(flash_size_bytes(*size));
  // "all" means up to the end of the flash, wherever the range starts.
  int64_t start = args.opt<int64_t>("address").value_or(0);
  if (start >= bytes) {
    throw FatalError(
        strfmt("Start address 0x%llx is beyond the end of the flash.", static_cast<unsigned long long>(start)));
  }
  args.set("size", bytes - std::max<int64_t>(start, 0));
}

void after_action(VYNLoader& loader, const Options& args) {
  if (args.operation == "load_ram") {
    loader.events().stage("exiting_immediately");
    return;
  }
  const std::string after = args.opt<std::string>("after").value_or("hard_reset");
  if (after == "hard_reset") {
    loader.hard_reset();
  } else if (after == "soft_reset") {
    loader.events().stage("soft_reset");
    loader.soft_reset(false);
  } else if (after == "no_reset_stub") {
    loader.events().stage("staying_in_stub");
  } else {
    loader.events().stage("staying_in_bootloader");
    if (loader.is_stub()) loader.soft_reset(true);
  }
}

}  // namespace

std::pair<std::string, uint32_t> _define_spi_conn(std::span<const uint32_t> pins) {
  if (pins.size() != 5) throw FatalError("SPI connection needs five pin numbers (CLK,Q,D,HD,CS).");
  const uint32_t clk = pins[0], q = pins[1], d = pins[2], hd = pins[3], cs = pins[4];
  char text[96];
  std::snprintf(text, sizeof text, "CLK:%u, Q:%u, D:%u, HD:%u, CS:%u", clk, q, d, hd, cs);
  const uint32_t value = (hd << 24) | (cs << 18) | (d << 12) | (q << 6) | clk;
  return {text, value};
}

std::optional<std::string> chosen_port(const std::optional<std::string>& given, const PortLister& lister,
                                       EventSink& events) {
  if (!given || !is_port_selector(*given)) return given;
  try {
    std::string name = resolve_port(*given, lister);
    events.stage("port_selected", {{"selector", *given}, {"port", name}, {"again", false}});
    return name;
  } catch (const PortSelectionError& e) {
    throw CommandLineError("argument --port/-p: " + std::string(e.what()), format_usage(build_command_table()),
                           "quarvel");
  }
}

std::unique_ptr<VYNLoader> connect_by_selector(
    const std::string& selector, const std::string& name, const PortLister& lister,
    const std::function<std::unique_ptr<VYNLoader>(const std::vector<std::string>&, const std::optional<std::string>&)>&
        connect,
    const std::function<void()>& pause, EventSink& events) {
  auto found_again = [&]() -> std::optional<std::string> {
    std::error_code ec;
    if (std::filesystem::exists(name, ec)) return std::nullopt;  // still there: the failure is the board's
    const std::function<void()> wait = pause ? pause : [] { std::this_thread::sleep_for(REFIND_PAUSE); };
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
    std::unique_ptr<VYNLoader> loader;
    try {
      if (chip == "auto") {
        loader = detect_chip(name, initial_baud, before, trace, connect_attempts, link, events);
      } else {
        loader = make_rom_loader(chip, name, initial_baud, trace, link);
        if (!loader) throw FatalError("Unknown chip " + std::string(chip));
        loader->set_events(events);
        loader->connect(before, connect_attempts);
      }
      return loader;
    } catch (const FatalError& e) {
      if (port) throw;
      events.warning("port_failed", {{"port", name}, {"error", e.what()}});
    } catch (const SerialException& e) {
      if (port) throw;
      events.warning("port_failed", {{"port", name}, {"error", e.what()}});
    } catch (const std::system_error& e) {
      if (port) throw;
      events.warning("port_failed", {{"port", name}, {"error", e.what()}});
    }
    if (loader && loader->port()) loader->port()->close();
  }
  return nullptr;
}

bool is_xmc_chip_strict(VYNLoader& loader) {
  const uint32_t id = loader.flash_id();
  const uint32_t vendor = id & 0xFF;
  const uint32_t type = (id >> 8) & 0xFF;
  const uint32_t capacity = (id >> 16) & 0xFF;
  if (vendor != XMC_VENDOR_ID) return false;
  if (type == 0x40) return capacity >= 0x13 && capacity <= 0x20;
  if (type == 0x41) return capacity >= 0x17 && capacity <= 0x20;
  if (type == 0x50) return capacity >= 0x15 && capacity <= 0x16;
  return false;
}

void flash_xmc_startup(VYNLoader& loader) {
  if (is_xmc_chip_strict(loader)) return;
  if (loader.read_spiflash_sfdp(0x10, 8) != XMC_VENDOR_ID) return;  // not an XMC part

  loader.events().warning("xmc_boot_failure");
  loader.run_spiflash_command(0xB9);
  loader.run_spiflash_command(0x79);
  loader.run_spiflash_command(0xFF);
  loader.clock().sleep_for(std::chrono::milliseconds(2));
  loader.run_spiflash_command(0xAB);
  loader.clock().sleep_for(std::chrono::microseconds(20));
  loader.forget_flash_id();
  if (!is_xmc_chip_strict(loader)) {
    loader.events().warning("xmc_fix_failed");
  } else {
    loader.events().stage("xmc_fixed");
  }
}

void run_device_operation(Options& args, DeviceOperation op, VYNLoader* connected, DevicePrepare prepare,
                          EventSink& events) {
  // Declared first so that it outlives everything below, the operation included.
  const std::shared_ptr<void> prepared = prepare ? prepare(args) : nullptr;
  const std::string before = args.opt<std::string>("before").value_or("default_reset");
  const auto baud = static_cast<uint32_t>(args.opt<int64_t>("baud").value_or(VYNLoader::VYN_ROM_BAUD));
  const uint32_t initial_baud = before == "no_reset_no_sync" ? baud : std::min<uint32_t>(VYNLoader::VYN_ROM_BAUD, baud);

  const std::optional<std::string> given = args.opt<std::string>("port");
  const std::optional<std::string> port = chosen_port(given, list_serial_ports, events);
  std::vector<std::string> ser_list;
  if (port) {
    ser_list = {*port};
  } else {
    ser_list = get_port_list();
    events.stage("port_candidates", {{"count", ser_list.size()}, {"ports", ser_list}});
  }

  LoaderChain chain;
  if (connected) {
    chain.current = connected;
    connected->set_events(events);
  } else {
    std::optional<int> attempts;
    if (auto a = args.opt<int64_t>("connect_attempts")) attempts = static_cast<int>(*a);
    const std::string chip = args.opt<std::string>("chip").value_or("auto");
    const LinkContext link{run_link_settings()};
    auto connect = [&](const std::vector<std::string>& candidates, const std::optional<std::string>& named) {
      return get_default_connected_device(candidates, named, attempts, initial_baud, chip, args.flag("trace"), before,
                                          link, events);
    };
    std::unique_ptr<VYNLoader> loader;
    if (given && is_port_selector(*given)) {
      loader = connect_by_selector(*given, *port, list_serial_ports, connect, nullptr, events);
    } else {
      loader = connect(ser_list, port);
    }
    if (!loader) {
      throw FatalError(
          strfmt("Could not connect to an Ondrel device on any of the %zu available serial ports.", ser_list.size()));
    }
    chain.adopt(std::move(loader));
  }

  VYNLoader* loader = chain.current;
  const bool sdm = loader->secure_download_mode;

  // Identity: each value as the human text shows it, in the order it is read, then all
  // of it as one step of the run for those who follow the stream.
  EventFields identity = {{"chip", loader->chip_name()}, {"secure_download_mode", sdm}};
  if (sdm) {
    events.result("chip", identity);
  } else {
    identity["description"] = loader->get_chip_description();
    events.result("chip", identity);
    identity["features"] = loader->get_chip_features();
    events.result("features", {{"features", identity["features"]}});
    identity["crystal_mhz"] = loader->get_crystal_freq();
    events.result("crystal", {{"crystal_mhz", identity["crystal_mhz"]}});
    cmds::read_mac(*loader, args);
  }
  events.stage("chip_identified", std::move(identity));

  // Stub.
  if (!args.flag("no_stub")) {
    if (sdm) {
      events.warning("stub_unsupported_in_sdm");
      args.set("no_stub", true);
    } else if (!loader->is_stub() && loader->stub_is_disabled) {
      events.warning("stub_disabled");
      args.set("no_stub", true);
    } else if (loader->is_stub()) {
      // Detection found the stub running, or a caller of the library handed over a loader
      // that already talks to it: uploading it again would overwrite the running program.
      events.stage("stub_already_running");
    } else {
      try {
        chain.adopt(loader->run_stub());
      } catch (...) {
#ifdef __APPLE__
        if (loader->_get_pid() == 0x55D4) {
          events.warning("usb_serial_driver_note");
        }
#endif
        throw;
      }
      loader = chain.current;
    }
  }

  if (args.is_set("override_vddsdio")) loader->override_vddsdio(args.get<std::string>("override_vddsdio"));

  if (baud > initial_baud) {
    try {
      loader->change_baud(baud);
    } catch (const NotImplementedInROMError&) {
      events.warning("baud_change_unsupported", {{"baud", initial_baud}});
    }
  }

  attach_flash(*loader, args);

  if (!sdm) {
    check_flash_chip(*loader, args);
    try {
      flash_xmc_startup(*loader);
    } catch (const FatalError& e) {
      loader->trace("Unable to perform XMC flash chip startup sequence (%s).", std::string(e.what()));
    }
  }

  if (args.has("flash_size")) set_up_flash_size(*loader, args);

  if (args.has("size") && std::holds_alternative<SizeAll>(args.raw("size"))) resolve_size_all(*loader, args);

  if ((args.operation == "read_flash" || args.operation == "erase_region") && loader->is_stub() &&
      !loader->def().quirks.STUB_HANDLES_OVER_16MB) {
    const int64_t address = args.opt<int64_t>("address").value_or(0);
    const int64_t size = args.opt<int64_t>("size").value_or(0);
    if (address + size > static_cast<int64_t>(STUB_FLASH_LIMIT))
      events.warning("stub_flash_size_limit", {{"end", address + size}});
  }

  try {
    op(*loader, args);
  } catch (...) {
    close_pair_files(args);
    throw;
  }
  close_pair_files(args);

  after_action(*loader, args);

  if (!connected) loader->port()->close();
}

}  // namespace quarvel
