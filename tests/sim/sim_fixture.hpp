/*
 * Joins a simulated device and its flash to a small host, so a test can issue commands and look at
 * the outcome in one process. A request goes through send() into the device, and the answer waits
 * in the device's output until frames() drains it. replies() builds on frames(), and cmd() joins
 * both halves for commands that give one answer. Since draining takes whatever is pending, output
 * left over from an earlier send() must be collected before cmd(), or its count is off.
 */
#pragma once
// A host at the byte level: frames requests, feeds them to a Device and
// splits what comes back into replies.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device.hpp"
#include "slip.hpp"
#include "stub_images.hpp"

namespace vynsim::test {

// What a host sends to synchronise: the fixed four bytes, then 32 times 0x55.
inline const Bytes kSync = [] {
  Bytes b{0x07, 0x07, 0x12, 0x20};
  b.insert(b.end(), 32, 0x55);
  return b;
}();

struct Reply {
  uint8_t op = 0xFF;
  uint32_t value = 0;
  Bytes data;  // payload and status
  std::size_t status_len = 2;
  // first two status bytes as one code
  uint16_t code() const {
    // The status is the last status_len bytes, high byte first. With 20 bytes of data and a status
    // of 4 the code sits at 16 and 17, and 01 05 there reads as 0x0105. data must hold at least
    // status_len bytes.
    const std::size_t at = data.size() - status_len;
    return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
  }
  Bytes payload() const { return Bytes(data.begin(), data.end() - static_cast<long>(status_len)); }
};

inline void put32(Bytes& b, uint32_t v) {
  // Low byte first: 0x12345678 goes out as 78 56 34 12.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline Bytes words(std::initializer_list<uint32_t> w) {
  Bytes b;
  for (auto v : w) put32(b, v);
  return b;
}
inline uint8_t checksum(const Bytes& d) {
  // The seed is part of the protocol, so an empty block has checksum 0xEF and not 0.
  uint8_t c = 0xEF;
  for (auto b : d) c ^= b;
  return c;
}
inline uint32_t get32(const Bytes& d, std::size_t i) {
  return uint32_t(d[i]) | (uint32_t(d[i + 1]) << 8) | (uint32_t(d[i + 2]) << 16) | (uint32_t(d[i + 3]) << 24);
}

class Sim {
 public:
  explicit Sim(Config cfg = {}) : cfg_(std::move(cfg)) {
    flash_ = std::make_unique<SpiFlash>(cfg_.flash_size, cfg_.flash_id, cfg_.flash_file, cfg_.xmc_bootup_fail,
                                        cfg_.flash_no_sr23);
    // The device is given a reference to the flash, so the flash is built first. Its member is
    // also declared first, which makes it outlive dev_ on destruction.
    dev_ = std::make_unique<Device>(cfg_, *flash_, load_stub_images(default_stub_dir()));
    // Delays are added up instead of waited for, so tests stay fast and can check the total. The
    // callback holds this, so a Sim must stay where it was built.
    dev_->sleep_fn = [this](double s) { slept += s; };
  }
  Device& dev() { return *dev_; }
  SpiFlash& flash() { return *flash_; }
  const Config& cfg() const { return cfg_; }

