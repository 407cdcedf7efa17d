/*
 * Plays the chip's end of the serial link: receive() feeds bytes to a frame decoder,
 * handle_frame() parses and counts a request and arms the injected faults, dispatch() refuses what
 * the current loader lacks or calls a handler, and the answer passes through reply() and
 * send_frame() into a queue that take_output() drains. The mode decides whether input is heard at
 * all and whether ROM or stub rules apply. RAM, flash and read transfers keep their progress in
 * session state that clear_sessions() drops on a mode change. After set_lines() releases a reset
 * in the board circuit, poll() has to be called with advancing time, or the chip does not boot.
 */
#include "device.hpp"

#include "digest.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vynsim {

namespace {

// Reads four bytes with the lowest first, so 07 07 12 20 gives 0x20120707. There is no bounds
// check: the caller must know that i + 3 lies inside d, which is why the handlers test the request
// size before they call it.
uint32_t word_at(const Bytes& d, std::size_t i) {
  return uint32_t(d[i]) | (uint32_t(d[i + 1]) << 8) | (uint32_t(d[i + 2]) << 16) | (uint32_t(d[i + 3]) << 24);
}

// Appends in the byte order word_at() reads, lowest byte first.
void put_word(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

// RAM is kept sparsely as pages of this size, keyed by address / kRamPage. A page comes into being
// when it is first written, and a missing page reads as zeros.
constexpr uint32_t kRamPage = 0x1000;

}  // namespace

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::Download:
      return "download";
    case Mode::Stub:
      return "stub";
    case Mode::App:
      return "app";
    case Mode::Dead:
      return "dead";
    case Mode::Reset:
      return "reset";
  }
  return "?";
}

const char* opcode_name(uint8_t o) {
  switch (o) {
    case op::FLASH_BEGIN:
      return "FLASH_BEGIN";
    case op::FLASH_DATA:
      return "FLASH_DATA";
    case op::FLASH_END:
      return "FLASH_END";
    case op::MEM_BEGIN:
      return "MEM_BEGIN";
    case op::MEM_END:
      return "MEM_END";
    case op::MEM_DATA:
      return "MEM_DATA";
    case op::SYNC:
      return "SYNC";
    case op::WRITE_REG:
      return "WRITE_REG";
    case op::READ_REG:
      return "READ_REG";
    case op::SPI_SET_PARAMS:
      return "SPI_SET_PARAMS";
    case op::SPI_ATTACH:
      return "SPI_ATTACH";
    case op::READ_FLASH_SLOW:
      return "READ_FLASH_SLOW";
    case op::CHANGE_BAUDRATE:
      return "CHANGE_BAUDRATE";
    case op::FLASH_DEFL_BEGIN:
      return "FLASH_DEFL_BEGIN";
    case op::FLASH_DEFL_DATA:
      return "FLASH_DEFL_DATA";
    case op::FLASH_DEFL_END:
      return "FLASH_DEFL_END";
    case op::SPI_FLASH_MD5:
      return "SPI_FLASH_MD5";
    case op::GET_SECURITY_INFO:
      return "GET_SECURITY_INFO";
    case op::ERASE_FLASH:
      return "ERASE_FLASH";
    case op::ERASE_REGION:
      return "ERASE_REGION";
    case op::READ_FLASH:
      return "READ_FLASH";
    case op::RUN_USER_CODE:
      return "RUN_USER_CODE";
    case op::FLASH_ENCRYPT_DATA:
      return "FLASH_ENCRYPT_DATA";
    default:
      return "UNKNOWN";
  }
}

// The chip name must be one that find_chip() knows, since its result is dereferenced unchecked.
// spi_ and presets_ are built from chip_, and members are initialised in the order the class
// declares them, so chip_ and flash_ must be declared ahead of them.
Device::Device(const Config& cfg, SpiFlash& flash, std::vector<StubImage> stubs, EventLog* log)
    : cfg_(cfg),
      chip_(*find_chip(cfg.chip)),
      flash_(flash),
      stubs_(std::move(stubs)),
      log_(log),
      spi_(chip_, flash_, cfg.faults.spi_busy_reads),
      presets_(build_presets(chip_, cfg)) {
  // The simulated delays (register write delays, erase time, digest time) go through this member,
  // so replacing it changes how time passes without touching the handlers. Zero or negative times
  // return at once.
  sleep_fn = [](double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
  };
  regs_ = presets_.writable;
  for (auto [a, v] : cfg_.regs) {
    // A raw preset has to displace a read-only entry for the same address: read_word() looks among
    // the read-only values first and write_word() ignores writes to them, so the preset would
    // otherwise stay hidden.
    presets_.read_only.erase(a);
    regs_[a] = v;
  }
  // The VYN71-family ROM attaches the flash only when told to; the
  // VYN5170 ROM attaches it when a flash download begins.
  spi_.set_attached(false);
  // The first boot is quiet: false keeps the ROM banner out of the output queue, unlike the boots
  // that power_on() makes.
  if (cfg_.strap_boot)
    boot_application(false);
  else
    enter_download(false);
}

Device::~Device() {
  // zs_ is set while a deflate session is open. inflateEnd() frees what zlib allocated behind the
  // structure, and the delete then frees the structure itself, so the order matters.
  if (zs_) {
    inflateEnd(zs_);
    delete zs_;
  }
}

void Device::log_event(const std::string& ev, nlohmann::json extra) {
  if (!log_ || !log_->enabled()) return;
  // Anything but a JSON object, such as a null default, is replaced by an empty object so that the
  // keys below can be added. The mode is taken at the time of the call: crash() changes mode_
  // first and is logged as dead, while run_ram_code is logged before the change and shows the
  // loader's mode.
  nlohmann::json j = extra.is_object() ? std::move(extra) : nlohmann::json::object();
  j["event"] = ev;
  j["mode"] = mode_name(mode_);
  log_->write(std::move(j));
}

// ---------------------------------------------------------------- output

void Device::emit_raw(const Bytes& bytes) {
  if (bytes.empty()) return;
  tx_bytes_ += bytes.size();
  // Output is queued in chunks tagged with the rate in force when they were sent, and bytes at an
  // unchanged rate join the last chunk. A baud change therefore starts a new chunk, and the reply
  // that announced it keeps the old rate.
  if (!out_.empty() && out_.back().baud == baud_) {
    out_.back().bytes.insert(out_.back().bytes.end(), bytes.begin(), bytes.end());
  } else {
    out_.push_back({bytes, baud_});
  }
}

// Faults touch replies alone, not stream data. A drop comes first and leaves the noise and
// corruption flags unspent. One SYNC draws eight replies: a drop swallows all eight because its
// flag stays set for the whole request, while noise and corruption clear their flags and hit just
// the first.
void Device::send_frame(const Bytes& packet, bool is_reply) {
  if (is_reply && drop_current_) {
    log_event("dropped_reply");
    return;
  }
  Bytes p = packet;
  if (is_reply && noise_current_) {
    const std::string noise =
        cfg_.faults.noise_crash ? std::string("\x11\x7f\r\nGuru Meditation Error: Core 0 panic'ed (LoadProhibited)\r\n")
                                : std::string("\x11\x7f\x42\x00\x99\x13\x37");
    emit_raw(Bytes(noise.begin(), noise.end()));
    noise_current_ = false;
  }
  if (is_reply && corrupt_current_ && !p.empty()) {
    // The offset is clamped to the packet, so -3 hits byte 0 and 500 hits the last byte. With the
    // default of 8 and no payload, the first status byte is hit and an OK reply turns from 00 to
    // 01. The flip is made before SLIP encoding, so the frame still decodes and the damage lies in
    // its content.
    const std::size_t at =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(0, cfg_.faults.corrupt_offset)), p.size() - 1);
    p[at] ^= 0x01;
    corrupt_current_ = false;
  }
  emit_raw(slip_encode(p));
}

