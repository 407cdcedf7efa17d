/*
 * Turns structured events into the text a person reads on the console. render_event picks a
 * renderer by event kind, and the renderer matches the event code and formats its JSON fields into
 * a list of TextPiece values, each pairing text with a mode that says how to put it on the
 * terminal. HumanPrinter::emit sends those pieces to a console, while event_text joins the same
 * pieces into one string. The renderers keep no state, so output that spans several events, such
 * as the connection dots, relies on the events arriving in a fitting order. An unknown code yields
 * no pieces and prints nothing.
 */
#include "quarvel/cli/human_printer.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "quarvel/util/printf_format.hpp"

namespace quarvel {

namespace {

using Mode = TextPiece::Mode;
using Pieces = std::vector<TextPiece>;

// Arguments must match the conversions exactly, as with printf: values from u() go with %llu or
// %llx, values from ui() with %u or %02x, and size_t with %zu. A mismatch is undefined behaviour.
std::string f(const char* format, ...) QUARVEL_PRINTF_FORMAT(1, 2);
std::string f(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string out = vstrfmt(format, ap);
  // va_end has to run before the return, so the result is held in a local first.
  va_end(ap);
  return out;
}

// Field readers: a missing or mistyped field is a fault of the emitting code, which
// nlohmann reports by throwing.
unsigned long long u(const EventFields& fl, const char* key) { return fl.at(key).get<unsigned long long>(); }
unsigned ui(const EventFields& fl, const char* key) { return fl.at(key).get<unsigned>(); }
double d(const EventFields& fl, const char* key) { return fl.at(key).get<double>(); }
std::string s(const EventFields& fl, const char* key) { return fl.at(key).get<std::string>(); }
// Unlike the readers above, a missing flag counts as false, so emitters may leave it out. A field
// that is present but not a boolean still throws.
bool b(const EventFields& fl, const char* key) { return fl.value(key, false); }
// Null counts as missing. The type is not checked, so a reader called afterwards can still throw
// on a wrong one.
bool has(const EventFields& fl, const char* key) { return fl.contains(key) && !fl.at(key).is_null(); }

// Expects an array of strings; an item of another type throws. An empty array gives an empty
// string.
std::string join(const EventFields& list, const char* sep) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += sep;
    out += item.get<std::string>();
  }
  return out;
}

// One piece that takes a whole console line, in contrast to raw, which leaves the line open for
// whatever comes next.
Pieces line(std::string text) { return {{Mode::line, std::move(text)}}; }
// One piece for each text, in order; an empty text becomes a blank line.
Pieces lines(std::initializer_list<std::string> texts) {
  Pieces out;
  for (const auto& t : texts) out.push_back({Mode::line, t});
  return out;
}
Pieces raw(std::string text) { return {{Mode::raw, std::move(text)}}; }

// Adds a blank line, the title and a rule of equal length: "Segments information" has 20
// characters and gets 20 equals signs. The length is in bytes, so the rule fits ASCII titles.
void title(Pieces& out, const std::string& t) {
  out.push_back({Mode::line, ""});
  out.push_back({Mode::line, t});
  out.push_back({Mode::line, std::string(t.size(), '=')});
}

std::string hex(unsigned long long v) { return f("0x%llx", v); }

// The calculated value is read only for an invalid checksum, so an event with a valid one need not
// carry it.
std::string checksum_word(const EventFields& c) {
  return b(c, "valid") ? "valid" : f("invalid - calculated %02x", ui(c, "calculated"));
}

// The string from s() is a temporary that lives until the end of the full expression, so its
// c_str() stays valid while f() runs. Storing that pointer in a variable first would leave it
// dangling.
std::string digest_line(const char* label, const EventFields& v) {
  return f("%s: %s (%s)", label, s(v, "digest").c_str(), b(v, "valid") ? "valid" : "invalid");
}

// Builds the text from the middle out: length and address are required, the file offset is
// appended and the name put in front only when present. A length of 4096 prints as len 0x01000.
std::string segment_text(const EventFields& seg) {
  std::string t = f("len 0x%05llx load 0x%08llx", u(seg, "length"), u(seg, "address"));
  if (has(seg, "file_offset")) t += f(" file_offs 0x%08llx", u(seg, "file_offset"));
  return has(seg, "name") ? s(seg, "name") + " " + t : t;
}

