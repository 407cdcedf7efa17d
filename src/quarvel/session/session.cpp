/*
 * Carries work on one chip from connecting to leaving it: starting the stub, raising the baud
 * rate, then attaching, checking, sizing and writing the flash. The methods share one current
 * loader, which the session either owns or borrows from the caller; close() touches the port only
 * when it is owned. Several steps behave differently with a stub running or in Secure Download
 * Mode, so the stub has to be started before the flash is touched. Findings go out as events.
 */
#include "quarvel/session/session.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <zlib.h>

#include "quarvel/session/detect_chip.hpp"
#include "quarvel/session/flash_size.hpp"
#include "quarvel/targets/factory.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/printf_format.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {

// A normal connect starts at the ROM's rate or below, and change_baud raises it later. With
// "no_reset_no_sync" nothing is synchronised, so the requested rate must be the one the chip
// already uses.
uint32_t initial_baud(const ConnectSettings& settings) {
  return settings.before == "no_reset_no_sync" ? settings.baud
                                               : std::min<uint32_t>(VYNLoader::VYN_ROM_BAUD, settings.baud);
}

std::unique_ptr<VYNLoader> connect_chip(const std::string& port, const ConnectSettings& settings,
                                        const LinkContext& link, EventSink& events) {
  const uint32_t baud = initial_baud(settings);
  if (settings.chip == "auto")
    return detect_chip(port, baud, settings.before, settings.trace, settings.attempts, link, events);
  std::unique_ptr<VYNLoader> loader = make_rom_loader(settings.chip, port, baud, settings.trace, link);
  if (!loader) throw FatalError("Unknown chip " + settings.chip);
  loader->set_events(events);
  try {
    loader->connect(settings.before, settings.attempts);
  } catch (...) {
    // Closed by hand so that a failed connect releases the port before the error goes on.
    if (loader->port()) loader->port()->close();
    throw;
  }
  return loader;
}

std::pair<std::string, uint32_t> _define_spi_conn(std::span<const uint32_t> pins) {
  if (pins.size() != 5) throw FatalError("SPI connection needs five pin numbers (CLK,Q,D,HD,CS).");
  const uint32_t clk = pins[0], q = pins[1], d = pins[2], hd = pins[3], cs = pins[4];
  // Six bits per pin, with HD above CS although CS comes last in the list. Pins 6,17,8,11,16 give
  // 0x0B408446. Nothing is masked, so pins must be below 64: a CLK of 64 would set the lowest bit
  // of Q.
  const uint32_t value = (hd << 24) | (cs << 18) | (d << 12) | (q << 6) | clk;
  return {strfmt("CLK:%u, Q:%u, D:%u, HD:%u, CS:%u", clk, q, d, hd, cs), value};
}

// The vendor byte alone is not enough: the capacity must also lie in the range for its type,
// bounds included. An ID that fails this may still come from an XMC part, which flash_xmc_startup
// finds out.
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
  // The SFDP area is a second source for the vendor, so an XMC part is recognised even when its ID
  // came out wrong.
  if (loader.read_spiflash_sfdp(0x10, 8) != XMC_VENDOR_ID) return;  // not an XMC part

  loader.events().warning("xmc_boot_failure");
  loader.run_spiflash_command(0xB9);
  loader.run_spiflash_command(0x79);
  loader.run_spiflash_command(0xFF);
  loader.clock().sleep_for(std::chrono::milliseconds(2));
  loader.run_spiflash_command(0xAB);
  loader.clock().sleep_for(std::chrono::microseconds(20));
  // Without this the check below could judge the ID remembered from before the sequence.
  loader.forget_flash_id();
  if (!is_xmc_chip_strict(loader)) {
    loader.events().warning("xmc_fix_failed");
  } else {
    loader.events().stage("xmc_fixed");
  }
}

// An exception leaving a destructor would end the program, so a failing close is swallowed.
Session::~Session() {
  try {
    close();
  } catch (...) {  // a port that fails to close has nothing more to lose
  }
}

void Session::connect(const std::string& port, const ConnectSettings& settings) {
  adopt(connect_chip(port, settings, link_, *events_));
}

void Session::adopt(std::unique_ptr<VYNLoader> loader) {
  loader->set_events(*events_);
  // The plain pointer is taken before the move, which leaves `loader` empty.
  loader_ = loader.get();
  owned_ = std::move(loader);
  owns_port_ = true;
}

// The loader is only borrowed: the caller must keep it alive while the session uses it, and its
// port stays open after close().
void Session::adopt(VYNLoader& connected) {
  connected.set_events(*events_);
  loader_ = &connected;
  owns_port_ = false;
}

