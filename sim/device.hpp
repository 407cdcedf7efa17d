#pragma once
// The virtual chip: mask-ROM bootloader, our stub flasher once it runs, and
// the application state, all behind one byte stream. A transport feeds the
// host's bytes in, takes the chip's bytes out and reports line changes.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chips.hpp"
#include "config.hpp"
#include "efuse.hpp"
#include "event_log.hpp"
#include "flash.hpp"
#include "slip.hpp"
#include "spi_controller.hpp"
#include "stub_images.hpp"

struct z_stream_s;

namespace vynsim {

enum class Mode { Download, Stub, App, Dead, Reset };
const char* mode_name(Mode m);

// Bytes leaving the chip, with the baud rate they were sent at.
struct OutChunk {
  Bytes bytes;
  uint32_t baud;
};

namespace op {
constexpr uint8_t FLASH_BEGIN = 0x02, FLASH_DATA = 0x03, FLASH_END = 0x04, MEM_BEGIN = 0x05, MEM_END = 0x06,
                  MEM_DATA = 0x07, SYNC = 0x08, WRITE_REG = 0x09, READ_REG = 0x0A, SPI_SET_PARAMS = 0x0B,
                  SPI_ATTACH = 0x0D, READ_FLASH_SLOW = 0x0E, CHANGE_BAUDRATE = 0x0F, FLASH_DEFL_BEGIN = 0x10,
                  FLASH_DEFL_DATA = 0x11, FLASH_DEFL_END = 0x12, SPI_FLASH_MD5 = 0x13, GET_SECURITY_INFO = 0x14,
                  ERASE_FLASH = 0xD0, ERASE_REGION = 0xD1, READ_FLASH = 0xD2, RUN_USER_CODE = 0xD3,
                  FLASH_ENCRYPT_DATA = 0xD4;
}
const char* opcode_name(uint8_t op);

// Result codes the chip puts in its status bytes (first byte, second byte).
namespace status {
constexpr uint16_t OK = 0x0000, INVALID_ARG = 0x0102, INVALID_STATE = 0x0103, NOT_FOUND = 0x0105,
                   NOT_SUPPORTED = 0x0106, FLASH_NOT_INIT = 0x6003, BAD_DATA_LEN = 0xC000, BAD_CHECKSUM = 0xC100,
                   BAD_BLOCKSIZE = 0xC200, INVALID_COMMAND = 0xC300, NOT_IN_FLASH_MODE = 0xC600, INFLATE_ERROR = 0xC700,
                   NOT_ENOUGH_DATA = 0xC800, TOO_MUCH_DATA = 0xC900, NOT_IMPLEMENTED = 0xFF00;
}

constexpr uint32_t kRomBaud = 115200;
constexpr uint32_t kSyncValueRom = 0x20120707;

class Device {
 public:
  Device(const Config& cfg, SpiFlash& flash, std::vector<StubImage> stubs, EventLog* log = nullptr);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Host bytes in. Replies collect in the output queue.
  void receive(const uint8_t* data, std::size_t len);
  void receive(const Bytes& b) { receive(b.data(), b.size()); }
  std::vector<OutChunk> take_output();
  Bytes take_output_bytes();  // all chunks joined (tests)

  // Modem lines as the board's auto-reset circuit sees them (RTS -> EN,
  // DTR -> boot strap); `now` in seconds on any steady clock.
  void set_lines(bool dtr, bool rts, double now);
  void poll(double now);
  // Power-on into download mode or, with the strap released, the application.
  void power_on(bool download);
  void usb_serial_lines(bool dtr, bool rts);

  Mode mode() const { return mode_; }
  uint32_t baud() const { return baud_; }
  bool link_broken() const { return baud_ == 0; }
  bool close_requested() const { return close_requested_; }
  long requests() const { return req_count_; }
  uint64_t rx_framed() const { return rx_bytes_; }
  uint64_t tx_framed() const { return tx_bytes_; }
  bool in_read_stream() const { return stream_.active; }
  const ChipDef& chip() const { return chip_; }
  SpiController& spi() { return spi_; }
  uint32_t read_word(uint32_t addr);
  // Host's port rate as the transport sees it (0: unknown). The ROM finds
  // the host's rate by itself from the sync pattern until a baud change.
  void set_host_baud(uint32_t b);
  bool rates_match() const;

  std::function<void(double seconds)> sleep_fn;

 private:
  struct Request {
    uint8_t op;
    uint16_t len;
    uint32_t chk;
    Bytes data;
  };
  void handle_frame(const Bytes& frame);
  void dispatch(const Request& r);
  void handle_stream_ack(const Bytes& frame);

  // replies
  void reply(uint8_t opc, uint32_t value, const Bytes& payload, uint16_t code);
  void reply_status(uint8_t opc, uint16_t code) { reply(opc, 0, {}, code); }
  void reject(uint8_t opc);  // ROM: command not accepted
  void send_frame(const Bytes& packet, bool is_reply);
  void emit_raw(const Bytes& bytes);
  int status_len() const { return mode_ == Mode::Stub ? 2 : chip_.rom_status_len(); }
  bool is_stub() const { return mode_ == Mode::Stub; }
  bool is_5170() const { return chip_.family == Family::V5170; }