// Two layouts share one event: the "legacy" report is a short flat list that returns early, any
// other value gives the sectioned report with titles. Fields common to both, such as entry_point,
// are read before or within each branch, so a renamed field has to be changed in both.
Pieces image_report(const EventFields& img) {
  Pieces out;
  const std::string chip = s(img, "chip");
  const unsigned long long entry = u(img, "entry_point");
  if (s(img, "report") == "legacy") {
    out.push_back({Mode::line, f("Image version: %d", img.at("image_version").get<int>())});
    // An entry point of zero is taken to mean that none was set. Here the address is printed in
    // hex without a prefix; the sectioned report adds 0x.
    out.push_back({Mode::line, entry ? f("Entry point: %8llx", entry) : "Entry point not set"});
    out.push_back({Mode::line, f("%llu segments", u(img, "segment_count"))});
    out.push_back({Mode::line, ""});
    // Segments are numbered from 1 in this layout and from 0 in the table further down.
    size_t i = 1;
    for (const auto& seg : img.at("segments"))
      out.push_back({Mode::line, f("Segment %zu: %s [%s]", i++, segment_text(seg).c_str(),
                                   join(seg.at("memory_types"), ",").c_str())});
    out.push_back({Mode::line, f("Checksum: %02x (%s)", ui(img.at("checksum"), "stored"),
                                 checksum_word(img.at("checksum")).c_str())});
    // The validation hash is optional in both layouts, and its line is left out when the field is
    // missing or null.
    if (has(img, "validation_hash"))
      out.push_back({Mode::line, digest_line("Validation Hash", img.at("validation_hash"))});
    return out;
  }
  title(out, chip + " image header");
  out.push_back({Mode::line, f("Image version: %d", img.at("image_version").get<int>())});
  // The # flag adds the 0x prefix, which counts towards the width of 8: 0x1000 is padded with two
  // spaces, while 0x40080000 is already longer and gets none.
  out.push_back({Mode::line, entry ? f("Entry point: %#8llx", entry) : "Entry point not set"});
  out.push_back({Mode::line, f("Segments: %llu", u(img, "segment_count"))});
  // The emitter gives a name when it could decode the setting; otherwise the raw code must be
  // present, because the warning prints it. The frequency and mode lines below follow the same
  // rule.
  out.push_back({Mode::line, has(img, "flash_size")
                                 ? "Flash size: " + s(img, "flash_size")
                                 : "WARNING: Invalid flash size (" + hex(u(img, "flash_size_code")) + ")"});
  out.push_back({Mode::line, has(img, "flash_freq")
                                 ? "Flash freq: " + s(img, "flash_freq")
                                 : "WARNING: Invalid flash frequency (" + hex(u(img, "flash_freq_code")) + ")"});
  out.push_back({Mode::line, has(img, "flash_mode")
                                 ? "Flash mode: " + s(img, "flash_mode")
                                 : f("WARNING: Invalid flash mode (%u)", ui(img, "flash_mode_code"))});
  if (has(img, "extended_header")) {
    // Refers into img rather than copying, so it is valid only as long as the event's fields are.
    const EventFields& v = img.at("extended_header");
    title(out, chip + " extended image header");
    out.push_back({Mode::line, "WP pin: " + hex(u(v, "wp_pin")) + (b(v, "wp_pin_disabled") ? " (disabled)" : "")});
    out.push_back({Mode::line, "Flash pins drive settings: clk_drv: " + hex(u(v, "clk_drv")) +
                                   ", q_drv: " + hex(u(v, "q_drv")) + ", d_drv: " + hex(u(v, "d_drv")) +
                                   ", cs0_drv: " + hex(u(v, "cs0_drv")) + ", hd_drv: " + hex(u(v, "hd_drv")) +
                                   ", wp_drv: " + hex(u(v, "wp_drv"))});
    // The temporary string behind c_str() outlives the conditional and lasts until f() has
    // returned.
    out.push_back({Mode::line, f("Chip ID: %u (%s)", ui(v, "chip_id"),
                                 has(v, "chip_id_name") ? s(v, "chip_id_name").c_str() : "Unknown ID")});
    // Full revisions pack major and minor as major * 100 + minor: 301 gives 301 / 100 = 3 and 301
    // % 100 = 1, printed as v3.1.
    const unsigned min_full = ui(v, "min_rev_full"), max_full = ui(v, "max_rev_full");
    out.push_back({Mode::line, f("Minimal chip revision: v%u.%u, (legacy min_rev = %u)", min_full / 100u,
                                 min_full % 100u, ui(v, "min_rev"))});
    out.push_back({Mode::line, f("Maximal chip revision: v%u.%u", max_full / 100u, max_full % 100u)});
  }
  title(out, "Segments information");
  out.push_back({Mode::line, "Segment   Length   Load addr   File offs  Memory types"});
  out.push_back({Mode::line, "-------  -------  ----------  ----------  ------------"});
  // The column widths in the row format below match the two header lines above, so they have to be
  // changed together. A segment without a file offset shows 0x00000000.
  size_t i = 0;
  for (const auto& seg : img.at("segments"))
    out.push_back({Mode::line, f("%7zu  0x%05llx  0x%08llx  0x%08llx  %s", i++, u(seg, "length"), u(seg, "address"),
                                 seg.value("file_offset", 0ULL), join(seg.at("memory_types"), ", ").c_str())});
  title(out, chip + " image footer");
  out.push_back({Mode::line,
                 "Checksum: " + hex(u(img.at("checksum"), "stored")) + " (" + checksum_word(img.at("checksum")) + ")"});
  if (has(img, "validation_hash"))
    out.push_back({Mode::line, digest_line("Validation hash", img.at("validation_hash"))});
  // At most one of the two blocks is printed; application information wins if an event carries
  // both.
  if (has(img, "application")) {
    const EventFields& a = img.at("application");
    title(out, "Application information");
    out.push_back({Mode::line, "Project name: " + s(a, "project_name")});
    out.push_back({Mode::line, "App version: " + s(a, "app_version")});
    out.push_back({Mode::line, "Compile time: " + s(a, "compile_date") + " " + s(a, "compile_time")});
    out.push_back({Mode::line, "ELF file SHA256: " + s(a, "elf_sha256")});
    out.push_back({Mode::line, "VYN-SDK: " + s(a, "sdk_version")});
    out.push_back({Mode::line, f("Secure version: %llu", u(a, "secure_version"))});
  } else if (has(img, "bootloader")) {
    const EventFields& bl = img.at("bootloader");
    title(out, "Bootloader information");
    out.push_back({Mode::line, f("Bootloader version: %llu", u(bl, "version"))});
    out.push_back({Mode::line, "VYN-SDK: " + s(bl, "sdk_version")});
    out.push_back({Mode::line, "Compile time: " + s(bl, "compile_time")});
  }
  return out;
}

