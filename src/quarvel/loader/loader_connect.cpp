// Connecting to the ROM bootloader: reset strategies, boot message, synchronisation,
// retries, and the identity checks made right after a connection.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "quarvel/link/ports.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/loader/loader_words.hpp"

namespace quarvel {

namespace {

// Takes a chip from an unknown state to an answering bootloader, then checks that it is the
// expected one. connect builds a list of resets suited to the port and walks it in a circle; an
// attempt resets once, looks at the boot text and tries to synchronise. An attempt hands a
// FatalError back as its result, and connect throws once the attempts run out. Unless connect was
// called for detection, the magic register and chip ID are compared before _post_connect runs.
// Values read once stay in cache, while secure_download_mode and stub_is_disabled carry findings
// to later steps.
constexpr std::string_view TROUBLESHOOTING_URL = "docs/TROUBLESHOOTING.md in the quarvel sources";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Input made up of blanks gives an empty string. Both b and e are inclusive positions, hence the +
// 1: for " 1\n" both are 1 and one character is kept.
std::string trim_blanks(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

struct BootMessage {
  std::string mode;  // "0x13"
  bool waiting_for_download = false;
};

// Searches what the chip printed after a reset for "boot:0x<hex>", optionally followed
// (anywhere later, line breaks included) by "waiting for download". A hand-written
// scan: an application may print a long log, which a backtracking regex would recurse
// over character by character.
std::optional<BootMessage> find_boot_message(std::string_view text) {
  static constexpr std::string_view marker = "boot:0x";
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    size_t digits = at + marker.size();
    size_t end = digits;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    // A marker with no hex digit behind it is passed over, so the first complete match wins.
    if (end == digits) continue;
    BootMessage m;
    // The offset 5 skips "boot:" but keeps the 0x. For "boot:0x13" found at 0, end is 9, so four
    // characters are taken from position 5.
    m.mode = std::string(text.substr(at + 5, end - at - 5));
    m.waiting_for_download = text.find("waiting for download", end) != std::string_view::npos;
    return m;
  }
  return std::nullopt;
}

// Asks the chip again on each call. A reply without a payload counts as malformed, which leaves
// callers only the length to check.
Bytes security_info_payload(VYNLoader& l) {
  CheckResult r = l.check_command("get security info", VYNLoader::VYN_GET_SECURITY_INFO);
  if (!r.payload) throw ReplyFormatError();
  return *r.payload;
}

}  // namespace

// Every path returns at least one strategy; connect depends on that when it indexes the list,
// takes a remainder by its size and calls front(). The order is the order of trying.
std::vector<std::unique_ptr<ResetStrategy>> VYNLoader::_construct_reset_strategy_sequence(std::string_view mode) {
  const LinkSettings& cfg = settings();
  std::vector<std::unique_ptr<ResetStrategy>> seq;
  // A custom sequence replaces the built-in choices altogether, so the delay settings and the USB
  // PID lookup play no part.
  if (cfg.custom_reset_sequence) {
    seq.push_back(std::make_unique<CustomReset>(*_port, *cfg.custom_reset_sequence, clock()));
    return seq;
  }

  double delay = DEFAULT_RESET_DELAY;
  double extra_delay = DEFAULT_RESET_DELAY + 0.5;
  // A configured delay sets both values, so the short and the long variants of a reset then behave
  // alike instead of differing by 0.5.
  if (cfg.reset_delay) {
    delay = *cfg.reset_delay;
    extra_delay = *cfg.reset_delay;
  }
  // FPGA boards emulating the chip boot far more slowly.
  if (def().quirks.SLOW_BOOT_ON_FPGA) {
    const char* fpga = std::getenv("QUARVEL_ENV_FPGA");
    // This comes after the configured delay and therefore overrides it.
    if (fpga && trim_blanks(fpga) == "1") {
      delay = 7;
      extra_delay = 7;
    }
  }

  // The mode is tested first, so an explicit usb_reset skips the PID lookup and the warnings it
  // may raise. An unknown PID compares unequal and falls through to the serial resets. The delays
  // worked out above are not used here.
  if (mode == "usb_reset" || _get_pid() == USB_JTAG_SERIAL_PID) {
    seq.push_back(std::make_unique<USBJTAGSerialReset>(*_port, DEFAULT_RESET_DELAY, clock()));
    return seq;
  }
#ifndef _WIN32
  // Ports reached through rfc2217: skip the tight variants and get the same two classic resets as
  // Windows.
  if (!serial_port().starts_with("rfc2217:")) {
    seq.push_back(std::make_unique<UnixTightReset>(*_port, delay, clock()));
    seq.push_back(std::make_unique<UnixTightReset>(*_port, extra_delay, clock()));
    seq.push_back(std::make_unique<ClassicReset>(*_port, delay, clock()));
    seq.push_back(std::make_unique<ClassicReset>(*_port, extra_delay, clock()));
    return seq;
  }
#endif
  seq.push_back(std::make_unique<ClassicReset>(*_port, delay, clock()));
  seq.push_back(std::make_unique<ClassicReset>(*_port, extra_delay, clock()));
  return seq;
}

// Only a PID that was found is cached. After a failure the next call searches again and may repeat
// its warning.
std::optional<uint16_t> VYNLoader::_get_pid() {
  if (cache.usb_pid) return cache.usb_pid;
  if (!serial_port_enumeration_available()) {
    events().warning("pid_unavailable", {{"reason", "no_port_listing"}});
    return std::nullopt;
  }
  const std::string& port = serial_port();
  // The lower-case copy serves the prefix test alone, so COM3 and com3 both pass; the search in
  // the listing uses the original spelling.
  std::string low = lower(port);
  if (!low.starts_with("com") && !low.starts_with("/dev/")) {
    events().warning("pid_unavailable", {{"reason", "port_kind"}});
    return std::nullopt;
  }

  std::vector<std::string> names{port};
  if (port.starts_with("/dev/")) {
    std::error_code ec;
    if (std::filesystem::is_symlink(port, ec)) {
      auto resolved = std::filesystem::canonical(port, ec);
      // The resolved path replaces the link name, since the listing is matched by exact device
      // name. If resolving fails, the name stays as given.
      if (!ec) names[0] = resolved.string();
    }
  }
#ifdef __APPLE__
  if (names[0].find("tty") != std::string::npos) {
    std::string cu = names[0];
    // The search resumes at p + 2, just behind the inserted "cu". For example, /dev/tty.usb1 adds
    // /dev/cu.usb1 as a second name to match.
    for (size_t p = cu.find("tty"); p != std::string::npos; p = cu.find("tty", p + 2)) cu.replace(p, 3, "cu");
    names.push_back(cu);
  }
#endif

  // The boards of one run connect at the same moment: one listing serves them all.
  const auto listed = shared_serial_ports();
  for (const PortInfo& info : *listed) {
    if (std::find(names.begin(), names.end(), info.device) != names.end()) {
      cache.usb_pid = info.usb_pid;
      return info.usb_pid;
    }
  }
  events().warning("pid_unavailable", {{"reason", "not_found"}, {"port", port}});
  return std::nullopt;
}

// Returns an empty optional on success and the error to report on failure. Exceptions other than
// FatalError from the sync loop pass through to connect.
std::optional<FatalError> VYNLoader::_connect_attempt(ResetStrategy& reset_strategy, std::string_view mode) {
  if (mode == "no_reset_no_sync") return std::nullopt;

  bool boot_log_detected = false;
  bool download_mode = false;
  std::string boot_mode;
  if (mode != "no_reset") {
    // Over RFC 2217 a purge request races the data the reset brings; leave the buffer.
    if (!USES_RFC2217) _port->reset_input_buffer();
    // Where the purge above happens it must precede the reset; afterwards it would discard the
    // boot text read below.
    reset_strategy(events());
    // Only what the chip printed already: the boot message is a hint, not waited for.
    size_t waiting = _port->in_waiting();
    if (waiting > 0) {
      Bytes got = _port->read_within(waiting, 0.0);
      if (auto boot = find_boot_message(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()))) {
        boot_log_detected = true;
        boot_mode = boot->mode;
        download_mode = boot->waiting_for_download;
      }
    }
  }