// Builds direction byte, opcode, 16-bit length, 32-bit value, payload and status. Length and value
// go out low byte first but the status goes high byte first, so 0xC100 is sent as C1 00.
// status_len() must be at least 2, and status bytes past the second stay zero.
void Device::reply(uint8_t opc, uint32_t value, const Bytes& payload, uint16_t code) {
  Bytes p{0x01, opc, 0, 0};
  put_word(p, value);
  p.insert(p.end(), payload.begin(), payload.end());
  Bytes st(static_cast<std::size_t>(status_len()), 0);
  st[0] = static_cast<uint8_t>(code >> 8);
  st[1] = static_cast<uint8_t>(code & 0xFF);
  p.insert(p.end(), st.begin(), st.end());
  // The length field covers payload and status but not the 8-byte header: a 32-byte payload with 4
  // status bytes gives 36.
  const std::size_t dlen = p.size() - 8;
  p[2] = static_cast<uint8_t>(dlen);
  p[3] = static_cast<uint8_t>(dlen >> 8);
  send_frame(p, true);
  // The log entry is written for a dropped reply too, marked by its dropped field, so the log
  // shows what the chip would have said.
  if (log_ && log_->enabled()) {
    log_->write({{"dir", "reply"},
                 {"op", opc},
                 {"name", opcode_name(opc)},
                 {"value", value},
                 {"data_len", dlen},
                 {"payload_len", payload.size()},
                 {"status", hex16(code)},
                 {"mode", mode_name(mode_)},
                 {"rx_bytes", rx_bytes_},
                 {"tx_bytes", tx_bytes_},
                 {"dropped", drop_current_}});
  }
}

void Device::reject(uint8_t opc) {
  // The ROM answers a command it does not take without naming it: the
  // reply carries no opcode, only the "invalid message" status.
  (void)opc;
  reply(0x00, 0, {}, status::NOT_FOUND);
}

std::vector<OutChunk> Device::take_output() {
  std::vector<OutChunk> o;
  o.swap(out_);
  return o;
}

// Joins the chunks into one run of bytes and loses the rates they were sent at; use take_output()
// where the rate matters.
Bytes Device::take_output_bytes() {
  Bytes all;
  for (auto& c : take_output()) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
  return all;
}

void Device::set_host_baud(uint32_t b) {
  host_baud_ = b;
  // In download mode the chip follows the host's rate until a baud change command clears
  // autobaud_. A rate of 0 stands for an unknown host rate and leaves the chip's own rate alone.
  if (b && mode_ == Mode::Download && autobaud_) baud_ = b;
}

bool Device::rates_match() const {
  // Without a check or a known host rate the link works unless the chip's own rate is 0, which is
  // what a stub baud change with an old rate of 0 leaves behind.
  if (!cfg_.baud_check || host_baud_ == 0) return baud_ != 0;
  if (baud_ == 0) return false;
  const double r = static_cast<double>(host_baud_) / baud_;
  // A mismatch under 4 % is tolerated. A host at 921600 with a chip at 900000 gives 1.024 and is
  // heard; 115200 against 74880 gives 1.54 and is not.
  return r > 0.96 && r < 1.04;
}

// ---------------------------------------------------------------- input

void Device::receive(const uint8_t* data, std::size_t len) {
  // Bytes are counted before they are judged, so rx_bytes_ also includes those ignored during
  // reset, by a running application or at the wrong rate.
  rx_bytes_ += len;
  if (mode_ == Mode::Reset || mode_ == Mode::Dead || mode_ == Mode::App) return;
  if (!rates_match()) {
    // Bytes at the wrong rate arrive as garbage; the receiver never sees a frame.
    decoder_.reset();
    return;
  }
  for (auto& f : decoder_.feed(data, len)) {
    // One call can deliver several frames, and handling one may start an application or crash the
    // stub. The rest of the batch then has no listener, so the mode is tested again before each
    // frame.
    if (mode_ == Mode::Reset || mode_ == Mode::Dead || mode_ == Mode::App) break;
    handle_frame(f);
    if (close_requested_) break;
  }
}

void Device::handle_frame(const Bytes& frame) {
  // While a flash read stream runs, incoming frames are acknowledgements without the 8-byte
  // request header, so this test has to come before any parsing.
  if (stream_.active) {
    handle_stream_ack(frame);
    return;
  }
  if (frame.size() < 8 || frame[0] != 0x00) {
    log_event("malformed_frame", {{"len", frame.size()}});
    return;
  }
  Request r;
  r.op = frame[1];
  r.len = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
  r.chk = word_at(frame, 4);
  r.data.assign(frame.begin() + 8, frame.end());

  // Counting starts at 1 and happens before the faults are matched, so nth = 1 means the first
  // request. Silent and bad-length requests count as well; malformed frames and stream
  // acknowledgements do not get this far.
  ++req_count_;
  const long n_op = ++op_counts_[r.op];
  const Faults& f = cfg_.faults;
  if (log_ && log_->enabled()) {
    nlohmann::json j{{"dir", "request"},      {"n", req_count_},           {"op", r.op},   {"name", opcode_name(r.op)},
                     {"len", r.len},          {"data_len", r.data.size()}, {"chk", r.chk}, {"mode", mode_name(mode_)},
                     {"rx_bytes", rx_bytes_}, {"tx_bytes", tx_bytes_}};
    const bool block =
        r.op == op::FLASH_DATA || r.op == op::FLASH_DEFL_DATA || r.op == op::MEM_DATA || r.op == op::FLASH_ENCRYPT_DATA;
    nlohmann::json words = nlohmann::json::array();
    // Block commands log their four header words and leave the payload out; other commands log up
    // to eight words. A SYNC logs none, since its data is a fixed pattern.
    const std::size_t nwords =
        block ? std::min<std::size_t>(4, r.data.size() / 4) : std::min<std::size_t>(8, r.data.size() / 4);
    if (r.op != op::SYNC)
      for (std::size_t i = 0; i < nwords; ++i) words.push_back(word_at(r.data, i * 4));
    j["words"] = words;
    if (block) j["payload_len"] = r.data.size() >= 16 ? r.data.size() - 16 : 0;
    log_->write(std::move(j));
  }
  if (silent_) {
    log_event("silent");
    return;
  }
  // These flags must be set before dispatch(), because send_frame() reads them while the handler
  // is replying. They are cleared right after it, so that banners and other later output are not
  // affected.
  drop_current_ = f.drop_reply.matches(r.op, req_count_, n_op);
  noise_current_ = f.noise.matches(r.op, req_count_, n_op);
  corrupt_current_ = f.corrupt_reply.matches(r.op, req_count_, n_op);
  if (r.len != r.data.size()) {
    // A length field that disagrees with the frame: the packet is not trusted.
    if (r.op != op::SYNC) reply_status(r.op, status::BAD_DATA_LEN);
  } else {
    dispatch(r);
  }
  drop_current_ = noise_current_ = corrupt_current_ = false;
  // Tested after the dispatch, so the matching request is still carried out and answered, and
  // silence begins with the next one. From then on requests are counted and logged but not
  // executed.
  if (f.silent_after.matches(r.op, req_count_, n_op)) silent_ = true;
  if (f.close_after.matches(r.op, req_count_, n_op)) {
    close_requested_ = true;
    log_event("close_port");
  }
}