// Reads bits from the lowest up and inserts each at the front, so the highest ends up first: 6
// yields 0, then 10, then 110, giving 0b110. Zero needs its own case because the loop would not
// run and would leave a bare 0b.
std::string binary_text(unsigned long long v) {
  if (v == 0) return "0b0";
  std::string bits;
  for (; v; v >>= 1) bits.insert(bits.begin(), (v & 1) ? '1' : '0');
  return "0b" + bits;
}

// Shows the raw flag word first, then explains single bits by name. The names come decoded in
// flag_bits, so this code does not depend on bit positions, and a name missing there reads as not
// set.
Pieces security_report(const EventFields& si) {
  Pieces out;
  title(out, "Security Information:");
  const unsigned long long flags = u(si, "flags");
  const EventFields& on = si.at("flag_bits");
  out.push_back({Mode::line, f("Flags: 0x%08llx (%s)", flags, binary_text(flags).c_str())});
  // Purposes are listed as plain numbers in the order given; an empty list prints as a pair of
  // parentheses.
  std::string purposes;
  for (const auto& p : si.at("key_purposes"))
    purposes += (purposes.empty() ? "" : ", ") + std::to_string(p.get<unsigned>());
  out.push_back({Mode::line, "Key Purposes: (" + purposes + ")"});
  // Both fields are required together; if either is missing, neither line appears.
  if (has(si, "chip_id") && has(si, "api_version")) {
    out.push_back({Mode::line, "Chip ID: " + std::to_string(u(si, "chip_id"))});
    out.push_back({Mode::line, "API Version: " + std::to_string(u(si, "api_version"))});
  }
  if (b(on, "SECURE_BOOT_EN")) {
    out.push_back({Mode::line, "Secure Boot: Enabled"});
    if (b(on, "SECURE_BOOT_AGGRESSIVE_REVOKE"))
      out.push_back({Mode::line, "Secure Boot Aggressive key revocation: Enabled"});
    // The index in this array is the key number printed below, so the order matters.
    const char* revoke[] = {"SECURE_BOOT_KEY_REVOKE0", "SECURE_BOOT_KEY_REVOKE1", "SECURE_BOOT_KEY_REVOKE2"};
    // The heading and its blank lines appear only if at least one key is revoked, which avoids an
    // empty section.
    if (b(on, revoke[0]) || b(on, revoke[1]) || b(on, revoke[2])) {
      out.push_back({Mode::line, "Secure Boot Key Revocation Status:"});
      out.push_back({Mode::line, ""});
      for (int i = 0; i < 3; ++i)
        if (b(on, revoke[i])) out.push_back({Mode::line, "\tSecure Boot Key" + std::to_string(i) + " is Revoked"});
      out.push_back({Mode::line, ""});
    }
  } else {
    out.push_back({Mode::line, "Secure Boot: Disabled"});
  }
  // The explicit std::string is needed because two plain character pointers cannot be added.
  out.push_back({Mode::line, std::string("Flash Encryption: ") + (b(si, "flash_encryption") ? "Enabled" : "Disabled")});
  out.push_back({Mode::line, f("%s: 0x%llx", s(si, "crypt_count_label").c_str(), u(si, "flash_crypt_cnt"))});
  if (b(on, "DIS_DOWNLOAD_DCACHE")) out.push_back({Mode::line, "Dcache in UART download mode: Disabled"});
  if (b(on, "DIS_DOWNLOAD_ICACHE")) out.push_back({Mode::line, "Icache in UART download mode: Disabled"});
  // A permanent disable takes precedence, so a chip with both bits set reports only the stronger
  // state.
  if (b(on, "HARD_DIS_JTAG"))
    out.push_back({Mode::line, "JTAG: Permenantly Disabled"});
  else if (b(on, "SOFT_DIS_JTAG"))
    out.push_back({Mode::line, "JTAG: Software Access Disabled"});
  if (b(on, "DIS_USB")) out.push_back({Mode::line, "USB Access: Disabled"});
  return out;
}