  std::optional<FatalError> last_error;
  // One reset is followed by up to five sync tries. Both buffers are cleared before each, so
  // leftovers of a failed try are not taken for the new reply.
  for (int i = 0; i < 5; ++i) {
    try {
      flush_input();
      _port->reset_output_buffer();
      sync();
      return std::nullopt;
    } catch (const FatalError& e) {
      events().stage("sync_failed");
      clock().sleep_for(Clock::seconds(0.05));
      last_error = e;
    }
  }
  // The boot text matters only once all sync tries have failed; it then replaces the plain sync
  // error with a more telling one.
  if (boot_log_detected) {
    last_error = FatalError("Wrong boot mode detected (" + boot_mode + ")! The chip needs to be in download mode.");
    if (download_mode)
      last_error = FatalError(
          "Download mode successfully detected, but getting no sync reply: The serial TX path seems to be down.");
  }
  return last_error;
}

void VYNLoader::connect(std::string_view mode, std::optional<int> attempts, bool detecting, bool warnings) {
  if (warnings && (mode == "no_reset" || mode == "no_reset_no_sync")) {
    events().warning("connect_without_reset", {{"before", mode}});
  }
  events().stage("connecting", {{"port", serial_port()}});

  // A bad custom sequence fails here, before anything reaches the port.
  auto strategies = _construct_reset_strategy_sequence(mode);
  // A count of zero or less means trying without limit; made is then not advanced, so it cannot
  // overflow.
  int count = attempts.value_or(settings().DEFAULT_CONNECT_ATTEMPTS);

  std::optional<FatalError> last_error;
  try {
    size_t next = 0;
    for (int made = 0; count <= 0 || made < count;) {
      last_error = _connect_attempt(*strategies[next], mode);
      if (!last_error) break;
      // Strategies are used in turn and start over: with four of them, the fifth attempt uses the
      // first again.
      next = (next + 1) % strategies.size();
      if (count > 0) ++made;
    }
  } catch (...) {
    // Emitted before rethrowing so that the connecting stage gets its closing event on this path
    // too.
    events().stage("connect_ended", {{"connected", false}});
    throw;
  }
  events().stage("connect_ended", {{"connected", !last_error}});

  if (last_error) {
    std::string msg = "Failed to connect to " + std::string(chip_name()) + ": " + last_error->what();
    if (def().quirks.LOW_BAUD_CONNECT_NOTE && _port->baudrate() < 115200)
      msg += "\nNote: Please set a higher baud rate (--baud) if " + std::string(chip_name()) +
             " doesn't connect (at least 115200 Bd is recommended).";
    msg += "\nFor troubleshooting steps visit: " + std::string(TROUBLESHOOTING_URL);
    throw FatalError(msg, ErrorKind::no_answer);
  }

  // Detection stops here because the chip type is not settled yet, so neither the identity checks
  // nor _post_connect run.
  if (detecting) return;

  std::optional<uint32_t> magic;
  try {
    magic = read_reg(CHIP_DETECT_MAGIC_REG_ADDR);
  } catch (const UnsupportedCommandError&) {
    // A refused register read is taken as the sign of secure download mode. magic stays empty,
    // which skips the comparison below.
    secure_download_mode = true;
  }
  if (magic) {
    auto known = def().CHIP_DETECT_MAGIC_VALUE;
    if (std::find(known.begin(), known.end(), *magic) == known.end()) {
      // A magic value belonging to another known chip is fatal, while one nobody knows only warns.
      // Without a directory, any mismatch counts as unknown.
      const ChipDef* actual = chip_.directory ? chip_.directory->by_magic(*magic) : nullptr;
      if (!actual) {
        if (warnings) events().warning("unknown_chip_magic", {{"chip", chip_name()}, {"magic", *magic}});
      } else {
        throw FatalError("This chip is " + std::string(actual->CHIP_NAME) + " not " + std::string(chip_name()) +
                         ". Wrong --chip argument?");
      }
    }
  }

  try {
    check_chip_id();
  } catch (const UnsupportedCommandError&) {
    // Outside secure download mode the refusal is passed on. Otherwise the result of the extra
    // attempt is ignored, because the repeated check throws by itself if the chip still refuses.
    if (!secure_download_mode) throw;
    // The refused read may leave the ROM out of step; one more attempt re-synchronises.
    (void)_connect_attempt(*strategies.front(), mode);
    check_chip_id();
  }
  _post_connect();
}