void Device::dispatch(const Request& r) {
  const bool stub = is_stub();
  // Both refusal stages below concern the ROM. A running stub skips them, even in Secure Download
  // Mode, and its unknown commands get an INVALID_COMMAND status instead of the ROM's nameless
  // rejection.
  const bool sdm = cfg_.secure_download_mode && !stub;
  // Commands the ROM refuses in Secure Download Mode.
  if (sdm) {
    switch (r.op) {
      case op::READ_REG:
      case op::WRITE_REG:
      case op::MEM_BEGIN:
      case op::MEM_DATA:
      case op::MEM_END:
      case op::SPI_FLASH_MD5:
      case op::READ_FLASH_SLOW:
        reject(r.op);
        return;
      default:
        break;
    }
  }
  // Commands each ROM lacks.
  if (!stub) {
    bool supported = true;
    switch (r.op) {
      case op::SPI_SET_PARAMS:
      case op::SPI_ATTACH:
      case op::READ_FLASH_SLOW:
      case op::CHANGE_BAUDRATE:
      case op::FLASH_DEFL_BEGIN:
      case op::FLASH_DEFL_DATA:
      case op::FLASH_DEFL_END:
      case op::SPI_FLASH_MD5:
        supported = !is_5170();
        break;
      case op::FLASH_ENCRYPT_DATA:
        // The separate encrypted-data command exists where the begin command cannot ask for
        // encryption. ROMs with supports_encrypted_flash take a fifth word in FLASH_BEGIN instead,
        // see cmd_flash_begin().
        supported = !is_5170() && !chip_.supports_encrypted_flash;
        break;
      case op::GET_SECURITY_INFO:
        supported = chip_.secinfo_len > 0;
        break;
      case op::ERASE_FLASH:
      case op::ERASE_REGION:
      case op::READ_FLASH:
      case op::RUN_USER_CODE:
        supported = false;
        break;
      default:
        break;
    }
    if (!supported) {
      reject(r.op);
      return;
    }
  }
  switch (r.op) {
    case op::SYNC:
      cmd_sync(r);
      break;
    case op::READ_REG:
      cmd_read_reg(r);
      break;
    case op::WRITE_REG:
      cmd_write_reg(r);
      break;
    case op::MEM_BEGIN:
      cmd_mem_begin(r);
      break;
    case op::MEM_DATA:
      cmd_mem_data(r);
      break;
    case op::MEM_END:
      cmd_mem_end(r);
      break;
    case op::FLASH_BEGIN:
      cmd_flash_begin(r, false);
      break;
    case op::FLASH_DATA:
      // Plain data inherits the encryption choice made at FLASH_BEGIN, while FLASH_ENCRYPT_DATA
      // forces it for its own block. Both share the one plain session and its sequence numbers.
      cmd_flash_data(r, false, fl_.encrypted);
      break;
    case op::FLASH_ENCRYPT_DATA:
      cmd_flash_data(r, false, true);
      break;
    case op::FLASH_END:
      cmd_flash_end(r);
      break;
    case op::FLASH_DEFL_BEGIN:
      cmd_flash_begin(r, true);
      break;
    case op::FLASH_DEFL_DATA:
      cmd_flash_data(r, true, false);
      break;
    case op::FLASH_DEFL_END:
      cmd_flash_end(r);
      break;
    case op::SPI_ATTACH:
      cmd_spi_attach(r);
      break;
    case op::SPI_SET_PARAMS:
      cmd_spi_set_params(r);
      break;
    case op::READ_FLASH_SLOW:
      if (stub)
        reply_status(r.op, status::NOT_IMPLEMENTED);
      else
        cmd_read_flash_slow(r);
      break;
    case op::CHANGE_BAUDRATE:
      cmd_change_baud(r);
      break;
    case op::SPI_FLASH_MD5:
      cmd_md5(r);
      break;
    case op::GET_SECURITY_INFO:
      cmd_security_info(r);
      break;
    case op::ERASE_FLASH:
      cmd_erase_flash(r);
      break;
    case op::ERASE_REGION:
      cmd_erase_region(r);
      break;
    case op::READ_FLASH:
      cmd_read_flash(r);
      break;
    case op::RUN_USER_CODE:
      cmd_run_user_code(r);
      break;
    default:
      if (stub)
        reply_status(r.op, status::INVALID_COMMAND);
      else
        reject(r.op);
      break;
  }
}

// ---------------------------------------------------------------- registers and RAM

bool Device::in_ram(uint32_t addr, uint32_t len) const {
  // A chip without a RAM table accepts any range. Otherwise the range must fit within a single
  // window, so one that runs from a window into its neighbour is refused. The end is computed in
  // 64 bits so that a range near the top of the address space does not wrap round to a small
  // number.
  if (chip_.ram.empty()) return true;
  const uint64_t end = static_cast<uint64_t>(addr) + len;
  for (auto w : chip_.ram)
    if (addr >= w.start && end <= w.end) return true;
  return false;
}

void Device::ram_write(uint32_t addr, const uint8_t* p, std::size_t n) {
  // Going byte by byte lets a block cross pages: four bytes at 0x3FFE0FFE put two in page 0x3FFE0
  // and two in page 0x3FFE1. A new page is filled with zeros before its first byte is stored.
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t a = addr + static_cast<uint32_t>(i);
    auto& page = ram_[a / kRamPage];
    if (page.empty()) page.assign(kRamPage, 0);
    page[a % kRamPage] = p[i];
  }
}

// Compares without creating pages; absent ones count as zeros. An empty image section matches any
// address.
bool Device::ram_equals(uint32_t addr, const Bytes& b) const {
  for (std::size_t i = 0; i < b.size(); ++i) {
    const uint32_t a = addr + static_cast<uint32_t>(i);
    auto it = ram_.find(a / kRamPage);
    const uint8_t v = it == ram_.end() ? 0 : it->second[a % kRamPage];
    if (v != b[i]) return false;
  }
  return true;
}

uint32_t Device::read_word(uint32_t addr) {
  // The lookup order sets priority: the SPI controller, then the UART divider, read-only values,
  // written registers and last RAM. An address that none of them knows reads as 0.
  if (spi_.handles(addr)) return spi_.read(addr);
  if (addr == chip_.uart_clkdiv_reg) {
    // The ROM sets the divider from the crystal and the rate it talks at.
    auto it = regs_.find(addr);
    if (it != regs_.end()) return it->second;
    const double xtal = cfg_.efuse.crystal_mhz.value_or(chip_.crystal_mhz) * 1e6;
    const uint32_t b = baud_ ? baud_ : kRomBaud;
    // Rounded to the nearest integer and cut to 20 bits. A 40 MHz crystal with a clock divider of
    // 1 at 115200 baud gives 347.2, so 347; a 26 MHz crystal gives 225.7, so 226. The host can
    // work back from this to the crystal.
    return static_cast<uint32_t>(xtal * chip_.xtal_clk_divider / b + 0.5) & 0xFFFFF;
  }
  if (auto it = presets_.read_only.find(addr); it != presets_.read_only.end()) return it->second;
  if (auto it = regs_.find(addr); it != regs_.end()) return it->second;
  // in_ram() says yes to everything when the chip has no RAM table, so that case is excluded here
  // and such addresses read as 0.
  if (in_ram(addr, 4) && !chip_.ram.empty()) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t a = addr + static_cast<uint32_t>(i);
      auto p = ram_.find(a / kRamPage);
      v |= uint32_t(p == ram_.end() ? 0 : p->second[a % kRamPage]) << (8 * i);
    }
    return v;
  }
  return 0;
}

void Device::write_word(uint32_t addr, uint32_t value) {
  if (spi_.handles(addr)) {
    spi_.write(addr, value);
    return;
  }
  if (presets_.read_only.count(addr)) return;  // eFuses and ROM constants do not change
  // Watchdog configuration takes writes only while its write protection is open.
  const WatchdogRegs wd = watchdog_regs(chip_);
  // A protection register holding 0 means locked, and indexing regs_ creates a missing one as 0,
  // so the watchdogs start out locked unless a preset says otherwise. Any nonzero value opens
  // them. Chips whose wdt_config0 address is 0 skip the test.
  if (wd.wdt_config0 && ((addr == wd.wdt_config0 && regs_[wd.wdt_wprotect] == 0) ||
                         (addr == wd.swd_conf && regs_[wd.swd_wprotect] == 0))) {
    log_event("write_protected", {{"addr", addr}});
    return;
  }
  // An address already held in regs_ stays a register even inside a RAM window. read_word()
  // prefers regs_ over RAM, so a value written to RAM here would not be seen again.
  if (!chip_.ram.empty() && in_ram(addr, 4) && !regs_.count(addr)) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
    ram_write(addr, b, 4);
    return;
  }
  regs_[addr] = value;
}