// Each code returns on its own, and fields are read only after the code has matched, so an event
// needs just the fields its own text uses. A required field that is missing throws instead of
// printing a partial message.
Pieces render_stage(const std::string& c, const EventFields& fl) {
  // Connecting and detecting
  if (c == "started") return line("quarvel v" + s(fl, "version"));
  if (c == "config_loaded")
    return line("Loaded custom configuration from " + s(fl, "path") +
                (b(fl, "from_environment") ? " (set with QUARVEL_CFGFILE)" : ""));
  if (c == "port_candidates") return line(f("Found %llu serial ports", u(fl, "count")));
  if (c == "trying_port") return line("Serial port " + s(fl, "port"));
  if (c == "port_selected") return line(s(fl, "selector") + (b(fl, "again") ? " is now " : " is ") + s(fl, "port"));
  // Starts a line that stays open: each sync_failed adds one dot and connect_ended closes it with
  // an empty line piece. Two failures thus show as "Connecting....." before the line ends.
  if (c == "connecting") return raw("Connecting...");
  if (c == "sync_failed") return raw(".");
  if (c == "connect_ended") return line("");
  // Left open as well; the fallback and chip_detected texts begin with a space because they
  // continue this line.
  if (c == "detecting_chip") return raw("Detecting chip type...");
  if (c == "detection_fallback") return line(" Unsupported detection protocol, switching and trying again...");
  if (c == "chip_detected") return line(" " + s(fl, "chip"));
  // Stub and baud rate
  if (c == "stub_already_running") return line("Stub is already running. No upload is necessary.");
  if (c == "uploading_stub") return line("Uploading stub...");
  if (c == "starting_stub") return line("Running stub...");
  if (c == "stub_running") return line("Stub running...");
  if (c == "changing_baud") return line(f("Changing baud rate to %llu", u(fl, "baud")));
  if (c == "baud_changed") return line("Changed.");
  if (c == "vddsdio_set") return line("VDDSDIO regulator set to " + s(fl, "voltage"));
  // Flash preparation
  if (c == "spi_attach") {
    const std::string source = s(fl, "source");
    if (source == "option") return line("Configuring SPI flash mode (" + s(fl, "connection") + ")...");
    if (source == "efuse")
      return line("Attaching flash from eFuses' SPI pads configuration(" + s(fl, "connection") + ")...");
    // Any source other than "option" or "efuse" lands here, and the connection field is not read
    // for it.
    return line("Enabling default SPI flash mode...");
  }
  if (c == "xmc_fixed") return line("XMC flash chip boot-up fix successful!");
  if (c == "configuring_flash_size") return line("Configuring flash size...");
  if (c == "flash_size_detected") return line("Auto-detected Flash size: " + s(fl, "flash_size"));
  // Commands
  if (c == "flash_block_erased") return line(f("Took %.2fs to erase flash block", d(fl, "seconds")));
  if (c == "compressed") return line(f("Compressed %llu bytes to %llu...", u(fl, "bytes"), u(fl, "compressed_bytes")));
  if (c == "flash_params_set") return line(f("Flash params set to 0x%04llx", u(fl, "flash_params")));
  if (c == "erase_range")
    return line(f("Flash will be erased from 0x%08llx to 0x%08llx...", u(fl, "start"), u(fl, "end")));
  if (c == "erasing_before_write") return line("Erasing flash...");
  if (c == "leaving") return lines({"", "Leaving..."});
  if (c == "verifying_written")
    return lines({"Verifying just-written flash...",
                  "(This option is deprecated, flash contents are now always read back after flashing.)"});
  if (c == "verifying")
    return line(f("Verifying 0x%llx (%llu) bytes @ 0x%08llx in flash against %s...", u(fl, "size"), u(fl, "size"),
                  u(fl, "address"), s(fl, "file").c_str()));
  if (c == "erasing_region") return line("Erasing region (may be slow depending on size)...");
  if (c == "erasing_flash") return line("Erasing flash (this may take a while)...");
  // The star takes the digit count from the argument before the value and requires an int, hence
  // the cast. Two hex digits go to each byte: a 2-byte status of 5 prints as 0x0005.
  if (c == "setting_flash_status")
    return line(f("Setting flash status: 0x%0*llx", static_cast<int>(u(fl, "bytes") * 2), u(fl, "value")));
  if (c == "ram_boot") return line("RAM boot...");
  // Ends with a space and no line end so that "done!" from segment_downloaded lands on the same
  // line.
  if (c == "downloading_segment")
    return raw(f("Downloading %llu bytes at %08llx... ", u(fl, "size"), u(fl, "address")));
  if (c == "segment_downloaded") return line("done!");
  if (c == "creating_image") return line("Creating " + s(fl, "chip") + " image...");
  if (c == "rom_segments_hidden") return line("ROM segments hidden - only RAM segments are visible to the ROM loader!");
  if (c == "sections_merged") {
    // Kept in a variable because it is both printed and used to choose the plural: 1 gives
    // "section", 2 gives "sections".
    const unsigned long long n = u(fl, "count");
    return line(f("Merged %llu ELF section%s", n, n > 1 ? "s" : ""));
  }
  if (c == "adding_file") return line(f("Adding %s at 0x%llx", s(fl, "file").c_str(), u(fl, "address")));
  // After the command
  if (c == "hard_reset") return line("Hard resetting via RTS pin...");
  if (c == "soft_reset") return line("Soft resetting...");
  if (c == "staying_in_stub") return line("Staying in flasher stub.");
  if (c == "staying_in_bootloader") return line("Staying in bootloader.");
  if (c == "exiting_immediately") return line("Exiting immediately.");
  if (c == "strapping_check_skipped") return line("QUARVEL_TESTING is set, ignoring strapping mode check");
  // An unmatched code gives an empty list, which both emit and event_text treat as nothing to
  // show.
  return {};
}