VYNLoader::SecurityInfo VYNLoader::get_security_info() {
  Bytes p = security_info_payload(*this);
  // The short form holds flags in bytes 0 to 3, the counter in byte 4 and seven key purposes in
  // bytes 5 to 11. The long form adds two words; with the short form chip_id and api_version keep
  // their defaults.
  if (p.size() != 12 && p.size() != 20) throw ReplyFormatError();
  SecurityInfo info;
  info.flags = le32(p.data() + 0);
  info.flash_crypt_cnt = p[4];
  std::copy(p.begin() + 5, p.begin() + 12, info.key_purposes.begin());
  if (p.size() == 20) {
    info.chip_id = le32(p.data() + 12);
    info.api_version = le32(p.data() + 16);
  }
  return info;
}

uint32_t VYNLoader::get_chip_id() {
  if (!def().REPORTS_CHIP_ID) throw NotImplementedInROMError(chip_name(), "get_chip_id");
  if (!cache.chip_id) {
    Bytes p = security_info_payload(*this);
    // Bytes 12 to 15 hold the ID, so 16 bytes are the least that will do; a 12-byte reply is
    // rejected.
    if (p.size() < 16) throw ReplyFormatError();
    cache.chip_id = le32(p.data() + 12);
  }
  return *cache.chip_id;
}