void Device::cmd_read_reg(const Request& r) {
  if (r.data.size() != 4) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t addr = word_at(r.data, 0);
  // Register access is by whole aligned words; an address such as 0x3FF5A011 is refused.
  if (addr % 4) return reply_status(r.op, status::INVALID_ARG);
  reply(r.op, read_word(addr), {}, status::OK);
}

void Device::cmd_write_reg(const Request& r) {
  if (r.data.empty() || r.data.size() % 16) return reply_status(r.op, status::BAD_DATA_LEN);
  // The request is a list of 16-byte records: address, value, mask, delay. All addresses are
  // checked before the first write, so a bad record near the end leaves every register unchanged.
  // A record with mask 0 is a pure delay and its address does not matter.
  for (std::size_t i = 0; i < r.data.size(); i += 16)
    if (word_at(r.data, i) % 4 && word_at(r.data, i + 8) != 0) return reply_status(r.op, status::INVALID_ARG);
  for (std::size_t i = 0; i < r.data.size(); i += 16) {
    const uint32_t addr = word_at(r.data, i), value = word_at(r.data, i + 4), mask = word_at(r.data, i + 8),
                   delay_us = word_at(r.data, i + 12);
    // Bits outside the mask keep their old value: 0xFF00 written with value 0x0012 and mask 0x00FF
    // becomes 0xFF12.
    if (mask) write_word(addr, (read_word(addr) & ~mask) | (value & mask));
    // The delay follows its own write and precedes the next record. It is given in microseconds
    // and capped at 10 seconds.
    if (delay_us) sleep_fn(std::min(delay_us, 10'000'000u) / 1e6);
  }
  reply_status(r.op, status::OK);
}

// ---------------------------------------------------------------- sync, RAM download, stub start

void Device::cmd_sync(const Request& r) {
  static const uint8_t head[4] = {0x07, 0x07, 0x12, 0x20};
  if (r.data.size() != 36 || !std::equal(head, head + 4, r.data.begin()) ||
      !std::all_of(r.data.begin() + 4, r.data.end(), [](uint8_t b) { return b == 0x55; })) {
    log_event("bad_sync");
    return;  // not a sync pattern: nothing to lock onto
  }
  // The value field tells the host who is answering: 0 from the stub, the ROM's constant from the
  // ROM. The eight replies belong to one request, so they advance the request counter by one.
  const uint32_t value = is_stub() ? 0 : kSyncValueRom;
  for (int i = 0; i < 8; ++i) reply(r.op, value, {}, status::OK);
}

// A data block starts with 16 bytes, of which the first two words are the payload length and the
// sequence number. The checksum is an XOR over the payload seeded with 0xEF: payload 01 02 gives
// EF, EE, EC. len_out is set on success and left untouched otherwise. Resending an already
// accepted block fails with INVALID_STATE, because its number lies behind the expected one.
uint16_t Device::check_block(const Request& r, uint32_t expected_seq, uint32_t& len_out) {
  if (r.data.size() < 16) return status::BAD_DATA_LEN;
  const uint32_t len = word_at(r.data, 0), seq = word_at(r.data, 4);
  if (len != r.data.size() - 16) return status::BAD_DATA_LEN;
  uint8_t chk = 0xEF;
  for (std::size_t i = 16; i < r.data.size(); ++i) chk ^= r.data[i];
  if (chk != (r.chk & 0xFF)) return status::BAD_CHECKSUM;
  if (seq != expected_seq) return status::INVALID_STATE;
  len_out = len;
  return status::OK;
}

bool Device::fail_this_block(uint16_t& code, bool ram) {
  long& count = ram ? mem_block_count_ : block_count_;
  const long nth = ram ? cfg_.faults.fail_mem_block : cfg_.faults.fail_block;
  const long times = ram ? cfg_.faults.fail_mem_block_times : cfg_.faults.fail_block_times;
  ++count;
  // Every block counts, tries included, so the tries after the Nth are the ones refused again.
  if (nth > 0 && count >= nth && (times == 0 || count - nth < times)) {
    code = ram ? cfg_.faults.fail_mem_block_status : cfg_.faults.fail_block_status;
    log_event("failed_block", {{"block", count}, {"ram", ram}});
    return true;
  }
  return false;
}

void Device::cmd_mem_begin(const Request& r) {
  if (r.data.size() != 16) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t size = word_at(r.data, 0), blocks = word_at(r.data, 4), blocksize = word_at(r.data, 8),
                 offset = word_at(r.data, 12);
  const uint32_t max_block = is_stub() ? 0x4000 : 0x1800;
  if (blocksize == 0 || blocksize > max_block) return reply_status(r.op, status::BAD_BLOCKSIZE);
  // The blocks must be able to hold the announced size. The product is taken in 64 bits, since two
  // large 32-bit factors could wrap to a small number and fail the test wrongly.
  if (static_cast<uint64_t>(blocks) * blocksize < size) return reply_status(r.op, status::INVALID_ARG);
  if (!in_ram(offset, size)) return reply_status(r.op, status::INVALID_ARG);
  mem_ = {true, size, blocks, blocksize, offset, 0, 0};
  reply_status(r.op, status::OK);
}

void Device::cmd_mem_data(const Request& r) {
  if (!mem_.active) return reply_status(r.op, status::INVALID_STATE);
  uint32_t len = 0;
  uint16_t code = check_block(r, mem_.next_seq, len);
  // The checks form a chain in which the first failure sticks. Nothing is stored and next_seq does
  // not move until all have passed, so the host may send the same block again after an error.
  if (code == status::OK && len > mem_.blocksize) code = status::BAD_BLOCKSIZE;
  if (code == status::OK && mem_.received + static_cast<uint64_t>(len) > mem_.size) code = status::TOO_MUCH_DATA;
  if (code == status::OK) fail_this_block(code, true);
  if (code != status::OK) return reply_status(r.op, code);
  // The place follows from the sequence number, not from the bytes received: with blocks of
  // 0x1800, block 2 goes to offset + 0x3000.
  const uint32_t addr = mem_.offset + mem_.next_seq * mem_.blocksize;
  if (is_stub() && running_stub_) {
    // Tests half-open ranges, so a block that ends exactly where the stub begins does not overlap
    // it. An empty section overlaps nothing.
    auto overlaps = [&](uint32_t s, std::size_t n) { return n && addr < s + n && addr + len > s; };
    if (overlaps(running_stub_->text_start, running_stub_->text.size()) ||
        (running_stub_->data_start && overlaps(*running_stub_->data_start, running_stub_->data.size()))) {
      // The block is acknowledged before the crash, so the host sees a success followed by panic
      // text. The block itself is not stored.
      reply_status(r.op, status::OK);
      return crash("InstrFetchProhibited");  // the stub overwrote itself
    }
  }
  ram_write(addr, r.data.data() + 16, len);
  mem_.received += len;
  ++mem_.next_seq;
  reply_status(r.op, status::OK);
}

void Device::cmd_mem_end(const Request& r) {
  if (r.data.size() != 8) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t no_jump = word_at(r.data, 0), entry = word_at(r.data, 4);
  mem_.active = false;
  // The reply must be queued before the jump: start_stub() and crash() add output of their own,
  // and the host expects its answer ahead of that.
  reply_status(r.op, status::OK);
  if (no_jump) return;
  for (const auto& img : stubs_) {
    // A stub is recognised by its entry address together with the exact bytes of its text and, if
    // it has one, its data section in RAM. An incomplete or altered upload matches no image and is
    // treated as a user program below.
    if (img.entry != entry) continue;
    if (!ram_equals(img.text_start, img.text)) continue;
    if (img.data_start && !ram_equals(*img.data_start, img.data)) continue;
    if (img.chip != chip_.name) return crash("IllegalInstruction");  // another chip's code
    return start_stub(img);
  }
  log_event("run_ram_code", {{"entry", entry}});
  mode_ = Mode::App;  // the user's program runs and the loader is gone
}