// Same scheme as render_stage. Most of the wording is fixed here, while values such as limits,
// offsets and expected IDs arrive ready in the fields; no check is made on whether the warning is
// justified.
Pieces render_warning(const std::string& c, const EventFields& fl) {
  if (c == "pid_unavailable") {
    // The reason selects the text, and the port is read only for the last, catch-all case. The
    // leading newline in each text sets it off from a line that may still be open; event_text
    // strips it.
    const std::string reason = s(fl, "reason");
    if (reason == "no_port_listing")
      return line("\nListing all serial ports is currently not available. Can't get device PID.");
    if (reason == "port_kind")
      return line("\nDevice PID identification is only supported on COM and /dev/ serial ports.");
    return line("\nFailed to get PID of a device on " + s(fl, "port") + ", using standard reset sequence.");
  }
  if (c == "connect_without_reset")
    return line("WARNING: Pre-connection option \"" + s(fl, "before") +
                "\" was selected. Connection may fail if the chip is not in bootloader or flasher stub mode.");
  if (c == "lines_not_supported")
    return line("WARNING: Chip was NOT reset. Setting RTS/DTR lines is not supported for port '" + s(fl, "port") +
                "'. Set --before and --after arguments to 'no_reset' and switch to bootloader manually to avoid this "
                "warning.");
  if (c == "port_failed") return line(s(fl, "port") + " failed to connect: " + s(fl, "error"));
  if (c == "unknown_chip_magic")
    return line(
        f("WARNING: This chip doesn't appear to be a %s (chip magic value 0x%08llx). Probably it is "
          "unsupported by this version of quarvel.",
          s(fl, "chip").c_str(), u(fl, "magic")));
  if (c == "chip_id_mismatch")
    return line("WARNING: Chip ID " + std::to_string(u(fl, "chip_id")) + " (" + s(fl, "chip_id_name") +
                ") doesn't match expected Chip ID " + std::to_string(u(fl, "expected_chip_id")) +
                ". quarvel may not work correctly.");
  // The estimate keeps two decimals while the normalized frequency is a whole number, so the two
  // fields are read with different types.
  if (c == "crystal_mismatch")
    return line(
        f("WARNING: Detected crystal freq %.2fMHz is quite different to normalized freq %lluMHz. "
          "Unsupported crystal in use?",
          d(fl, "estimated_mhz"), u(fl, "crystal_mhz")));
  if (c == "stub_unsupported_in_sdm")
    return line("WARNING: Stub loader is not supported in Secure Download Mode, setting --no-stub");
  if (c == "stub_disabled") return line("WARNING: Stub loader has been disabled for compatibility, setting --no-stub");
  if (c == "usb_serial_driver_note")
    return lines({"", "Note: If issues persist, try installing the WCH USB-to-Serial MacOS driver."});
  if (c == "baud_change_unsupported")
    return line(f("WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate %llu", u(fl, "baud")));
  // The emitter supplies the whole sentence here, and it is shown unchanged.
  if (c == "usb_pins_in_spi_connection") return line(s(fl, "text"));
  if (c == "flash_not_answering") {
    Pieces out = line(
        "WARNING: Failed to communicate with the flash chip, read/write operations will fail. Try checking the chip "
        "connections or removing any other hardware connected to IOs.");
    // The hint about GPIO pins is added as a second line only when the event says a connection was
    // given.
    if (b(fl, "spi_connection_given"))
      out.push_back(
          {Mode::line,
           "Some GPIO pins might be used by other peripherals, try using another --spi-connection combination."});
    return out;
  }
  if (c == "xmc_boot_failure")
    return line("WARNING: XMC flash chip boot-up failure detected! Running XMC25QHxxC startup flow");
  if (c == "xmc_fix_failed") return line("WARNING: XMC flash boot-up fix failed.");
  if (c == "stub_flash_size_limit")
    return line(
        "WARNING: Flasher stub doesn't fully support flash size larger than 16MB, in case of failure use --no-stub.");
  if (c == "cannot_leave_download_mode")
    return lines({"WARNING: " + s(fl, "chip") + " chip was placed into download mode using GPIO0.",
                  "quarvel can not exit the download mode over USB. To run the app, reset the chip manually.",
                  "To suppress this note, set --after option to 'no_reset'."});
  if (c == "read_flash_slow_failed") return line("Hint: Consider specifying flash size using '--flash_size' argument");
  if (c == "flash_size_not_detected")
    return line(f("Warning: Could not auto-detect Flash size (FlashID=0x%llx, SizeID=0x%llx), defaulting to 4MB",
                  u(fl, "flash_id"), u(fl, "size_id")));
  if (c == "no_chip_id") return line("Warning: " + s(fl, "chip") + " has no Chip ID. Reading MAC instead.");
  if (c == "unexpected_flash_crypt_config")
    return line(f("Unexpected FLASH_CRYPT_CONFIG value: 0x%llx", u(fl, "value")));
  if (c == "encryption_key_not_programmed") return line("Flash encryption key is not programmed");
  if (c == "encrypted_file_misaligned")
    return line(f("File %s address 0x%llx is not %llu byte aligned, can't flash encrypted", s(fl, "file").c_str(),
                  u(fl, "address"), u(fl, "alignment")));
  if (c == "erase_not_sector_aligned")
    return line(
        f("WARNING: Flash address 0x%08llx is not aligned to a 0x%llx byte flash sector. 0x%llx bytes before "
          "this address will be erased.",
          u(fl, "address"), u(fl, "sector_size"), u(fl, "bytes_before")));
  // The three digests go on separate lines; the one for erased flash lets a reader recognise a
  // region that holds only 0xFF.
  if (c == "digest_mismatch")
    return lines({"File  md5: " + s(fl, "file_md5"), "Flash md5: " + s(fl, "flash_md5"),
                  "MD5 of 0xFF is " + s(fl, "erased_md5")});
  if (c == "compress_with_encrypt")
    return lines({"", "WARNING: - compress and encrypt options are mutually exclusive ",
                  "Will flash " + s(fl, "file") + " uncompressed"});
  if (c == "empty_file") return line("WARNING: File " + s(fl, "file") + " is empty");
  if (c == "cannot_verify_encrypted") return line("WARNING: - cannot verify encrypted files, they will be ignored");
  if (c == "encrypted_not_compared")
    return line("Encrypted files cannot be compared with the flash: they are written whole.");
  if (c == "no_flash_digest") return line("This loader cannot compute flash digests: every sector is written.");
  // Images
  if (c == "hash_protected_image") {
    // The option name appears three times in the message, so it is read once and kept for all of
    // them.
    const std::string option = s(fl, "option");
    return line(
        f("Warning: Image file at 0x%llx is protected with a hash checksum, so not changing the flash %s "
          "setting. Use the %s=keep option instead of %s=%s in order to remove this warning, or use the "
          "--dont-append-digest option for the elf2image command in order to generate an image file without "
          "a hash checksum",
          u(fl, "address"), s(fl, "setting").c_str(), option.c_str(), option.c_str(), s(fl, "value").c_str()));
  }
  if (c == "not_an_image")
    return line(f("Warning: Image file at 0x%llx doesn't look like an image file, so not changing any flash settings.",
                  u(fl, "address")));
  if (c == "invalid_image")
    return line(f("Warning: Image file at 0x%llx is not a valid %s image, so not changing any flash settings.",
                  u(fl, "address"), s(fl, "chip").c_str()));
  if (c == "suspicious_segment")
    return line(f("WARNING: Suspicious segment 0x%llx, length %llu", u(fl, "address"), u(fl, "size")));
  if (c == "mmu_page_size_unsupported")
    return line("WARNING: Changing MMU page size is not supported on " + s(fl, "chip") + "! Defaulting to 64KB.");
  if (c == "unexpected_segment_count")
    return line(f("Warning: V2 header has unexpected \"segment\" count %llu (usually 4)", u(fl, "count")));
  if (c == "headers_disagree") {
    // Mode and size/freq are single bytes printed with two digits. Any other field value is
    // reported as an entry point address with eight digits, so a new kind of field needs its own
    // branch before that.
    const std::string field = s(fl, "field");
    if (field == "flash_mode")
      return line(
          f("WARNING: Flash mode value in first header (0x%02llx) disagrees with second (0x%02llx). Using "
            "second value.",
            u(fl, "first"), u(fl, "second")));
    if (field == "flash_size_freq")
      return line(
          f("WARNING: Flash size/freq value in first header (0x%02llx) disagrees with second (0x%02llx). "
            "Using second value.",
            u(fl, "first"), u(fl, "second")));
    return line(
        f("WARNING: Entrypoint address in first header (0x%08llx) disagrees with second header (0x%08llx). "
          "Using second value.",
          u(fl, "first"), u(fl, "second")));
  }
  if (c == "image_chip_id_mismatch")
    return line(
        f("Unexpected chip id in image. Expected %llu but value was %llu. Is this image for a different chip "
          "model?",
          u(fl, "expected_chip_id"), u(fl, "chip_id")));
  if (c == "segment_not_aligned") return line("Unable to align the segment!");
  if (c == "elf_strtab_type")
    return line(f("WARNING: ELF file has incorrect STRTAB section type 0x%02llx", u(fl, "type")));
  // Configuration
  if (c == "config_file_invalid") return line("Ignoring invalid config file " + s(fl, "path") + ": " + s(fl, "error"));
  if (c == "config_options_unknown") {
    // The plural follows the array size: one name gives "option", two or more give "options", and
    // the names are joined with commas.
    const EventFields& opts = fl.at("options");
    return line(std::string("Ignoring unknown config file option") + (opts.size() > 1 ? "s" : "") + ": " +
                join(opts, ", "));
  }
  return {};
}

