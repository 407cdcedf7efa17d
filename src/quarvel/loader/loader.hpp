// VYNLoader: the host end of the serial bootloader protocol, for any chip. The chip is a
// value handed in (quarvel/loader/chip.hpp: a row of constants and a strategy for what is
// code); whether the ROM or the stub flasher answers is a state of the loader. Sections
// are owned by different developers; edit only your own section.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/config/link_settings.hpp"
#include "quarvel/link/reset.hpp"
#include "quarvel/link/slip.hpp"
#include "quarvel/link/slip_trace.hpp"
#include "quarvel/link/transport.hpp"
#include "quarvel/loader/chip.hpp"
#include "quarvel/util/clock.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

struct StubFlasher;

// What the builder of a loader hands it: the link's time-outs and counts (the front
// end reads them from the configuration; the built-in values otherwise) and the clock
// its pauses and read deadlines run on. The loader never looks for either itself.
struct LinkContext {
  LinkSettings settings;
  Clock* clock = &system_clock();
};

// Values read once from the chip or the port and then reused, by the ROM and by the
// stub alike: they describe the chip, not who answers for it.
struct LoaderCache {
  std::optional<uint32_t> flash_id;
  std::optional<uint32_t> chip_id;
  std::optional<uint32_t> uart_no;
  std::optional<uint16_t> usb_pid;
};

// A reply to one request: its value word and its data (payload plus status bytes).
struct CommandReply {
  uint32_t value = 0;
  Bytes data;
};

// What check_command returns: the payload when the reply carries one beyond the status
// bytes, otherwise only the value word is meaningful.
struct CheckResult {
  uint32_t value = 0;
  std::optional<Bytes> payload;
};

class VYNLoader {
 public:
  // ======================================================================
  // Link: port, framing, commands, registers. Owner: link.
  // ======================================================================

  // Opcodes.
  static constexpr uint8_t VYN_FLASH_BEGIN = 0x02;
  static constexpr uint8_t VYN_FLASH_DATA = 0x03;
  static constexpr uint8_t VYN_FLASH_END = 0x04;
  static constexpr uint8_t VYN_MEM_BEGIN = 0x05;
  static constexpr uint8_t VYN_MEM_END = 0x06;
  static constexpr uint8_t VYN_MEM_DATA = 0x07;
  static constexpr uint8_t VYN_SYNC = 0x08;
  static constexpr uint8_t VYN_WRITE_REG = 0x09;
  static constexpr uint8_t VYN_READ_REG = 0x0A;
  static constexpr uint8_t VYN_SPI_SET_PARAMS = 0x0B;
  static constexpr uint8_t VYN_SPI_ATTACH = 0x0D;
  static constexpr uint8_t VYN_READ_FLASH_SLOW = 0x0E;
  static constexpr uint8_t VYN_CHANGE_BAUDRATE = 0x0F;
  static constexpr uint8_t VYN_FLASH_DEFL_BEGIN = 0x10;
  static constexpr uint8_t VYN_FLASH_DEFL_DATA = 0x11;
  static constexpr uint8_t VYN_FLASH_DEFL_END = 0x12;
  static constexpr uint8_t VYN_SPI_FLASH_MD5 = 0x13;
  static constexpr uint8_t VYN_GET_SECURITY_INFO = 0x14;
  static constexpr uint8_t VYN_ERASE_FLASH = 0xD0;
  static constexpr uint8_t VYN_ERASE_REGION = 0xD1;
  static constexpr uint8_t VYN_READ_FLASH = 0xD2;
  static constexpr uint8_t VYN_RUN_USER_CODE = 0xD3;
  static constexpr uint8_t VYN_FLASH_ENCRYPT_DATA = 0xD4;

  // Protocol and base constants that no chip changes.
  static constexpr std::string_view DEFAULT_PORT = "/dev/ttyUSB0";
  static constexpr uint8_t ROM_INVALID_RECV_MSG = 5;
  static constexpr uint32_t VYN_ROM_BAUD = 115200;
  static constexpr uint8_t VYN_IMAGE_MAGIC = 0xE9;
  static constexpr uint8_t VYN_CHECKSUM_MAGIC = 0xEF;
  static constexpr uint32_t CHIP_DETECT_MAGIC_REG_ADDR = 0x40001000;
  static constexpr uint32_t UART_CLKDIV_MASK = 0xFFFFF;
  static constexpr uint16_t USB_JTAG_SERIAL_PID = 0x1001;