void Device::start_stub(const StubImage& img) {
  clear_sessions();
  mode_ = Mode::Stub;
  // This points into stubs_, so that vector must not be changed while a stub runs.
  running_stub_ = &img;
  spi_.set_attached(true);  // our stub attaches the flash itself
  log_event("stub_started", {{"image", img.file}});
  // The greeting is a SLIP frame but not a reply, so the reply faults do not apply to it. The stub
  // takes over the rate the ROM was using; baud_ is left alone.
  emit_raw(slip_encode(Bytes{'O', 'H', 'A', 'I'}));
}

void Device::crash(const std::string& cause) {
  const std::string msg = "\r\nGuru Meditation Error: Core 0 panic'ed (" + cause + ")\r\n";
  // Panic text goes out raw, without SLIP framing. The dead mode then ignores all input until the
  // control lines reset the chip.
  emit_raw(Bytes(msg.begin(), msg.end()));
  mode_ = Mode::Dead;
  log_event("crash", {{"cause", cause}});
}

// ---------------------------------------------------------------- flash writing

void Device::clear_sessions() {
  // Returns every transfer to its default state, including a pending write error and the
  // begun_ever mark. Registers, RAM contents, baud rate and fault counters are kept. Setting zs_
  // to null lets this run again, or the destructor follow, without freeing twice.
  mem_ = {};
  fl_ = {};
  stream_ = {};
  if (zs_) {
    inflateEnd(zs_);
    delete zs_;
    zs_ = nullptr;
  }
}

// The log shows the sectors touched rather than the range asked for: address 0x1800 with length
// 0x1000 is logged as address 0x1000, length 0x2000.
void Device::erase_logged(uint64_t addr, uint64_t len) {
  flash_.erase(static_cast<uint32_t>(addr), static_cast<uint32_t>(len));
  // Sector-aligned, as the flash erases it.
  const uint64_t first = addr / 0x1000 * 0x1000, last = (addr + len + 0xFFF) / 0x1000 * 0x1000;
  log_event("erase", {{"addr", first}, {"len", last - first}});
}

void Device::charge_erase(uint64_t bytes) {
  // At 0.5 s per MiB, erasing 2 MiB waits one second. The length asked for is charged, without
  // rounding up to sectors.
  if (cfg_.faults.erase_s_per_mib > 0 && bytes) sleep_fn(cfg_.faults.erase_s_per_mib * bytes / (1024.0 * 1024.0));
}

void Device::cmd_flash_begin(const Request& r, bool deflate) {
  // ROMs that support encrypted flash accept an optional fifth word, 0 or 1, that asks for
  // encryption. The stub and other ROMs take exactly four words.
  const bool rom_enc = !is_stub() && chip_.supports_encrypted_flash;
  if (!(r.data.size() == 16 || (rom_enc && r.data.size() == 20))) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t size = word_at(r.data, 0), blocks = word_at(r.data, 4), blocksize = word_at(r.data, 8),
                 offset = word_at(r.data, 12);
  const bool encrypted = rom_enc && r.data.size() == 20 && word_at(r.data, 16) == 1;
  if (rom_enc && r.data.size() == 20 && word_at(r.data, 16) > 1) return reply_status(r.op, status::INVALID_ARG);
  const uint32_t max_block = is_stub() ? 0x4000 : 0x400;
  if (blocksize == 0 || blocksize > max_block) return reply_status(r.op, status::BAD_BLOCKSIZE);
  if (is_5170() && !is_stub()) spi_.set_attached(true);
  if (!spi_.attached()) return reply_status(r.op, status::FLASH_NOT_INIT);
  if (!flash_.in_range(offset, size)) return reply_status(r.op, status::INVALID_ARG);
  if (encrypted && cfg_.efuse.dis_download_encrypt) return reply_status(r.op, status::NOT_SUPPORTED);
  // Reached after the request has passed its checks, so a refused begin leaves the previous
  // session as it was.
  clear_sessions();
  fl_.mode = deflate ? FlashMode::Deflate : FlashMode::Plain;
  // Remains set when a failed inflate puts the mode back to None, so cmd_flash_end() can tell a
  // broken session from one that was not begun.
  fl_.begun_ever = true;
  fl_.size = size;
  fl_.blocks = blocks;
  fl_.blocksize = blocksize;
  fl_.offset = offset;
  fl_.encrypted = encrypted;
  if (deflate) {
    // The braces zero the structure. zlib reads its allocator and input fields in inflateInit(),
    // and null there selects the defaults.
    zs_ = new z_stream_s{};
    if (inflateInit(zs_) != Z_OK) {
      delete zs_;
      zs_ = nullptr;
      return reply_status(r.op, status::INFLATE_ERROR);
    }
  }
  if (!is_stub()) {
    // The ROM erases before it answers.
    uint64_t erase_len = size;
    if (is_5170()) {
      // Its erase routine counts the head of the first 64 KiB block
      // twice; the host sends a length that makes up for this.
      const uint64_t n = (size + 0xFFF) / 0x1000;
      // Sectors left in the 64 KiB block that holds the offset. At offset 0 with size 0x20000, n
      // is 32 and head is 16, so 48 sectors are erased; at offset 0x1000 with size 0x4000, n is 4
      // and head is 15, so the count doubles to 8.
      const uint64_t head = 16 - (offset / 0x1000) % 16;
      erase_len = (n <= head ? 2 * n : n + head) * 0x1000;
    }
    erase_flash_bytes(offset, erase_len);
    // Equal marks mean that nothing is left to erase while the data arrives.
    fl_.erased_to = fl_.erase_end = offset;
  } else {
    // The stub erases as the data arrives.
    fl_.erased_to = offset / 0x1000 * 0x1000;
    fl_.erase_end = static_cast<uint64_t>(offset) + size;
  }
  log_event("flash_begin", {{"offset", offset}, {"size", size}, {"deflate", deflate}, {"encrypted", encrypted}});
  reply_status(r.op, status::OK);
}

void Device::erase_flash_bytes(uint64_t addr, uint64_t len) {
  const uint64_t size = flash_.size();
  if (len == 0 || size == 0) return;
  // Without wrapping, the part past the end is cut off, and a range that starts there does
  // nothing. With wrapping on a 4 MiB flash, 0x2000 bytes at 0x3FF000 become one sector at the end
  // and one at address 0. Capping the length at the flash size keeps the two parts from
  // overlapping.
  if (!cfg_.flash_wraps) {
    if (addr >= size) return;
    len = std::min<uint64_t>(len, size - addr);
    erase_logged(addr, len);
    charge_erase(len);
    return;
  }
  len = std::min<uint64_t>(len, size);
  addr %= size;
  const uint64_t first = std::min<uint64_t>(len, size - addr);
  erase_logged(addr, first);
  if (len > first) erase_logged(0, len - first);
  charge_erase(len);
}

void Device::write_flash_bytes(uint32_t addr, const uint8_t* p, std::size_t n, bool encrypted) {
  if (n == 0) return;
  // The range is split at the end of the flash. The recursive call gets a range that stops at or
  // before that end, so it does not enter this branch again.
  if (cfg_.flash_wraps && flash_.size() > 0 && static_cast<uint64_t>(addr) + n > flash_.size()) {
    // The part's address counter rolls over: the rest lands at the start.
    const uint64_t size = flash_.size();
    const uint64_t at = addr % size;
    const std::size_t first = static_cast<std::size_t>(std::min<uint64_t>(n, size - at));
    write_flash_bytes(static_cast<uint32_t>(at), p, first, encrypted);
    if (n > first) {
      const std::size_t rest = static_cast<std::size_t>(std::min<uint64_t>(n - first, size));
      flash_.program(0, p + first, rest, encrypted);
    }
    return;
  }
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(addr) + n, flash_.size());
  if (addr >= flash_.size()) return;
  // The stub erases just ahead of the data, up to the end of the sector the write reaches. With
  // 0x400-byte blocks from 0x10000, the first block erases 0x10000 to 0x10FFF, the next three
  // erase nothing and the fifth takes the following sector. The sector holding erase_end is the
  // last. The erase has to precede program(), or it would wipe what was just written.
  if (is_stub() && fl_.erased_to < fl_.erase_end && end > fl_.erased_to) {
    const uint64_t upto =
        std::min<uint64_t>((end + 0xFFF) / 0x1000 * 0x1000, (fl_.erase_end + 0xFFF) / 0x1000 * 0x1000);
    if (upto > fl_.erased_to) {
      erase_flash_bytes(fl_.erased_to, upto - fl_.erased_to);
      fl_.erased_to = upto;
    }
  }
  flash_.program(addr, p, static_cast<std::size_t>(end - addr), encrypted);
}