StubStart Session::start_stub() {
  VYNLoader& l = loader();
  // Comes first, so Secure Download Mode rules out the stub even for a loader already in stub
  // state.
  if (l.secure_download_mode) {
    events_->warning("stub_unsupported_in_sdm");
    return StubStart::not_in_sdm;
  }
  // The disabled mark only prevents an upload; a stub that is already running is still used.
  if (!l.is_stub() && l.stub_is_disabled) {
    events_->warning("stub_disabled");
    return StubStart::disabled;
  }
  if (l.is_stub()) {
    // Detection found the stub running, or a caller of the library handed over a loader
    // that already talks to it: uploading it again would overwrite the running program.
    events_->stage("stub_already_running");
    return StubStart::already_running;
  }
  try {
    l.run_stub();
  } catch (...) {
#ifdef __APPLE__
    if (l._get_pid() == 0x55D4) events_->warning("usb_serial_driver_note");
#endif
    throw;
  }
  return StubStart::uploaded;
}

void Session::change_baud(uint32_t baud, uint32_t from) {
  // The rate is only ever raised: a request at or below the connected rate leaves the link as it
  // is.
  if (baud <= from) return;
  try {
    loader().change_baud(baud);
  } catch (const NotImplementedInROMError&) {
    // Not an error: the job goes on at the rate it connected with.
    events_->warning("baud_change_unsupported", {{"baud", from}});
  }
}

// A connection given by the caller wins. Without one, the flash is attached here only when `rom`
// says that no stub does the work.
void Session::attach_flash(const std::optional<SpiConnection>& spi, bool rom) {
  VYNLoader& l = loader();
  const bool sdm = l.secure_download_mode;
  if (spi) {
    std::string text;
    uint32_t value = 0;
    if (spi->name == "SPI") {
      text = "SPI";
      value = 0;
    } else if (spi->name == "HSPI") {
      text = "HSPI";
      value = 1;
    } else {
      // Checked before packing, which does no range check of its own.
      l.check_spi_connection(spi->pins);
      std::tie(text, value) = _define_spi_conn(spi->pins);
    }
    events_->stage("spi_attach", {{"source", "option"}, {"connection", text}, {"value", value}});
    l.flash_spi_attach(value);
  } else if (rom) {
    if (!l.def().quirks.SPI_PADS_IN_EFUSE || sdm) {
      events_->stage("spi_attach", {{"source", "default"}, {"value", 0}});
      l.flash_spi_attach(0);
    } else {
      const std::array<uint32_t, 5> pads = l.get_chip_spi_pads();
      auto [text, value] = _define_spi_conn(pads);
      // Five zero pads pack to 0, the same value as the default connection, so the event names
      // that as the source.
      if (std::any_of(pads.begin(), pads.end(), [](uint32_t p) { return p != 0; })) {
        events_->stage("spi_attach", {{"source", "efuse"}, {"connection", text}, {"value", value}});
      } else {
        events_->stage("spi_attach", {{"source", "default"}, {"value", value}});
      }
      l.flash_spi_attach(value);
    }
  }
  // With a stub running and no override the stub has attached the flash itself.
}

void Session::check_flash(bool spi_given) {
  VYNLoader& l = loader();
  if (l.secure_download_mode) return;
  uint32_t id = 0;
  try {
    id = l.flash_id();
  } catch (const FatalError& e) {
    // Keeps the kind and the cause of the first error, so callers can still tell failures apart
    // under the new text.
    FatalError wrapped(std::string("Unable to verify flash chip connection (") + e.what() + ").", e.kind());
    wrapped.with_cause(std::current_exception());
    throw wrapped;
  }
  // All zeros or all ones suggest that nothing drives the data line. It is only a warning, and the
  // job goes on.
  if (id == 0xFFFFFF || id == 0) {
    events_->warning("flash_not_answering", {{"flash_id", id}, {"spi_connection_given", spi_given}});
  }
  try {
    flash_xmc_startup(l);
  } catch (const FatalError& e) {
    // The startup sequence is a best effort, so its failure is traced and does not stop the job.
    l.trace("Unable to perform XMC flash chip startup sequence (%s).", std::string(e.what()));
  }
}