  // The "Could not open ..." message for a port that failed with `error`, with a hint
  // when the error suggests one. `os_errno` is the failing call's error number, 0 when
  // the platform gave none (the text is then read for it). `details` (what the system
  // told about the device, link/port_access.hpp) take the hint's place when there are any.
  static std::string could_not_open_message(const std::string& port, const std::string& error, int os_errno = 0,
                                            const std::string& details = {});

  // Opens the port by name (exclusive access) or takes a port that is already open.
  // Raises FatalError "Could not open ..." when the named port cannot be opened.
  // Without a chip: the generic loader that detection starts with.
  explicit VYNLoader(const std::string& port, uint32_t baud = VYN_ROM_BAUD, bool trace_enabled = false,
                     const LinkContext& link = {});
  explicit VYNLoader(std::shared_ptr<Transport> port, uint32_t baud = VYN_ROM_BAUD, bool trace_enabled = false,
                     const LinkContext& link = {});
  // For a known chip, talking to its ROM.
  VYNLoader(const std::string& port, const Chip& chip, uint32_t baud = VYN_ROM_BAUD, bool trace_enabled = false,
            const LinkContext& link = {});
  VYNLoader(std::shared_ptr<Transport> port, const Chip& chip, uint32_t baud = VYN_ROM_BAUD, bool trace_enabled = false,
            const LinkContext& link = {});
  virtual ~VYNLoader();
  VYNLoader(const VYNLoader&) = delete;
  VYNLoader& operator=(const VYNLoader&) = delete;

  // The chip this loader talks to; the generic loader (used for detection) is "Ondrel device".
  const Chip& chip() const { return chip_; }
  const ChipDef& def() const { return *chip_.def; }
  std::string_view chip_name() const { return def().CHIP_NAME; }
  // Whether the stub flasher, not the ROM, answers: a state of this one object, which
  // run_stub (or switch_to_stub) changes in place for everyone holding it.
  bool is_stub() const { return stub_; }
  uint32_t status_bytes_length() const { return stub_ ? 2 : def().STATUS_BYTES_LENGTH; }

  // Block sizes: the chip's constants in the current state unless this object overrides
  // them (USB consoles).
  uint32_t vyn_ram_block() const { return ram_block_override_.value_or(def().VYN_RAM_BLOCK); }
  uint32_t flash_write_size() const {
    return flash_write_size_override_.value_or(stub_ ? STUB_FLASH_WRITE_SIZE : def().FLASH_WRITE_SIZE);
  }
  void set_vyn_ram_block(uint32_t size) { ram_block_override_ = size; }
  void set_flash_write_size(uint32_t size) { flash_write_size_override_ = size; }

  const std::shared_ptr<Transport>& port() const { return _port; }
  const LinkContext& link_context() const { return link_; }
  const LinkSettings& settings() const { return link_.settings; }
  Clock& clock() const { return *link_.clock; }
  // Settings changed after construction apply from the next request on (the port's
  // write time-out was set when it was taken).
  void set_settings(const LinkSettings& settings) { link_.settings = settings; }
  // Name of the open port.
  const std::string& serial_port() const { return _port->name(); }
  bool trace_enabled() const { return tracer_.enabled(); }

  // Where this connection reports stages, progress, warnings, values and trace lines.
  // Nothing is shown unless a sink is set.
  EventSink& events() const { return *events_; }
  void set_events(EventSink& sink) {
    events_ = &sink;
    tracer_.set_sink(sink);
  }

  void _set_port_baudrate(uint32_t baud);
  // The next whole packet from the SLIP reader, complete by `deadline` (an instant on
  // clock(), deadline_after(clock(), seconds)); each port read waits what is left of it.
  Bytes read(Deadline deadline);
  // Frames one packet and writes it in one port write.
  void write(std::span<const uint8_t> packet);
  // The same for a packet in pieces (header, then data where it lies).
  void write(std::span<const std::span<const uint8_t>> parts);

