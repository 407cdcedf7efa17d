// A register-level stand-in for a chip behind an in-memory port: it decodes the host's
// SLIP requests and answers register reads from a map, records register writes and the
// other requests, and can answer synchronisation and the security-info request, so chip
// classes and detection can be driven without a simulator.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "printing_events.hpp"
#include "quarvel/link/reset.hpp"
#include "quarvel/link/slip.hpp"
#include "quarvel/link/transport_memory.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::targets_test {

struct Request {
  uint8_t op;
  Bytes data;
};

class FakeChip {
 public:
  uint32_t status_bytes = 4;
  bool secure_download_mode = false;   // register access refused as an unknown command
  bool stub_running = false;           // SYNC answered with value 0
  std::optional<Bytes> security_info;  // none: refused
  std::map<uint32_t, uint32_t> regs;
  std::function<uint32_t(uint32_t addr)> unset;             // a register not in `regs` (none: 0)
  std::function<Bytes(uint32_t addr, uint32_t len)> flash;  // VYN_READ_FLASH_SLOW payloads

  std::vector<Request> requests;
  std::vector<uint32_t> reads;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // (address, value)

  explicit FakeChip(std::shared_ptr<MemoryTransport> port) : port_(std::move(port)) {
    port_->set_responder([this](MemoryTransport& p, const Bytes& w) { on_write(p, w); });
  }

  // Puts `value` into bits lo..hi of the register at `addr`.
  void set(uint32_t addr, unsigned lo, unsigned hi, uint32_t value) {
    const unsigned width = hi - lo + 1;
    const uint32_t mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << lo;
    regs[addr] = (regs[addr] & ~mask) | ((value << lo) & mask);
  }

  size_t count(uint8_t op) const {
    size_t n = 0;
    for (const auto& r : requests) n += r.op == op;
    return n;
  }

  static Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws)
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return b;
  }
  static uint32_t le32(const Bytes& b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
  }

 private:
  void reply(MemoryTransport& p, uint8_t op, uint32_t value, Bytes data) {
    Bytes pkt{0x01, op, static_cast<uint8_t>(data.size() & 0xFF), static_cast<uint8_t>(data.size() >> 8)};
    for (int i = 0; i < 4; ++i) pkt.push_back(static_cast<uint8_t>(value >> (8 * i)));
    pkt.insert(pkt.end(), data.begin(), data.end());
    p.feed(slip_frame(pkt));
  }
  Bytes ok(Bytes payload = {}) const {
    payload.insert(payload.end(), status_bytes, 0);
    return payload;
  }
  void refuse(MemoryTransport& p) {
    Bytes d(status_bytes, 0);
    d[0] = 1;
    d[1] = 5;
    reply(p, 0x00, 0, d);
  }

  void on_write(MemoryTransport& p, const Bytes& frame) {
    Bytes pkt;
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
      if (frame[i] == 0xDB) {
        pkt.push_back(frame[i + 1] == 0xDC ? 0xC0 : 0xDB);
        ++i;
      } else {
        pkt.push_back(frame[i]);
      }
    }
    const uint8_t op = pkt[1];
    Bytes data(pkt.begin() + 8, pkt.end());
    requests.push_back({op, data});
    switch (op) {
      case VYNLoader::VYN_SYNC:
        for (int i = 0; i < 8; ++i) reply(p, op, stub_running ? 0 : 0x20120707, ok());
        return;
      case VYNLoader::VYN_READ_REG: {
        if (secure_download_mode) return refuse(p);
        const uint32_t addr = le32(data, 0);
        reads.push_back(addr);
        const auto it = regs.find(addr);
        return reply(p, op, it != regs.end() ? it->second : unset ? unset(addr) : 0, ok());
      }
      case VYNLoader::VYN_WRITE_REG: {
        if (secure_download_mode) return refuse(p);
        const uint32_t addr = le32(data, 0), value = le32(data, 4);
        writes.emplace_back(addr, value);
        regs[addr] = value;
        return reply(p, op, 0, ok());
      }
      case VYNLoader::VYN_GET_SECURITY_INFO:
        if (!security_info) return refuse(p);
        return reply(p, op, 0, ok(*security_info));
      case VYNLoader::VYN_READ_FLASH_SLOW: {
        const uint32_t addr = le32(data, 0), len = le32(data, 4);
        return reply(p, op, 0, ok(flash ? flash(addr, len) : Bytes(len, 0xAA)));
      }
      default:
        return reply(p, op, 0, ok());
    }
  }

  std::shared_ptr<MemoryTransport> port_;
};

// 20-byte security-info payload: flags, crypt count, seven key purposes, chip ID, API version.
inline Bytes security_info_20(uint32_t chip_id) {
  Bytes b = FakeChip::words({0});
  b.insert(b.end(), 8, 0);
  Bytes tail = FakeChip::words({chip_id, 3});
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}
inline Bytes security_info_12() {
  Bytes b = FakeChip::words({0});
  b.insert(b.end(), 8, 0);
  return b;
}

}  // namespace quarvel::targets_test
