// A scripted ROM bootloader behind an in-memory port: it decodes the host's SLIP
// requests and answers SYNC, register reads and writes, the security-info request and
// the SPI controller, so connect and the SPI engine can be checked request by request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "printing_events.hpp"
#include "quarvel/config/link_settings.hpp"
#include "quarvel/link/reset.hpp"
#include "quarvel/link/slip.hpp"
#include "quarvel/link/transport_memory.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/targets/catalogue.hpp"

namespace quarvel::testing {

inline const ChipDef& chip(std::string_view name) {
  const ChipDef* d = find_chip(name);
  if (!d) throw std::logic_error("no chip " + std::string(name));
  return *d;
}

// A memory port whose modem-line changes and the pauses between them land in one log,
// so a reset sequence reads as e.g. {"DTR=0", "RTS=1", "W0.1", ...}.
class LinePort : public MemoryTransport {
 public:
  using MemoryTransport::MemoryTransport;

  std::vector<std::string> log;
  // errno of a driver that refuses modem-line changes; 0 accepts them.
  int refuse_lines_errno = 0;
  // Called after every accepted line change (a chip reacting to its reset lines).
  std::function<void(LinePort&)> on_lines;

  void set_dtr(bool s) override {
    refuse();
    MemoryTransport::set_dtr(s);
    log.push_back(std::string("DTR=") + (s ? "1" : "0"));
    if (on_lines) on_lines(*this);
  }
  void set_rts(bool s) override {
    refuse();
    MemoryTransport::set_rts(s);
    log.push_back(std::string("RTS=") + (s ? "1" : "0"));
    if (on_lines) on_lines(*this);
  }
  void set_dtr_and_rts(bool d, bool r) override {
    refuse();
    MemoryTransport::set_dtr_and_rts(d, r);
    log.push_back(std::string("BOTH=") + (d ? "1" : "0") + "," + (r ? "1" : "0"));
    if (on_lines) on_lines(*this);
  }

 private:
  void refuse() {
    if (refuse_lines_errno) throw SerialException("Inappropriate ioctl for device", refuse_lines_errno);
  }
};

inline std::string seconds_text(double s) {
  std::ostringstream o;
  o << s;
  return o.str();
}

// A clock that records each pause into a port's log, between its line changes,
// instead of waiting.
class RecordSleeps : public FakeClock {
 public:
  explicit RecordSleeps(LinePort& port) : port_(port) {}
  void sleep_for(seconds d) override {
    FakeClock::sleep_for(d);
    port_.log.push_back("W" + seconds_text(d.count()));
  }

 private:
  LinePort& port_;
};

struct RegWrite {
  uint32_t addr;
  uint32_t value;
  bool operator==(const RegWrite&) const = default;
};

class FakeRom {
 public:
  uint32_t status_bytes = 4;
  // Sync requests to leave unanswered before answering (silent chip: a large number).
  int ignore_syncs = 0;
  bool stub_running = false;           // answers SYNC with value 0
  bool secure_download_mode = false;   // refuses register access as an unknown command
  std::optional<Bytes> security_info;  // none: the request is refused
  std::map<uint32_t, uint32_t> regs;
  // Payload (before the status bytes) for requests of other opcodes.
  std::map<uint8_t, std::function<Bytes(const Bytes& data)>> payload_for;

  // What the host did, in order.
  std::vector<uint8_t> ops;
  std::vector<Bytes> op_data;  // data of each request, beside ops
  std::vector<RegWrite> writes;
  std::vector<uint32_t> reads;
  int syncs = 0;

  // SPI controller at `base` (layout of `def`): a user command started through the
  // command register completes after `busy_polls` reads and leaves `spi_answer(cmd)`
  // in W0.
  const ChipDef* spi = nullptr;
  int busy_polls = 0;
  std::function<uint32_t(uint8_t cmd)> spi_answer;
  std::vector<uint8_t> spi_commands;

  void attach(MemoryTransport& port) {
    port.set_responder([this](MemoryTransport& p, const Bytes& written) { on_write(p, written); });
  }

  static Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return b;
  }

 private:
  static uint32_t le32(const Bytes& b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
  }