  // One trace line when tracing is on; printf-style, HexFormatter and string arguments
  // go with %s. Arguments reach printf as they are: pass int for %d, unsigned for %u.
  template <typename... Args>
  void trace(const char* fmt, const Args&... args) {
    tracer_(fmt, args...);
  }

  static uint8_t checksum(std::span<const uint8_t> data, uint8_t state = VYN_CHECKSUM_MAGIC);

  // Sends one request (when `op` is given) and returns the matching reply; nothing when
  // no response is wanted. `timeout` absent means DEFAULT_TIMEOUT, capped at MAX_TIMEOUT;
  // it bounds the whole exchange (one deadline on clock()), not each wait for a byte.
  std::optional<CommandReply> command(std::optional<uint8_t> op = std::nullopt, const Bytes& data = {},
                                      uint32_t chk = 0, bool wait_response = true,
                                      std::optional<double> timeout = std::nullopt);
  // command plus the status check; `op_description` follows "Failed to ".
  CheckResult check_command(std::string_view op_description, std::optional<uint8_t> op = std::nullopt,
                            const Bytes& data = {}, uint32_t chk = 0, std::optional<double> timeout = std::nullopt);
  // A request's data in pieces, sent as one: a data block's sub-header and its payload
  // in place, so the payload is copied only by the framing.
  using DataParts = std::span<const std::span<const uint8_t>>;
  std::optional<CommandReply> command_parts(std::optional<uint8_t> op, DataParts data, uint32_t chk, bool wait_response,
                                            std::optional<double> timeout);
  CheckResult check_command_parts(std::string_view op_description, std::optional<uint8_t> op, DataParts data,
                                  uint32_t chk, std::optional<double> timeout);
  // One data-block request (RAM, flash, encrypted or compressed): the sub-header
  // (length, sequence, 0, 0) and `block`, with the block's checksum.
  CheckResult check_data_block(std::string_view op_description, uint8_t op, std::span<const uint8_t> block,
                               uint32_t seq, std::optional<double> timeout = std::nullopt);
  // Discards pending input and starts a new SLIP reader.
  void flush_input();
  // One synchronisation exchange (eight replies); sets sync_stub_detected.
  void sync();

  uint32_t read_reg(uint32_t addr, std::optional<double> timeout = std::nullopt);
  CheckResult write_reg(uint32_t addr, uint32_t value, uint32_t mask = 0xFFFFFFFF, uint32_t delay_us = 0,
                        uint32_t delay_after_us = 0);
  // Read-modify-write of the bit field `mask`; returns the value written.
  uint32_t update_reg(uint32_t addr, uint32_t mask, uint32_t new_val);

  bool secure_download_mode = false;
  bool stub_is_disabled = false;
  bool sync_stub_detected = false;
  // Set when the port is an RFC 2217 network port.
  bool USES_RFC2217 = false;
  LoaderCache cache;

  // ======================================================================
  // Connection and reset. Owner: connect.
  // ======================================================================

  // Payload of VYN_GET_SECURITY_INFO. chip_id and api_version are absent in the
  // 12-byte form that a VYN71-T4 sends.
  struct SecurityInfo {
    uint32_t flags = 0;
    uint8_t flash_crypt_cnt = 0;
    std::array<uint8_t, 7> key_purposes{};
    std::optional<uint32_t> chip_id;
    std::optional<uint32_t> api_version;
  };