void Device::cmd_flash_data(const Request& r, bool deflate, bool encrypted) {
  // A deflated block is answered before it is written, so its failure surfaces here, on the next
  // data request. That request's own block is not examined, and the error is reported once.
  if (fl_.pending != 0) {
    const uint16_t code = fl_.pending;
    fl_.pending = 0;
    return reply_status(r.op, code);
  }
  const FlashMode want = deflate ? FlashMode::Deflate : FlashMode::Plain;
  if (fl_.mode != want) return reply_status(r.op, status::NOT_IN_FLASH_MODE);
  uint32_t len = 0;
  uint16_t code = check_block(r, fl_.next_seq, len);
  if (code == status::OK) {
    // Plain blocks must be exactly blocksize long, the last one too, so the host has to pad it.
    // Compressed blocks may be shorter.
    if (deflate ? len > fl_.blocksize : len != fl_.blocksize)
      code = status::BAD_BLOCKSIZE;
    else if (fl_.next_seq >= fl_.blocks)
      code = status::TOO_MUCH_DATA;
  }
  if (code == status::OK && encrypted) {
    // Encryption works on aligned units, so the flash address must be a multiple of the unit:
    // 0x10010 passes with 16 and fails with 32.
    const uint32_t align = chip_.name == "vyn71" ? 32 : 16;
    if (cfg_.efuse.dis_download_encrypt)
      code = status::NOT_SUPPORTED;
    else if ((fl_.offset + fl_.next_seq * fl_.blocksize) % align)
      code = status::INVALID_ARG;
  }
  if (code == status::OK) fail_this_block(code, false);
  if (code != status::OK) return reply_status(r.op, code);
  const uint8_t* payload = r.data.data() + 16;
  if (!deflate) {
    const uint32_t addr = fl_.offset + fl_.next_seq * fl_.blocksize;
    write_flash_bytes(addr, payload, len, encrypted);
    fl_.written += len;
  } else {
    if (fl_.stream_done) return reply_status(r.op, status::TOO_MUCH_DATA);
    if (is_stub() && !cfg_.stub_answers_after_write) {
      // The stub answers as soon as the block is taken and writes it afterwards: the
      // time the write needs shows in the wait for the next answer.
      const Bytes block(payload, payload + len);
      // The sequence number moves and the answer is queued before the slow part. A failure can no
      // longer change that answer, so it is kept in pending for the next data or end request.
      ++fl_.next_seq;
      reply_status(r.op, status::OK);
      const uint16_t code = inflate_block(block.data(), len);
      if (code != status::OK) fl_.pending = code;
      return;
    }
    const uint16_t code = inflate_block(payload, len);
    if (code != status::OK) return reply_status(r.op, code);
  }
  ++fl_.next_seq;
  reply_status(r.op, status::OK);
}

uint16_t Device::inflate_block(const uint8_t* payload, uint32_t len) {
  {
    // zs_ keeps its state from block to block, so the compressed stream may be cut at any byte.
    // zlib's input pointer is not const here, though inflate() does not write through it.
    zs_->next_in = const_cast<Bytes::value_type*>(payload);
    zs_->avail_in = len;
    Bytes buf(0x4000);
    // A full output buffer means that zlib may still hold data after the input has run out, so the
    // loop goes on until a pass leaves room in the buffer.
    while (zs_->avail_in > 0 || zs_->avail_out == 0) {
      zs_->next_out = buf.data();
      zs_->avail_out = static_cast<uInt>(buf.size());
      const int rc = inflate(zs_, Z_NO_FLUSH);
      const std::size_t got = buf.size() - zs_->avail_out;
      // Z_BUF_ERROR without output says there was nothing to do, as after a pass that filled the
      // buffer exactly. It is not damage to the stream.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && got == 0)) {
        fl_.mode = FlashMode::None;
        return status::INFLATE_ERROR;
      }
      // Tested before the write, so data beyond the announced size does not reach the flash.
      // Setting the mode to None ends the session, and more data is refused until a new begin.
      if (fl_.written + got > fl_.size) {
        fl_.mode = FlashMode::None;
        return status::TOO_MUCH_DATA;
      }
      write_flash_bytes(static_cast<uint32_t>(fl_.offset + fl_.written), buf.data(), got, false);
      fl_.written += got;
      if (rc == Z_STREAM_END) {
        fl_.stream_done = true;
        // Input left over after the end of the compressed stream is an error, although the data
        // before it has already been written.
        if (zs_->avail_in > 0) {
          fl_.mode = FlashMode::None;
          return status::TOO_MUCH_DATA;
        }
        break;
      }
      if (got == 0 && zs_->avail_in == 0) break;
    }
  }
  return status::OK;
}

void Device::cmd_flash_end(const Request& r) {
  if (r.data.size() != 4) return reply_status(r.op, status::BAD_DATA_LEN);
  // The last chance to report a late write error. The end request then fails, and its
  // leave-or-stay word is not acted on.
  if (fl_.pending != 0) {
    const uint16_t code = fl_.pending;
    clear_sessions();
    return reply_status(r.op, code);
  }
  const uint32_t stay = word_at(r.data, 0);
  if (!fl_.begun_ever && fl_.mode == FlashMode::None && is_stub()) return reply_status(r.op, status::NOT_IN_FLASH_MODE);
  // Both values have to be taken before clear_sessions() wipes fl_. A deflate session counts as
  // incomplete when neither the end of the stream nor the announced size was reached.
  const bool was_deflate = fl_.mode == FlashMode::Deflate;
  const bool incomplete = was_deflate && !fl_.stream_done && fl_.written < fl_.size;
  clear_sessions();
  if (incomplete && r.op == op::FLASH_DEFL_END) return reply_status(r.op, status::NOT_ENOUGH_DATA);
  // Queued ahead of any mode change, because entering the application or download mode may change
  // baud_ and the host awaits this answer at the present rate.
  reply_status(r.op, status::OK);
  if (is_stub()) {
    if (stay == 0) {
      // back to the ROM bootloader, which takes commands again
      running_stub_ = nullptr;
      mode_ = Mode::Download;
      autobaud_ = false;  // the ROM keeps the rate the stub left
      log_event("stub_exit");
    }
    return;
  }
  // The word means different things to the two loaders: nonzero starts the application from the
  // ROM but keeps a stub running, and zero reboots from the ROM but leaves the stub for the ROM
  // loader.
  if (stay)
    boot_application(false);  // ROM jumps into the application in flash
  else
    enter_download(true);  // reboot; the strap is read again
}

// ---------------------------------------------------------------- SPI flash set-up

void Device::cmd_spi_attach(const Request& r) {
  // The ROM's request has a second word that the stub's lacks. The first word is logged and does
  // not alter the simulated wiring.
  const std::size_t want = is_stub() ? 4 : 8;
  if (r.data.size() != want) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t pins = word_at(r.data, 0);
  spi_.set_attached(true);
  log_event("spi_attach", {{"value", pins}});
  reply_status(r.op, status::OK);
}

void Device::cmd_spi_set_params(const Request& r) {
  if (r.data.size() != 24) return reply_status(r.op, status::BAD_DATA_LEN);
  // The parameters are recorded and logged, but range checks go on using the real size of flash_.
  param_flash_size_ = word_at(r.data, 4);
  log_event("spi_set_params", {{"total_size", param_flash_size_},
                               {"block", word_at(r.data, 8)},
                               {"sector", word_at(r.data, 12)},
                               {"page", word_at(r.data, 16)},
                               {"status_mask", word_at(r.data, 20)}});
  reply_status(r.op, status::OK);
}