  // commands
  void cmd_sync(const Request& r);
  void cmd_read_reg(const Request& r);
  void cmd_write_reg(const Request& r);
  void cmd_mem_begin(const Request& r);
  void cmd_mem_data(const Request& r);
  void cmd_mem_end(const Request& r);
  void cmd_flash_begin(const Request& r, bool deflate);
  void cmd_flash_data(const Request& r, bool deflate, bool encrypted);
  void cmd_flash_end(const Request& r);
  void cmd_spi_attach(const Request& r);
  void cmd_spi_set_params(const Request& r);
  void cmd_read_flash_slow(const Request& r);
  void cmd_change_baud(const Request& r);
  void cmd_md5(const Request& r);
  void cmd_security_info(const Request& r);
  void cmd_erase_flash(const Request& r);
  void cmd_erase_region(const Request& r);
  void cmd_read_flash(const Request& r);
  void cmd_run_user_code(const Request& r);

  // data-block checks shared by RAM and flash blocks; returns 0 when fine
  uint16_t check_block(const Request& r, uint32_t expected_seq, uint32_t& len_out);
  bool fail_this_block(uint16_t& code, bool ram);
  // Erases [addr, addr + len), going on at the start of a flash whose addresses wrap.
  void erase_flash_bytes(uint64_t addr, uint64_t len);
  // Inflates a compressed block into flash; the status it ends with.
  uint16_t inflate_block(const uint8_t* payload, uint32_t len);
  void write_flash_bytes(uint32_t addr, const uint8_t* p, std::size_t n, bool encrypted);
  void charge_erase(uint64_t bytes);
  // Erases the sectors covering the range and logs them.
  void erase_logged(uint64_t addr, uint64_t len);
  void pump_stream();

  // memory
  void write_word(uint32_t addr, uint32_t value);
  void ram_write(uint32_t addr, const uint8_t* p, std::size_t n);
  bool ram_equals(uint32_t addr, const Bytes& b) const;
  bool in_ram(uint32_t addr, uint32_t len) const;

  // modes
  void enter_download(bool print_banner);
  void boot_application(bool print_banner);
  void start_stub(const StubImage& img);
  void crash(const std::string& cause);
  void clear_sessions();
  void log_event(const std::string& ev, nlohmann::json extra = {});

  Config cfg_;
  const ChipDef& chip_;
  SpiFlash& flash_;
  std::vector<StubImage> stubs_;
  EventLog* log_;
  SpiController spi_;
  RegisterPresets presets_;
  std::map<uint32_t, uint32_t> regs_;             // writable registers
  std::map<uint32_t, std::vector<uint8_t>> ram_;  // 4 KiB pages
  SlipDecoder decoder_;
  std::vector<OutChunk> out_;

  Mode mode_ = Mode::Download;
  uint32_t baud_ = kRomBaud;
  uint32_t host_baud_ = 0;
  bool autobaud_ = true;
  const StubImage* running_stub_ = nullptr;

  // lines and reset
  bool dtr_ = false, rts_ = false;
  bool in_reset_ = false;
  std::optional<double> boot_at_;
  double strap_deadline_ = 0;
  bool download_request_ = false, request_at_reset_ = false;

  // counters for faults and the log
  long req_count_ = 0;
  std::map<int, long> op_counts_;
  long block_count_ = 0, mem_block_count_ = 0;
  uint64_t rx_bytes_ = 0, tx_bytes_ = 0;
  bool close_requested_ = false;
  bool silent_ = false;
  bool drop_current_ = false, noise_current_ = false, corrupt_current_ = false;

  struct MemSession {
    bool active = false;
    uint32_t size = 0, blocks = 0, blocksize = 0, offset = 0, next_seq = 0, received = 0;
  } mem_;
  enum class FlashMode { None, Plain, Deflate };
  struct FlashSession {
    FlashMode mode = FlashMode::None;
    bool begun_ever = false;
    uint32_t size = 0, blocks = 0, blocksize = 0, offset = 0, next_seq = 0;
    uint64_t written = 0;    // bytes placed in flash (deflate: inflated bytes)
    bool encrypted = false;  // ROM begin asked for encryption
    uint64_t erase_end = 0;  // stub erases lazily up to here
    uint64_t erased_to = 0;
    bool stream_done = false;
    uint16_t pending = 0;  // failure of a block already answered, told on the next command
  } fl_;
  z_stream_s* zs_ = nullptr;
  struct ReadStream {
    bool active = false;
    uint32_t offset = 0, length = 0, packet = 0, max_unacked = 0, sent = 0, acked = 0;
    long packets_sent = 0;
    std::deque<uint32_t> unacked_ends;  // where each packet not yet acknowledged ends
  } stream_;
  uint64_t param_flash_size_ = 0;
};

}  // namespace vynsim