  // Resets (per `mode`: "default_reset", "usb_reset", "no_reset", "no_reset_no_sync")
  // and synchronises, retrying; `attempts` absent means DEFAULT_CONNECT_ATTEMPTS, 0 or
  // less without limit. Unless `detecting`, then checks that the attached chip is this
  // loader's chip and runs _post_connect. FatalError when no attempt succeeds.
  void connect(std::string_view mode = "default_reset", std::optional<int> attempts = std::nullopt,
               bool detecting = false, bool warnings = true);
  // One reset and up to five synchronisations: the error that ended it, or none.
  std::optional<FatalError> _connect_attempt(ResetStrategy& reset_strategy, std::string_view mode);
  // The strategies a connect cycles through.
  std::vector<std::unique_ptr<ResetStrategy>> _construct_reset_strategy_sequence(std::string_view mode);
  // USB product ID of the open port's device, or none.
  std::optional<uint16_t> _get_pid();
  // ReplyFormatError when the payload is neither 12 nor 20 bytes.
  SecurityInfo get_security_info();
  // Cached; ReplyFormatError on a payload too short to hold it.
  uint32_t get_chip_id();
  // Warns and disables the stub when the chip ID is not this chip's IMAGE_CHIP_ID.
  void check_chip_id();
  // Number of the UART or USB interface the ROM talks on (cached).
  uint32_t get_uart_no();
  // [start, end) of the first MEMORY_MAP row with that name.
  std::optional<std::pair<uint32_t, uint32_t>> get_memory_region(std::string_view name) const;
  // Resets the chip into its application through RTS (the chip's own way).
  void hard_reset() { chip_.ops->hard_reset(*this); }
  // The reset itself: prints "Hard resetting via RTS pin..." and pulses RTS, longer over USB-OTG.
  void rts_hard_reset(bool usb_otg);
  // Leaves download mode through the protocol instead of the lines.
  void soft_reset(bool stay_in_bootloader);

  // ======================================================================
  // SPI flash engine. Owner: connect.
  // ======================================================================

  // Runs one SPI flash command through the chip's SPI controller registers and returns
  // W0 afterwards (not masked). `addr_len` in bits, `dummy_len` in clock cycles.
  uint32_t run_spiflash_command(uint8_t spiflash_command, const Bytes& data = {}, uint32_t read_bits = 0,
                                std::optional<uint32_t> addr = std::nullopt, uint32_t addr_len = 0,
                                uint32_t dummy_len = 0);
  // JEDEC ID: manufacturer in bits 0-7, type in 8-15, capacity in 16-23. Read once per
  // connection, whether the ROM or the stub asked first.
  uint32_t flash_id();
  // Forgets the cached JEDEC ID, so the next flash_id() reads it again.
  void forget_flash_id() { cache.flash_id.reset(); }
  // 0 quad, 1 octal; none for chips without the eFuse bit.
  std::optional<uint32_t> flash_type() { return chip_.ops->flash_type(*this); }
  uint32_t read_spiflash_sfdp(uint32_t addr, uint32_t read_bits);
  uint32_t read_status(uint32_t num_bytes = 2);
  void write_status(uint32_t new_status, uint32_t num_bytes = 2, bool set_non_volatile = false);
  // 0: normal SPI pins, 1: HSPI pins, otherwise five 6-bit pin numbers.
  void flash_spi_attach(uint32_t hspi_arg) { chip_.ops->flash_spi_attach(*this, hspi_arg); }
  void flash_set_parameters(uint64_t size) { chip_.ops->flash_set_parameters(*this, size); }
  // The protocol commands behind them (what most chips do).
  void send_spi_attach(uint32_t hspi_arg);
  void send_spi_set_params(uint64_t size);
  // Image-header codes of size and frequency names; usable without a connection.
  static uint8_t parse_flash_size_arg(const ChipDef& chip, std::string_view arg);
  static uint8_t parse_flash_freq_arg(const ChipDef& chip, std::optional<std::string_view> arg);
  uint8_t parse_flash_size_arg(std::string_view arg) const { return parse_flash_size_arg(def(), arg); }
  uint8_t parse_flash_freq_arg(std::optional<std::string_view> arg) const { return parse_flash_freq_arg(def(), arg); }
  // Crystal in whole MHz: the chip's fixed value, or the estimate below.
  uint32_t get_crystal_freq() { return chip_.ops->get_crystal_freq(*this); }
  // 26, 40 or 48, estimated from the UART divider at the current baud rate.
  uint32_t estimate_crystal_freq();

  // ======================================================================
  // RAM download and stub. Owner: device.
  // ======================================================================