void Device::cmd_read_flash_slow(const Request& r) {
  if (r.data.size() != 8) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t addr = word_at(r.data, 0), len = word_at(r.data, 4);
  if (len > 64) return reply_status(r.op, status::BAD_DATA_LEN);
  if (!spi_.attached()) return reply_status(r.op, status::FLASH_NOT_INIT);
  if (!flash_.in_range(addr, len)) return reply_status(r.op, status::INVALID_ARG);
  // The ROM always answers with a whole 64-byte block.
  Bytes block(64, 0xFF);
  // Near the end of the flash the block is filled up with 0xFF: on a 4 MiB part, address 0x3FFFF0
  // gives 16 real bytes and 48 of filler. The requested length is checked but does not shorten the
  // answer.
  const uint32_t avail = static_cast<uint32_t>(std::min<uint64_t>(64, flash_.size() - addr));
  auto data = flash_.read(addr, avail);
  std::copy(data.begin(), data.end(), block.begin());
  reply(r.op, 0, block, status::OK);
}

void Device::cmd_change_baud(const Request& r) {
  if (r.data.size() != 8) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t value = word_at(r.data, 0), old = word_at(r.data, 4);
  if (value == 0) return reply_status(r.op, status::INVALID_ARG);
  // The rate the chip ends up with can differ from the one requested. If the stub really runs at
  // 114000 while the host names 115200 as the old rate, a request for 921600 gives 912000. An old
  // rate of 0 gives 0, and the link stays deaf until a reset.
  double effective = value;
  if (is_stub()) {
    // The stub scales its current divider by old/new: it needs the old rate.
    effective = old ? static_cast<double>(value) * baud_ / old : 0;
  } else {
    const double real_xtal = cfg_.efuse.crystal_mhz.value_or(chip_.crystal_mhz) * 1e6;
    if (chip_.name == "vyn71") {
      // The ROM divides by the crystal frequency it calibrated at start.
      const double cal = ((read_word(0x3FF5F06C) >> 7) & 0x1FFFFFF) * 15625.0 * (read_word(0x3FF5A010) & 0xFF) / 40.0;
      if (cal > 0) effective = value * real_xtal / cal;
    } else if (chip_.rom_assumed_xtal_mhz) {
      // The ROM computes its divider for an assumed crystal, so a different real one scales the
      // result: assuming 40 MHz with 26 MHz fitted turns 115200 into 74880.
      effective = value * real_xtal / (chip_.rom_assumed_xtal_mhz * 1e6);
    }
  }
  reply_status(r.op, status::OK);  // still at the old rate
  baud_ = static_cast<uint32_t>(effective + 0.5);
  // From here on set_host_baud() no longer pulls the chip along, so the host must switch to the
  // new rate itself.
  autobaud_ = false;
  log_event("baud_changed", {{"requested", value}, {"old", old}, {"baud", baud_}});
}

void Device::cmd_md5(const Request& r) {
  if (r.data.size() != 16) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t addr = word_at(r.data, 0), size = word_at(r.data, 4);
  if (!spi_.attached()) return reply_status(r.op, status::FLASH_NOT_INIT);
  if (!flash_.in_range(addr, size)) return reply_status(r.op, status::INVALID_ARG);
  // The digest reads through a raw pointer, so the range check above is what keeps it inside the
  // flash image.
  Bytes digest = md5_of(flash_.raw() + addr, size);
  // At the default 8 MB/s, a 4 MiB range takes about 0.52 s before the reply is queued.
  if (cfg_.faults.digest_mb_per_s > 0 && size) sleep_fn(size / (cfg_.faults.digest_mb_per_s * 1e6));
  if (cfg_.faults.md5_wrong) digest[0] ^= 0x5A;
  // The stub sends the 16 raw bytes and the ROM sends 32 lowercase hex characters, so the host can
  // tell the two by length.
  if (is_stub()) return reply(r.op, 0, digest, status::OK);
  static const char* hexd = "0123456789abcdef";
  Bytes text;
  for (uint8_t b : digest) {
    text.push_back(static_cast<uint8_t>(hexd[b >> 4]));
    text.push_back(static_cast<uint8_t>(hexd[b & 15]));
  }
  reply(r.op, 0, text, status::OK);
}

void Device::cmd_security_info(const Request& r) {
  if (!r.data.empty()) return reply_status(r.op, status::BAD_DATA_LEN);
  if (chip_.secinfo_len == 0) return reply_status(r.op, status::NOT_IMPLEMENTED);  // stub on an older chip
  const SecurityInfo s = security_info(chip_, cfg_);
  Bytes p;
  put_word(p, s.flags);
  p.push_back(s.crypt_cnt);
  // Flags, count and seven key purposes make 12 bytes. The 20-byte form adds the chip ID and the
  // API version, each of which the configuration can set.
  p.insert(p.end(), s.key_purposes, s.key_purposes + 7);
  if (chip_.secinfo_len == 20) {
    put_word(p, static_cast<uint32_t>(cfg_.efuse.chip_id.value_or(chip_.chip_id)));
    put_word(p, cfg_.efuse.api_version);
  }
  reply(r.op, 0, p, status::OK);
}

// ---------------------------------------------------------------- stub-only commands

void Device::cmd_erase_flash(const Request& r) {
  if (!r.data.empty()) return reply_status(r.op, status::BAD_DATA_LEN);
  flash_.erase_all();
  log_event("erase", {{"addr", 0}, {"len", flash_.size()}});
  // The erase time passes before the reply is queued, so the host has to wait long enough: 4 MiB
  // at 0.5 s per MiB is two seconds.
  charge_erase(flash_.size());
  reply_status(r.op, status::OK);
}

void Device::cmd_erase_region(const Request& r) {
  if (r.data.size() != 8) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t offset = word_at(r.data, 0), size = word_at(r.data, 4);
  // Unaligned ranges are refused rather than rounded, so no neighbouring sector is lost.
  if (offset % 0x1000 || size % 0x1000) return reply_status(r.op, status::INVALID_ARG);
  if (!flash_.in_range(offset, size)) return reply_status(r.op, status::INVALID_ARG);
  erase_flash_bytes(offset, size);
  reply_status(r.op, status::OK);
}

void Device::cmd_read_flash(const Request& r) {
  if (r.data.size() != 16) return reply_status(r.op, status::BAD_DATA_LEN);
  const uint32_t offset = word_at(r.data, 0), length = word_at(r.data, 4), packet = word_at(r.data, 8),
                 max_unacked = word_at(r.data, 12);
  // A packet size or window of 0 would leave the stream unable to advance.
  if (packet == 0 || packet > 0x4000 || max_unacked == 0) return reply_status(r.op, status::INVALID_ARG);
  if (!flash_.in_range(offset, length)) return reply_status(r.op, status::INVALID_ARG);
  reply_status(r.op, status::OK);
  stream_ = {true, offset, length, packet, max_unacked, 0, 0, 0, {}};
  log_event("read_stream_start",
            {{"offset", offset}, {"length", length}, {"packet", packet}, {"max_unacked", max_unacked}});
  // The OK reply is already queued, so the data frames follow it. With length 0 there is no data
  // and the digest goes out at once.
  pump_stream();
}