// The operation field chooses the layout, not the event code. Every progress event must carry
// operation, done and total, since they are read before the choice; only a write also needs block,
// blocks and address.
Pieces render_progress(const EventFields& fl) {
  const std::string op = s(fl, "operation");
  const unsigned long long done = u(fl, "done"), total = u(fl, "total");
  if (op == "write") {
    // Raising the count to at least 1 keeps the division below defined when there are no blocks.
    // Block 3 of 12 shows 100 * 3 / 12 = 25 percent; the multiplication comes first because
    // integer division would otherwise drop the fraction.
    const unsigned long long blocks = std::max(u(fl, "blocks"), 1ULL);
    return {{Mode::overwrite,
             f("Writing at 0x%08llx... (%llu %%)", u(fl, "address") + done, 100ULL * u(fl, "block") / blocks)}};
  }
  if (op == "dump") return {{Mode::overwrite, f("%llu bytes read... (%llu %%)", done, done * 100 / total)}};
  if (op == "read") {
    // "bytes (percent %)" followed by as many backspaces as it has characters, so the
    // next report overwrites it; the last report ends the line instead. An empty read
    // has nothing left to do: it shows as complete.
    const unsigned long long percent = total ? done * 100 / total : 100;
    // With 512 of 1024 bytes the text is "512 (50 %)", ten characters long, so ten backspaces
    // follow it.
    std::string text = f("%llu (%llu %%)", done, percent);
    text += done == total ? std::string("\n") : std::string(text.size(), '\b');
    return raw(text);
  }
  return {};
}