std::optional<std::string> Session::set_flash_size(const std::optional<std::string>& given) {
  VYNLoader& l = loader();
  events_->stage("configuring_flash_size");
  std::optional<std::string> size;
  if (given == std::string("detect")) {
    size = detect_flash_size(l, true);
  } else if (given == std::string("keep")) {
    size = detect_flash_size(l);
  } else {
    size = given;
  }
  // Reached when no value was given or when "keep" found no known size; the chip's flash
  // parameters then stay as they were.
  if (!size) return std::nullopt;
  const uint64_t bytes = flash_size_bytes(*size);
  l.flash_set_parameters(bytes);
  events_->stage("flash_size_set", {{"flash_size", *size}, {"bytes", bytes}});
  if (l.is_stub() && !l.def().quirks.STUB_HANDLES_OVER_16MB && bytes > STUB_FLASH_LIMIT)
    events_->warning("stub_flash_size_limit", {{"flash_size", bytes}});
  return size;
}

uint64_t Session::size_to_end(int64_t start) {
  VYNLoader& l = loader();
  if (l.secure_download_mode) {
    throw FatalError("Detecting flash size is not supported in secure download mode. Set an exact size value.");
  }
  const std::optional<std::string> size = detected_flash_size((l.flash_id() >> 16) & 0xFF);
  if (!size) throw FatalError("Detecting flash size failed. Set an exact size value.");
  events_->result("flash_size", {{"flash_size", *size}});
  const auto bytes = static_cast<int64_t>(flash_size_bytes(*size));
  // "all" means up to the end of the flash, wherever the range starts.
  if (start >= bytes) {
    throw FatalError(
        strfmt("Start address 0x%llx is beyond the end of the flash.", static_cast<unsigned long long>(start)));
  }
  // The rest of the flash: from 0x700000 on a flash of 0x800000 bytes this is 0x100000. A negative
  // start counts as 0.
  return static_cast<uint64_t>(bytes - std::max<int64_t>(start, 0));
}

// `end` is the first address after the range, so a range that stops exactly at the limit gives no
// warning.
void Session::check_stub_range(int64_t end) {
  const VYNLoader& l = loader();
  if (l.is_stub() && !l.def().quirks.STUB_HANDLES_OVER_16MB && end > static_cast<int64_t>(STUB_FLASH_LIMIT))
    events_->warning("stub_flash_size_limit", {{"end", end}});
}

void Session::leave(std::string_view after) {
  VYNLoader& l = loader();
  if (after == "hard_reset") {
    l.hard_reset();
  } else if (after == "soft_reset") {
    events_->stage("soft_reset");
    l.soft_reset(false);
  } else if (after == "no_reset_stub") {
    events_->stage("staying_in_stub");
  } else {
    // Any other word ends here too. A running stub is left through a soft reset, while a loader
    // not in stub state needs no command.
    events_->stage("staying_in_bootloader");
    if (l.is_stub()) l.soft_reset(true);
  }
}

BlocksWritten Session::write_flash(uint32_t address, std::span<const uint8_t> data, const BlockProgress& progress) {
  VYNLoader& l = loader();
  Bytes padded(data.begin(), data.end());
  // Rounds up to whole words: 10 bytes become 12, the last two 0xFF.
  padded.resize((padded.size() + 3) / 4 * 4, 0xFF);
  BlockWrite w;
  w.address = address;
  // `w` holds only views, so `padded` and `deflated` must outlive write_blocks and keep their size
  // from here on.
  w.data = padded;
  Bytes deflated;
  const bool compress = l.is_stub();
  if (compress) {
    // The worst-case size; compress2 then sets `length` to the real one, and the view is taken
    // only after the buffer is cut to it.
    uLongf length = compressBound(static_cast<uLong>(padded.size()));
    deflated.resize(length);
    if (compress2(deflated.data(), &length, padded.data(), static_cast<uLong>(padded.size()), 9) != Z_OK)
      throw FatalError("Cannot compress the data to write");
    deflated.resize(length);
    w.compressed = std::span<const uint8_t>(deflated);
  }
  const BlocksWritten done = write_blocks(l, w, progress);
  if (!l.secure_download_mode) {
    try {
      // The digest covers the padded copy, since the padding was written as well.
      if (!check_digest(l, address, static_cast<uint32_t>(padded.size()), md5_hex(padded)).matches)
        throw FatalError("MD5 of file does not match data in flash!", ErrorKind::verify_failed);
    } catch (const NotImplementedInROMError&) {  // this ROM has no digest command
    }
  }
  if (l.is_stub()) {
    // An empty begin ends the write; the stub keeps answering afterwards.
    l.flash_begin(0, 0);
    if (compress)
      l.flash_defl_finish(false);
    else
      l.flash_finish(false);
  }
  return done;
}

void Session::close() {
  if (!owns_port_ || !loader_) return;
  // Cleared before closing, so a close that throws is not tried again by the destructor.
  owns_port_ = false;
  if (loader_->port()) loader_->port()->close();
}

}  // namespace quarvel