  // Starts a RAM download. With the stub running a load range overlapping it is refused
  // before anything is sent.
  void mem_begin(uint32_t size, uint32_t blocks, uint32_t blocksize, uint32_t offset);
  void mem_block(std::span<const uint8_t> data, uint32_t seq);
  // Ends the download; a non-zero entry point starts the code there. From the ROM a
  // failure (its short time-out included) is ignored.
  void mem_finish(uint32_t entrypoint = 0);
  // Uploads and starts the stub (the chip's own file unless `stub` is given), or takes the
  // one that synchronisation found running, and puts this loader in stub state.
  void run_stub(const StubFlasher* stub = nullptr);
  // Switches the chip and the port to `baud`, the chip's way (some ROMs need the rate
  // corrected for their crystal). A ROM without the command raises NotImplementedInROMError.
  void change_baud(uint32_t baud) { chip_.ops->change_baud(*this, baud); }
  // The plain baud change: the new rate and the old one (a ROM takes 0 there).
  void send_change_baud(uint32_t baud);
  // The baud change with `sent` in place of the new rate and 0 as second word.
  void send_change_baud_corrected(uint32_t baud, uint32_t sent);

  // ======================================================================
  // Flash write. Owner: device.
  // ======================================================================

  // A per-megabyte rate scaled to a size in bytes, never below DEFAULT_TIMEOUT.
  double timeout_per_mb(double seconds_per_mb, uint64_t size_bytes) const;
  // Returns the number of blocks to send. A write plan may fix the erase word and the
  // block size where the loader's own would erase or program past the file's sectors.
  uint32_t flash_begin(uint32_t size, uint32_t offset, bool begin_rom_encrypted = false,
                       std::optional<uint32_t> erase_size = std::nullopt,
                       std::optional<uint32_t> block_size = std::nullopt);
  void flash_block(std::span<const uint8_t> data, uint32_t seq, std::optional<double> timeout = std::nullopt);
  void flash_encrypt_block(std::span<const uint8_t> data, uint32_t seq, std::optional<double> timeout = std::nullopt);
  void flash_finish(bool reboot = false);
  // Leaves flash mode through an empty begin and an end (starts the application).
  void run(bool reboot = false);
  // Returns the number of compressed blocks to send. `write_len` replaces a ROM's
  // whole-block size to write, which would erase past the file's last sector.
  uint32_t flash_defl_begin(uint32_t size, uint32_t compsize, uint32_t offset,
                            std::optional<uint32_t> write_len = std::nullopt);
  void flash_defl_block(std::span<const uint8_t> data, uint32_t seq, std::optional<double> timeout = std::nullopt);
  void flash_defl_finish(bool reboot = false);
  // MD5 of a flash range as 32 lower-case hex digits (or as the loader sent the text).
  std::string flash_md5sum(uint32_t addr, uint32_t size);
  void erase_flash();
  void erase_region(uint32_t offset, uint32_t size);

  // ======================================================================
  // Flash read. Owner: device.
  // ======================================================================

  // Progress: (bytes received so far, total length).
  using ProgressFn = std::function<void(uint64_t, uint64_t)>;
  // Streams a flash range from the stub with its digest checked; a ROM loader uses
  // read_flash_slow.
  Bytes read_flash(uint32_t offset, uint32_t length, const ProgressFn& progress_fn = nullptr);
  // The ROM's per-block read where the chip has one; refused otherwise.
  Bytes read_flash_slow(uint32_t offset, uint32_t length, const ProgressFn& progress_fn) {
    return chip_.ops->read_flash_slow(*this, offset, length, progress_fn);
  }

  // ======================================================================
  // Chip-specific operations. Owner: targets.
  // ======================================================================
  // Each forwards to the chip's strategy (ChipOps, quarvel/loader/chip.hpp); the generic
  // detection loader refuses the identity and security readers with NotSupportedError.