std::string speed(double bits, double seconds, const char* word) {
  return seconds > 0 ? f(" (%s%.1f kbit/s)", word, bits / seconds / 1000) : "";
}

// Formats what a command produced. Results that end a running progress display use overwrite_last
// so that they take the place of the last progress text; the longer reports are handed to
// security_report and image_report.
Pieces render_result(const std::string& c, const EventFields& fl) {
  if (c == "chip") {
    // In secure download mode only the chip name is read, so the description may be absent there.
    if (b(fl, "secure_download_mode")) return line("Chip is " + s(fl, "chip") + " in Secure Download Mode");
    return line("Chip is " + s(fl, "description"));
  }
  if (c == "features") return line("Features: " + join(fl.at("features"), ", "));
  if (c == "crystal") return line(f("Crystal is %lluMHz", u(fl, "crystal_mhz")));
  if (c == "mac") {
    // Any of the three addresses may be missing. The base and extension lines also need the eui64
    // flag, and if nothing qualifies the list stays empty and nothing is printed.
    Pieces out;
    if (has(fl, "mac")) out.push_back({Mode::line, "MAC: " + s(fl, "mac")});
    if (b(fl, "eui64")) {
      if (has(fl, "base_mac")) out.push_back({Mode::line, "BASE MAC: " + s(fl, "base_mac")});
      if (has(fl, "mac_ext")) out.push_back({Mode::line, "MAC_EXT: " + s(fl, "mac_ext")});
    }
    return out;
  }
  if (c == "flash_size") return line("Detected flash size: " + s(fl, "flash_size"));
  if (c == "chip_id") return line(f("Chip ID: 0x%08llx", u(fl, "chip_id")));
  if (c == "flash_id") {
    Pieces out =
        lines({f("Manufacturer: %02llx", u(fl, "manufacturer")), f("Device: %04llx", u(fl, "device")),
               "Detected flash size: " + (has(fl, "flash_size") ? s(fl, "flash_size") : std::string("Unknown"))});
    // Only "quad" is compared; every other value present is shown as octal.
    if (has(fl, "flash_type"))
      out.push_back({Mode::line, std::string("Flash type set in eFuse: ") +
                                     (s(fl, "flash_type") == "quad" ? "quad (4 data lines)" : "octal (8 data lines)")});
    return out;
  }
  if (c == "memory") return line(f("0x%08llx = 0x%08llx", u(fl, "address"), u(fl, "value")));
  if (c == "memory_written")
    return line(f("Wrote %08llx, mask %08llx to %08llx", u(fl, "value"), u(fl, "mask"), u(fl, "address")));
  if (c == "flash_status") return line(f("Status value: 0x%04llx", u(fl, "value")));
  if (c == "flash_status_before" || c == "flash_status_after") {
    // Both labels are padded to 22 characters so that the before and after values line up under
    // each other.
    const char* label = c == "flash_status_before" ? "Initial flash status: " : "After flash status:   ";
    return line(label + f("0x%0*llx", static_cast<int>(u(fl, "bytes") * 2), u(fl, "value")));
  }
  if (c == "written") {
    const double t = d(fl, "seconds");
    // The speed counts the uncompressed bytes in both forms, which is why the compressed one is
    // marked "effective". The byte count is converted to double before the multiplication by 8.
    if (has(fl, "compressed_bytes"))
      return {{Mode::overwrite_last, f("Wrote %llu bytes (%llu compressed) at 0x%08llx in %.1f seconds%s...",
                                       u(fl, "bytes"), u(fl, "compressed_bytes"), u(fl, "address"), t,
                                       speed(static_cast<double>(u(fl, "bytes")) * 8.0, t, "effective ").c_str())}};
    return {
        {Mode::overwrite_last, f("Wrote %llu bytes at 0x%08llx in %.1f seconds%s...", u(fl, "bytes"), u(fl, "address"),
                                 t, speed(static_cast<double>(u(fl, "bytes")) * 8, t, "").c_str())}};
  }
  if (c == "digest_verified") return line("Hash of data verified.");
  if (c == "unchanged")
    return line(f("Skipped %llu of %llu sectors of %s: unchanged in flash.", u(fl, "skipped_sectors"), u(fl, "sectors"),
                  s(fl, "file").c_str()));
  if (c == "verified") {
    if (b(fl, "ok")) return line("-- verify OK (digest matched)");
    // Three kinds of failure are told apart: no differences field means only the digests were
    // compared, an empty list means the read-back found no differing byte, and a filled list is
    // printed in full.
    if (!fl.contains("differences")) return line("-- verify FAILED (digest mismatch)");
    const EventFields& diff = fl.at("differences");
    // This must come before the summary below, because front() on an empty array is undefined.
    if (diff.empty()) return line("-- verify FAILED: digest mismatch, but the data read back shows no differing byte");
    Pieces out =
        line(f("-- verify FAILED: %zu differences, first @ 0x%08llx", diff.size(), u(diff.front(), "address")));
    // One row for each difference, with the address, the flash value and then the file value. The
    // list is not shortened, so a large mismatch gives as many lines.
    for (const auto& x : diff)
      out.push_back({Mode::line, f("   %08llx %02llx %02llx", u(x, "address"), u(x, "flash"), u(x, "file"))});
    return out;
  }
  if (c == "read") {
    const double t = d(fl, "seconds");
    return {
        {Mode::overwrite_last, f("Read %llu bytes at 0x%08llx in %.1f seconds%s...", u(fl, "bytes"), u(fl, "address"),
                                 t, speed(static_cast<double>(u(fl, "bytes")) * 8, t, "").c_str())}};
  }
  // The first piece replaces the running byte count, and the second adds a line of its own after
  // it.
  if (c == "dump") return {{Mode::overwrite_last, f("Read %llu bytes", u(fl, "bytes"))}, {Mode::line, "Done!"}};
  if (c == "region_erase") return line(f("Erase completed successfully in %.1f seconds.", d(fl, "seconds")));
  if (c == "chip_erase") return line(f("Chip erase completed successfully in %.1fs", d(fl, "seconds")));
  if (c == "load_ram") return line(f("All segments done, executing at %08llx", u(fl, "entry_point")));
  if (c == "security_info") return security_report(fl);
  if (c == "version") return line(s(fl, "version"));
  if (c == "ports") {
    const EventFields& ports = fl.at("ports");
    if (ports.empty()) return line("No serial ports found.");
    Pieces out;
    for (const auto& p : ports) {
      std::string text = s(p, "summary");
      const EventFields& selectors = p.at("selectors");
      // A port without selectors can still be chosen by its name, and the text says so rather than
      // ending in an empty list.
      if (selectors.empty()) {
        text += " select: by name only";
      } else {
        text += " select:";
        for (const auto& sel : selectors) text += " " + sel.get<std::string>();
      }
      out.push_back({Mode::line, text});
    }
    return out;
  }
  if (c == "image_file") return line(f("File size: %llu (bytes)", u(fl, "size")));
  if (c == "image_type") return line("Detected image type: " + s(fl, "chip"));
  if (c == "image") return image_report(fl);
  if (c == "image_created") return line("Successfully created " + s(fl, "chip") + " image.");
  if (c == "merged") {
    // The UF2 text does not mention an offset, so target_offset is read only for the other
    // formats.
    if (s(fl, "format") == "uf2")
      return line(f("Wrote 0x%llx bytes to file %s, ready to be flashed with any VYN USB Bridge", u(fl, "bytes"),
                    s(fl, "output").c_str()));
    return line(f("Wrote 0x%llx bytes to file %s, ready to flash to offset 0x%llx", u(fl, "bytes"),
                  s(fl, "output").c_str(), u(fl, "target_offset")));
  }
  return {};
}

}  // namespace