void VYNLoader::check_chip_id() {
  try {
    uint32_t id = get_chip_id();
    std::optional<uint32_t> expected = def().IMAGE_CHIP_ID;
    if (expected && id != *expected) {
      const std::string_view known = chip_.directory ? chip_.directory->unsupported_name(id) : std::string_view{};
      const std::string id_name = known.empty() ? "Unknown" : std::string(known);
      events().warning("chip_id_mismatch",
                       {{"chip_id", id}, {"chip_id_name", id_name}, {"expected_chip_id", *expected}});
      // A mismatch does not end the connection; it warns and marks the stub as disabled.
      stub_is_disabled = true;
    }
  } catch (const NotImplementedInROMError&) {
    // Chips without a chip ID: nothing to compare.
  }
}

uint32_t VYNLoader::get_uart_no() {
  if (!cache.uart_no) {
    if (!def().UARTDEV_BUF_NO) throw NotImplementedInROMError(chip_name(), "get_uart_no");
    // Only the low byte is kept: a register value of 0x103 gives 3. Later calls answer from the
    // cache without reading the chip.
    cache.uart_no = read_reg(*def().UARTDEV_BUF_NO) & 0xFF;
  }
  return *cache.uart_no;
}

// The first region with this name wins, returned as its start and end; an unknown name gives an
// empty optional.
std::optional<std::pair<uint32_t, uint32_t>> VYNLoader::get_memory_region(std::string_view name) const {
  for (const MemRegion& r : def().MEMORY_MAP)
    if (r.name == name) return std::make_pair(r.start, r.end);
  return std::nullopt;
}

void VYNLoader::rts_hard_reset(bool usb_otg) {
  events().stage("hard_reset");
  HardReset reset(*_port, usb_otg, clock());
  reset(events());
}

// The route depends on whether the stub or the ROM is running, as the two react differently to the
// end of a flash write.
void VYNLoader::soft_reset(bool stay_in_bootloader) {
  if (!is_stub()) {
    if (stay_in_bootloader) return;  // the ROM bootloader is already running
    // An empty flash write that ends without a reboot makes the ROM run the application.
    flash_begin(0, 0);
    flash_finish(false);
  } else if (stay_in_bootloader) {
    // The stub hands the chip back to the ROM bootloader on a rebooting flash end.
    flash_begin(0, 0);
    flash_finish(true);
  } else if (!def().STUB_RUNS_USER_CODE) {
    throw FatalError("Soft resetting is currently only supported on VYN5170");
  } else {
    command(VYN_RUN_USER_CODE, {}, 0, false);
  }
}

}  // namespace quarvel
