// One chip on one link, from connecting to letting it go: the one loader that talks to
// it (the ROM first, then the stub, as a state of that loader), the stub upload, the
// baud change, the flash attach, its start-up quirks and its size. The front end decides which port and
// which steps (from the command line); a program linking the library calls the same
// steps itself. Everything the session has to say goes to its event sink.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quarvel/loader/loader.hpp"
#include "quarvel/session/flash_blocks.hpp"
#include "quarvel/session/spi_connection.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

// How to reach the chip on a port.
struct ConnectSettings {
  std::string chip = "auto";  // a catalogue chip's normalized name, or "auto" to detect it
  // The rate to work at. Connecting starts at the ROM's rate (or at this one when the
  // chip is not reset and not synchronised, as it already talks at it).
  uint32_t baud = VYNLoader::VYN_ROM_BAUD;
  std::string before = "default_reset";  // a --before value
  std::optional<int> attempts;           // connection attempts; the link settings' count when none
  bool trace = false;
};

// The rate the session connects at for `settings`.
uint32_t initial_baud(const ConnectSettings& settings);

// A connected loader for the chip on `port` (by name or URL): detection for "auto", else
// that catalogue chip. FatalError for an unknown chip name or a chip that does not answer.
// The loader keeps `link` (settings and clock).
std::unique_ptr<VYNLoader> connect_chip(const std::string& port, const ConnectSettings& settings,
                                        const LinkContext& link = {}, EventSink& events = null_events());

// What starting the stub came to.
enum class StubStart {
  uploaded,         // uploaded and answering
  already_running,  // the loader talked to a stub already
  not_in_sdm,       // Secure Download Mode: the ROM does the work
  disabled,         // this chip's stub is disabled for compatibility: the ROM does the work
};

// JEDEC manufacturer ID of XMC flash chips.
inline constexpr uint32_t XMC_VENDOR_ID = 0x20;
// Flash the stub flasher addresses fully unless the chip's stub handles more.
inline constexpr uint64_t STUB_FLASH_LIMIT = 0x1000000;

// Pins in the order CLK, Q, D, HD, CS to their text and the attach word.
std::pair<std::string, uint32_t> _define_spi_conn(std::span<const uint32_t> pins);
// The attached flash is a known XMC part (from its JEDEC ID).
bool is_xmc_chip_strict(VYNLoader& loader);
// Wakes an XMC flash that failed to come up at boot.
void flash_xmc_startup(VYNLoader& loader);

class Session {
 public:
  // `link` holds the link settings (time-outs, attempts, reset timing; the built-in
  // values unless given, no configuration file is read) and the clock its pauses run on;
  // the loaders the session connects keep both.
  explicit Session(const LinkContext& link = {}, EventSink& events = null_events()) : link_(link), events_(&events) {}
  // Closes the port of a chip the session connected itself.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects to the chip on `port`.
  void connect(const std::string& port, const ConnectSettings& settings);
  // Takes a loader that is already connected, with the settings and clock it was given:
  // one handed over whole has its port closed by the session, one lent stays open.
  void adopt(std::unique_ptr<VYNLoader> loader);
  void adopt(VYNLoader& connected);

  bool connected() const { return loader_ != nullptr; }
  // The loader that talks to the chip, for the whole session: starting the stub puts it
  // in stub state, so a reference taken before stays good.
  VYNLoader& loader() const { return *loader_; }
  EventSink& events() const { return *events_; }
  const LinkContext& link() const { return link_; }

  // Starts the stub flasher unless the chip cannot run it here; the loader is then in
  // stub state.
  StubStart start_stub();
  // Switches the link to `baud` when that is above `from` (the rate connected at); a
  // ROM that cannot keeps the rate with a warning.
  void change_baud(uint32_t baud, uint32_t from);
  // Attaches the SPI flash: through `spi` when given, else as the ROM needs it (`rom`:
  // the run goes without stub); a stub attaches the flash itself.
  void attach_flash(const std::optional<SpiConnection>& spi, bool rom);
  // Asks the flash for its ID (a warning when nothing answers, `spi_given` adding a
  // hint) and wakes an XMC part that did not start. Not in Secure Download Mode.
  void check_flash(bool spi_given);
  // Sets the flash size the loader works with: a size text, "detect" or "keep" (the
  // attached flash's own). Returns the size set, or none when nothing was given or found.
  std::optional<std::string> set_flash_size(const std::optional<std::string>& given);
  // The bytes from `start` to the end of the attached flash (a size of "all").
  uint64_t size_to_end(int64_t start);
  // Warns when a range ends beyond what the running stub addresses fully.
  void check_stub_range(int64_t end);
  // Writes `data` at `address` (padded with 0xFF to a word), deflated when the stub runs,
  // then proves it by the flash digest where the chip computes one: a mismatch is an
  // Error of kind verify_failed. The write is ended, so the next may follow or the chip
  // be let go. For one file at a time; write_flash plans several files, encryption and
  // skipping unchanged sectors on top of the same block loop.
  BlocksWritten write_flash(uint32_t address, std::span<const uint8_t> data, const BlockProgress& progress = {});
  // The after-action: "hard_reset", "soft_reset", "no_reset_stub" or "no_reset".
  void leave(std::string_view after);
  // Closes the port now when the session connected it.
  void close();

 private:
  LinkContext link_;
  EventSink* events_;
  std::unique_ptr<VYNLoader> owned_;  // when handed over whole
  VYNLoader* loader_ = nullptr;
  bool owns_port_ = false;
};

}  // namespace quarvel