// The one place where event kinds meet their renderers; emit and event_text both go through it, so
// their wording stays the same. A trace event needs only its text field, whatever its code.
std::vector<TextPiece> render_event(const Event& e) {
  switch (e.kind) {
    case EventKind::stage:
      return render_stage(e.code, e.fields);
    case EventKind::warning:
      return render_warning(e.code, e.fields);
    case EventKind::progress:
      return render_progress(e.fields);
    case EventKind::result:
      return render_result(e.code, e.fields);
    case EventKind::trace:
      return line(s(e.fields, "text"));
  }
  // Reached only for a kind outside the cases above, which then prints nothing.
  return {};
}

std::string event_text(const Event& e) {
  std::string out;
  for (const TextPiece& p : render_event(e)) {
    // A newline goes in only between pieces and not after one that already ends the text, so inner
    // blank lines collapse: "A", "" and "B" become A, newline, B. An empty first piece leaves the
    // text empty and adds no newline.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += p.text;
  }
  // Leading blank lines only space the human report.
  out.erase(0, out.find_first_not_of('\n') == std::string::npos ? out.size() : out.find_first_not_of('\n'));
  return out;
}

void HumanPrinter::emit(const Event& e) {
  // A console given to the printer takes precedence; without one, the shared console is looked up
  // for each event.
  Console& out = console_ ? *console_ : Console::get();
  // Pieces are sent in list order, and one event may mix modes, as the dump result does.
  for (const TextPiece& p : render_event(e)) {
    switch (p.mode) {
      case Mode::line:
        out.line(p.text);
        break;
      // Raw text has no line end, so it is flushed at once; otherwise a progress dot could sit in
      // a buffer while the next step is running.
      case Mode::raw:
        out.write(p.text);
        out.flush();
        break;
      // The flag separates an interim report, which the next one may replace, from the final text
      // of the series.
      case Mode::overwrite:
        out.overwrite(p.text, false);
        break;
      case Mode::overwrite_last:
        out.overwrite(p.text, true);
        break;
    }
  }
}

}  // namespace quarvel