  // Identity.
  std::string get_chip_description() { return chip_.ops->get_chip_description(*this); }
  std::vector<std::string> get_chip_features() { return chip_.ops->get_chip_features(*this); }
  uint32_t get_pkg_version() { return chip_.ops->get_pkg_version(*this); }
  uint32_t get_major_chip_version() { return chip_.ops->get_major_chip_version(*this); }
  uint32_t get_minor_chip_version() { return chip_.ops->get_minor_chip_version(*this); }
  // major * 100 + minor
  uint32_t get_chip_revision() { return chip_.ops->get_chip_revision(*this); }
  // kind "BASE_MAC", "MAC_EXT" or "EUI64"; absent when the chip has no MAC of that kind.
  std::optional<Bytes> read_mac(std::string_view kind = "BASE_MAC") { return chip_.ops->read_mac(*this, kind); }
  // VYN5170 only; VYN71-family chips raise NotSupportedError "Function chip_id ...".
  uint32_t chip_id() { return chip_.ops->chip_id(*this); }
  // Erase length to send in flash begin for a write of `size` bytes at `offset`.
  uint32_t get_erase_size(uint32_t offset, uint32_t size) { return chip_.ops->get_erase_size(*this, offset, size); }
  // How a flash begin's erase is counted in the current state; nullptr: the sectors it covers.
  EraseCount erase_count() const { return chip_.ops->erase_count(*this); }

  // Security configuration (VYN71 family only; the generic loader refuses).
  std::optional<uint32_t> get_flash_crypt_config() { return chip_.ops->get_flash_crypt_config(*this); }
  bool get_encrypted_download_disabled() { return chip_.ops->get_encrypted_download_disabled(*this); }
  bool get_flash_encryption_enabled() { return chip_.ops->get_flash_encryption_enabled(*this); }
  bool get_secure_boot_enabled() { return chip_.ops->get_secure_boot_enabled(*this); }
  // FatalError "Valid key block numbers must be in range 0-5" outside 0..5.
  uint32_t get_key_block_purpose(int key_block) { return chip_.ops->get_key_block_purpose(*this, key_block); }
  bool is_flash_encryption_key_valid() { return chip_.ops->is_flash_encryption_key_valid(*this); }

  // Link behaviour. Defaults: no USB console, nothing to do.
  bool uses_usb_otg() { return chip_.ops->uses_usb_otg(*this); }
  bool uses_usb_jtag_serial() { return chip_.ops->uses_usb_jtag_serial(*this); }
  void disable_watchdogs() { chip_.ops->disable_watchdogs(*this); }
  // Runs once per loader object after connecting (and after detection).
  void _post_connect() { chip_.ops->post_connect(*this); }
  // Returns, or throws ExitRequest(1) when the chip cannot leave download mode by itself.
  void _check_if_can_reset() { chip_.ops->check_if_can_reset(*this); }
  void override_vddsdio(std::string_view voltage) { chip_.ops->override_vddsdio(*this, voltage); }
  // Pins CLK, Q, D, HD, CS of --spi-connection; raises FatalError for pins out of range.
  void check_spi_connection(std::span<const uint32_t> pins) { chip_.ops->check_spi_connection(*this, pins); }
  // Pads configured in eFuse, order CLK, Q, D, HD, CS (VYN71 only).
  std::array<uint32_t, 5> get_chip_spi_pads() { return chip_.ops->get_chip_spi_pads(*this); }

  // From now on the stub answers on this connection (two status bytes, its own block
  // sizes), with port, flags and cache as they are and a fresh SLIP reader; the chip's
  // strategy then adjusts it (block sizes over USB-OTG). For a stub that is running
  // already; a chip without a stub raises FatalError.
  void switch_to_stub();

 protected:
  // ---- link (owner: link) ----
  Chip chip_;
  bool stub_ = false;
  LinkContext link_;
  std::shared_ptr<Transport> _port;
  Tracer tracer_;
  EventSink* events_ = &null_events();
  std::unique_ptr<SlipReader> _slip_reader;
  std::optional<uint32_t> ram_block_override_;
  std::optional<uint32_t> flash_write_size_override_;

  // ---- connection and reset (owner: connect) ----

  // ---- SPI flash engine (owner: connect) ----

  // ---- RAM download and stub (owner: device) ----

  // ---- flash write (owner: device) ----

  // ---- flash read (owner: device) ----

  // ---- chip-specific (owner: targets) ----

 private:
  // ---- link (owner: link) ----
  void init_port(uint32_t baud);
  std::vector<std::span<const uint8_t>> request_parts_;  // reused: a command costs no allocation
  Bytes write_buf_;                                      // the framed request
};

}  // namespace quarvel