  void send_raw(const Bytes& b) { dev_->receive(b); }
  void send(uint8_t op, const Bytes& data, uint32_t chk = 0) {
    // Header: direction 0, opcode, 16-bit length, then the 32-bit checksum. A block of 0x1800
    // bytes with its 16-byte sub-header has length 0x1810, sent as 10 18.
    Bytes p{0x00, op, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
    put32(p, chk);
    p.insert(p.end(), data.begin(), data.end());
    dev_->receive(slip_encode(p));
  }
  // Every frame the chip sent since the last call.
  std::vector<Bytes> frames() {
    Bytes out = dev_->take_output_bytes();
    // The undecoded bytes are kept for the whole life of the Sim, so text that is not a reply can
    // still be searched through raw().
    raw_.insert(raw_.end(), out.begin(), out.end());
    return dec_.feed(out.data(), out.size());
  }
  std::vector<Reply> replies() {
    std::vector<Reply> r;
    for (auto& f : frames()) {
      // Skips what is no response, such as the stub's greeting, which is shorter than a header.
      if (f.size() < 8 || f[0] != 1) continue;
      Reply x;
      x.op = f[1];
      x.value = get32(f, 4);
      x.data.assign(f.begin() + 8, f.end());
      // The mode is the one at the time of parsing, so replies must be collected before a later
      // command switches between ROM and stub.
      x.status_len = dev_->mode() == Mode::Stub ? 2 : dev_->chip().rom_status_len();
      r.push_back(x);
    }
    return r;
  }
  Reply cmd(uint8_t op, const Bytes& data = {}, uint32_t chk = 0) {
    send(op, data, chk);
    auto r = replies();
    EXPECT_EQ(r.size(), 1u) << "opcode " << int(op);
    return r.empty() ? Reply{} : r.front();
  }
  Bytes block(uint32_t seq, const Bytes& payload) {
    Bytes d = words({static_cast<uint32_t>(payload.size()), seq, 0, 0});
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  }
  Reply data_block(uint8_t op, uint32_t seq, const Bytes& payload) {
    // The checksum covers the payload alone, not the 16-byte sub-header that block() puts before
    // it.
    return cmd(op, block(seq, payload), checksum(payload));
  }
  uint32_t read_reg(uint32_t addr) {
    auto r = cmd(op::READ_REG, words({addr}));
    EXPECT_EQ(r.data.at(0), 0) << std::hex << addr;
    return r.value;
  }
  void write_reg(uint32_t addr, uint32_t value, uint32_t mask = 0xFFFFFFFF) {
    auto r = cmd(op::WRITE_REG, words({addr, value, mask, 0}));
    EXPECT_EQ(r.code(), 0);
  }
  // Uploads and starts this chip's stub; returns the greeting frame.
  Bytes run_stub() {
    const StubImage* img = nullptr;
    // Loaded once and kept for the whole run, which keeps img valid after the loop.
    static const auto images = load_stub_images(default_stub_dir());
    for (auto& i : images)
      if (i.chip == dev_->chip().name) img = &i;
    EXPECT_NE(img, nullptr);
    if (!img) return {};
    auto upload = [&](uint32_t addr, const Bytes& seg) {
      // Rounds up, so 0x1801 bytes need two blocks. The last one is sent short, not padded.
      const uint32_t bs = 0x1800, n = static_cast<uint32_t>((seg.size() + bs - 1) / bs);
      EXPECT_EQ(cmd(op::MEM_BEGIN, words({static_cast<uint32_t>(seg.size()), n, bs, addr})).code(), 0);
      for (uint32_t i = 0; i < n; ++i) {
        Bytes part(seg.begin() + i * bs, seg.begin() + std::min<std::size_t>(seg.size(), (i + 1) * bs));
        EXPECT_EQ(data_block(op::MEM_DATA, i, part).code(), 0);
      }
    };
    upload(img->text_start, img->text);
    if (img->data_start) upload(*img->data_start, img->data);
    // Not cmd(), because two frames come back: the answer to MEM_END and then the greeting, which
    // replies() would drop.
    send(op::MEM_END, words({0, img->entry}));
    auto f = frames();
    EXPECT_EQ(f.size(), 2u);
    return f.empty() ? Bytes{} : f.back();
  }
  void attach() {
    // The ROM takes two words here, the stub one.
    const bool stub = dev_->mode() == Mode::Stub;
    EXPECT_EQ(cmd(op::SPI_ATTACH, stub ? words({0}) : words({0, 0})).code(), 0);
  }
  const Bytes& raw() const { return raw_; }
  double slept = 0;

 private:
  Config cfg_;
  std::unique_ptr<SpiFlash> flash_;
  std::unique_ptr<Device> dev_;
  SlipDecoder dec_;
  Bytes raw_;
};

inline Config chip_config(const std::string& chip) {
  Config c;
  c.chip = chip;
  return c;
}

}  // namespace vynsim::test