  void reply(MemoryTransport& p, uint8_t op, uint32_t value, Bytes data) {
    Bytes pkt{0x01, op, static_cast<uint8_t>(data.size() & 0xFF), static_cast<uint8_t>(data.size() >> 8)};
    for (int i = 0; i < 4; ++i) pkt.push_back(static_cast<uint8_t>(value >> (8 * i)));
    pkt.insert(pkt.end(), data.begin(), data.end());
    p.feed(slip_frame(pkt));
  }
  Bytes ok() const { return Bytes(status_bytes, 0); }
  // The ROM's answer to a request it does not know: another opcode and 01 05.
  void refuse(MemoryTransport& p) {
    Bytes d(status_bytes, 0);
    d[0] = 1;
    d[1] = 5;
    reply(p, 0x00, 0, d);
  }

  void on_write(MemoryTransport& p, const Bytes& frame) {
    // One host write is one framed packet.
    Bytes pkt;
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
      if (frame[i] == 0xDB) {
        pkt.push_back(frame[i + 1] == 0xDC ? 0xC0 : 0xDB);
        ++i;
      } else {
        pkt.push_back(frame[i]);
      }
    }
    uint8_t op = pkt[1];
    Bytes data(pkt.begin() + 8, pkt.end());
    ops.push_back(op);
    op_data.push_back(data);
    switch (op) {
      case VYNLoader::VYN_SYNC:
        ++syncs;
        if (ignore_syncs > 0) {
          --ignore_syncs;
          return;
        }
        for (int i = 0; i < 8; ++i) reply(p, op, stub_running ? 0 : 0x20120707, ok());
        return;
      case VYNLoader::VYN_READ_REG: {
        if (secure_download_mode) return refuse(p);
        uint32_t addr = le32(data, 0);
        reads.push_back(addr);
        if (spi && addr == spi->SPI_REG_BASE && (regs[addr] & (1u << 18))) {
          if (spi_busy_left_ > 0)
            --spi_busy_left_;
          else
            regs[addr] &= ~(1u << 18);
        }
        return reply(p, op, regs[addr], ok());
      }
      case VYNLoader::VYN_WRITE_REG: {
        if (secure_download_mode) return refuse(p);
        uint32_t addr = le32(data, 0);
        uint32_t value = le32(data, 4);
        writes.push_back({addr, value});
        regs[addr] = value;
        if (spi && addr == spi->SPI_REG_BASE && (value & (1u << 18))) start_spi();
        return reply(p, op, 0, ok());
      }
      case VYNLoader::VYN_GET_SECURITY_INFO:
        if (!security_info) return refuse(p);
        {
          Bytes d = *security_info;
          Bytes st = ok();
          d.insert(d.end(), st.begin(), st.end());
          return reply(p, op, 0, d);
        }
      default: {
        Bytes d;
        if (auto it = payload_for.find(op); it != payload_for.end()) d = it->second(data);
        Bytes st = ok();
        d.insert(d.end(), st.begin(), st.end());
        return reply(p, op, 0, d);
      }
    }
  }

  void start_spi() {
    uint8_t cmd = static_cast<uint8_t>(regs[spi->SPI_REG_BASE + spi->SPI_USR2_OFFS] & 0xFF);
    spi_commands.push_back(cmd);
    spi_busy_left_ = busy_polls;
    if (spi_answer) regs[spi->SPI_REG_BASE + spi->SPI_W0_OFFS] = spi_answer(cmd);
  }

  int spi_busy_left_ = 0;
};

// A loader with a chosen chip's constants and none of its code (the generic strategy,
// counting post-connect calls), in ROM or stub state.
class DefLoader : public VYNLoader {
 public:
  DefLoader(std::shared_ptr<Transport> port, const ChipDef& d, uint32_t baud = VYN_ROM_BAUD, bool stub = false,
            const LinkContext& link = {})
      : VYNLoader(std::move(port), Chip{&d, &ops_, &catalogue_directory()}, baud, false, link) {
    ops_.self = this;
    stub_ = stub;
    set_events(quarvel::printed_events());
  }
  int post_connects = 0;

 private:
  struct CountingOps : ChipOps {
    DefLoader* self = nullptr;
    void post_connect(VYNLoader&) const override { ++self->post_connects; }
  };
  CountingOps ops_;
};

// Security-info payloads: flags, crypt count, seven key purposes[, chip id, api version].
inline Bytes security_payload_12(uint32_t flags = 0) {
  Bytes b = FakeRom::words({flags});
  b.push_back(0);
  b.insert(b.end(), 7, 0);
  return b;
}
inline Bytes security_payload_20(uint32_t chip_id, uint32_t api_version = 3, uint32_t flags = 0) {
  Bytes b = security_payload_12(flags);
  Bytes tail = FakeRom::words({chip_id, api_version});
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

}  // namespace quarvel::testing