// Runs at the start of a stream and after each accepted acknowledgement, sending until the window
// is full. For 10000 bytes in packets of 4096 with a window of 2, it sends two packets and stops;
// an acknowledgement of 4096 releases the last 1808 bytes, and one of 10000 releases the digest.
void Device::pump_stream() {
  // The window counts packets, not bytes: a short packet still takes a place in it.
  while (stream_.sent < stream_.length && stream_.unacked_ends.size() < stream_.max_unacked) {
    uint32_t n = std::min(stream_.packet, stream_.length - stream_.sent);
    ++stream_.packets_sent;
    // Just a full-size packet is cut, since the last one may be short anyway. A 4096-byte packet
    // becomes 2048, and as sent grows by the shortened length, the rest follows in later packets
    // and no byte is skipped.
    const bool cut = stream_.packets_sent == cfg_.faults.read_short_packet && n == stream_.packet && n > 1;
    if (cut) {
      n /= 2;
      log_event("read_short_packet", {{"packet", stream_.packets_sent}, {"len", n}});
    }
    emit_raw(slip_encode(flash_.read(stream_.offset + stream_.sent, n)));
    stream_.sent += n;
    // Stores the running total at the end of this packet, the form in which the host acknowledges.
    stream_.unacked_ends.push_back(stream_.sent);
    if (log_ && log_->enabled())
      log_->write({{"dir", "stream"},
                   {"kind", "data"},
                   {"len", n},
                   {"sent", stream_.sent},
                   {"rx_bytes", rx_bytes_},
                   {"tx_bytes", tx_bytes_}});
  }
  // The digest waits until everything is acknowledged, not merely sent. It covers the whole
  // requested range, and a configured length cuts it or pads it with zeros.
  if (stream_.acked == stream_.length) {
    Bytes digest = md5_of(flash_.raw() + stream_.offset, stream_.length);
    if (cfg_.faults.read_digest_wrong) digest[0] ^= 0x5A;
    if (cfg_.faults.read_digest_length >= 0)
      digest.resize(static_cast<std::size_t>(cfg_.faults.read_digest_length), 0x00);
    emit_raw(slip_encode(digest));
    if (log_ && log_->enabled())
      log_->write({{"dir", "stream"},
                   {"kind", "digest"},
                   {"len", digest.size()},
                   {"rx_bytes", rx_bytes_},
                   {"tx_bytes", tx_bytes_}});
    stream_ = {};
  }
}

void Device::handle_stream_ack(const Bytes& frame) {
  if (frame.size() != 4) {
    // A host that gave up on the stream goes on with commands.
    log_event("read_stream_abort", {{"frame_len", frame.size()}});
    // The stream must be cleared before handle_frame() is called, or that would send the frame
    // straight back here.
    stream_ = {};
    handle_frame(frame);
    return;
  }
  const uint32_t v = word_at(frame, 0);
  if (log_ && log_->enabled())
    log_->write({{"dir", "ack"}, {"value", v}, {"rx_bytes", rx_bytes_}, {"tx_bytes", tx_bytes_}});
  // An acknowledgement is the total number of bytes received so far. It may repeat but not fall
  // back or exceed what was sent; otherwise the stream ends without a reply. One value can release
  // several packets at once.
  if (v > stream_.sent || v < stream_.acked) {
    log_event("read_stream_abort", {{"ack", v}});
    stream_ = {};
    return;
  }
  stream_.acked = v;
  while (!stream_.unacked_ends.empty() && stream_.unacked_ends.front() <= v) stream_.unacked_ends.pop_front();
  pump_stream();
}

void Device::cmd_run_user_code(const Request& r) {
  if (!is_5170()) return reply_status(r.op, status::INVALID_COMMAND);
  (void)r;
  boot_application(false);  // no reply: the stub is gone
}

// ---------------------------------------------------------------- boot, reset, lines

void Device::enter_download(bool print_banner) {
  clear_sessions();
  running_stub_ = nullptr;
  mode_ = Mode::Download;
  // A known host rate is adopted at once, otherwise the ROM default applies. This comes before the
  // banner so that its chunk carries the right rate.
  baud_ = host_baud_ ? host_baud_ : kRomBaud;
  autobaud_ = true;
  // Drops a half-received frame, which would otherwise be joined to the first bytes after the
  // boot.
  decoder_.reset();
  if (print_banner) {
    const std::string msg =
        "\r\nvynrom " + chip_.display + " reset:power-on\r\nboot:0x03 (serial download)\r\nwaiting for download\r\n";
    emit_raw(Bytes(msg.begin(), msg.end()));
  }
  log_event("boot", {{"boot", "download"}});
}

void Device::boot_application(bool print_banner) {
  clear_sessions();
  running_stub_ = nullptr;
  mode_ = Mode::App;
  // The application starts at the ROM's default rate whatever was negotiated before. Input is
  // ignored in this mode, so a line reset is the way back to the loader.
  baud_ = kRomBaud;
  decoder_.reset();
  if (print_banner) {
    const std::string msg =
        "\r\nvynrom " + chip_.display + " reset:power-on\r\nboot:0x13 (spi flash)\r\napp: running from flash\r\n";
    emit_raw(Bytes(msg.begin(), msg.end()));
  }
  log_event("boot", {{"boot", "application"}});
}

void Device::power_on(bool download) {
  flash_.power_on_reset();
  // RAM and registers go back to their power-up state, with the raw presets laid over the defaults
  // again. The fault counters and a silence already triggered are not reset, so a fault counted in
  // requests spans reboots.
  ram_.clear();
  regs_ = presets_.writable;
  for (auto [a, v] : cfg_.regs) regs_[a] = v;
  if (!is_5170()) spi_.set_attached(false);
  if (download)
    enter_download(true);
  else
    boot_application(true);
}

// Board circuit: EN is pulled low while RTS is asserted and DTR is not; the
// strap is pulled low while DTR is asserted and RTS is not. EN rises through
// an RC delay; the ROM then looks at the strap for a while before it gives up
// on download mode, so a strap that goes low a little after EN still counts
// (line changes that arrive one by one over a network port).
constexpr double kEnRiseDelay = 0.015;
// Measured from the release of reset, like the rise delay, so the strap is watched from 0.015 s to
// 0.12 s after it.
constexpr double kStrapWindow = 0.12;

void Device::set_lines(bool dtr, bool rts, double now) {
  dtr_ = dtr;
  rts_ = rts;
  if (cfg_.console == "usb-jtag-serial") return usb_serial_lines(dtr, rts);
  const bool en_low = rts && !dtr;
  // Acts on the edges alone: repeating the same line state neither restarts the reset nor
  // postpones the boot. A new reset cancels a boot still waiting.
  if (en_low && !in_reset_) {
    in_reset_ = true;
    boot_at_.reset();
    clear_sessions();
    mode_ = Mode::Reset;
    log_event("reset_asserted");
  } else if (!en_low && in_reset_) {
    in_reset_ = false;
    // The boot is just scheduled here. If DTR follows 0.05 s after the release, poll() finds the
    // strap low and enters download mode; without it the application starts at 0.12 s. The times
    // must come from the same clock as those given to poll().
    boot_at_ = now + kEnRiseDelay;
    strap_deadline_ = now + kStrapWindow;
  }
  poll(now);
}

// The chip's own USB serial interface has no transistors: it remembers a
// download request (DTR without RTS) until both lines go idle, resets the chip
// while RTS is asserted without DTR, and boots at once when that ends. A
// request given up by dropping both lines does not turn the next plain RTS
// reset into a download one.
void Device::usb_serial_lines(bool dtr, bool rts) {
  if (dtr && !rts) download_request_ = true;
  if (!dtr && !rts && !in_reset_) download_request_ = false;
  const bool reset_now = rts && !dtr;
  if (reset_now && !in_reset_) {
    in_reset_ = true;
    // Latched when the reset begins, because the line change that ends it, RTS dropping while DTR
    // rises, also sets download_request_ above and would turn a plain reset into a download.
    request_at_reset_ = download_request_;
    clear_sessions();
    mode_ = Mode::Reset;
    log_event("reset_asserted");
  } else if (!reset_now && in_reset_) {
    in_reset_ = false;
    download_request_ = false;
    power_on(request_at_reset_ && !cfg_.strap_boot);
  }
}

void Device::poll(double now) {
  // Does nothing unless a boot is scheduled and EN has had time to rise. The caller must keep
  // calling this, since the application boot is triggered by time passing and not by a line
  // change.
  if (!boot_at_ || now < *boot_at_) return;
  const bool strap_low = dtr_ && !rts_;
  // A fixed strap_boot setting or a low strap decides at once; a high strap has to wait for the
  // deadline. strap_boot wins over the lines, so the chip then starts the application even with
  // the strap low.
  if (cfg_.strap_boot || strap_low || now >= strap_deadline_) {
    boot_at_.reset();
    power_on(strap_low && !cfg_.strap_boot);
  }
}

}  // namespace vynsim
