// A scripted bootloader peer behind an in-memory port, and a test chip with chosen
// constants, for checking the RAM, flash write and flash read operations request
// by request.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printing_events.hpp"
#include "quarvel/config/link_settings.hpp"
#include "quarvel/link/slip.hpp"
#include "quarvel/link/transport_memory.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/clock.hpp"

namespace quarvel::devtest {

inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
inline Bytes words(std::initializer_list<uint32_t> vs) {
  Bytes b;
  for (uint32_t v : vs) put32(b, v);
  return b;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One request as the peer saw it.
struct Request {
  uint8_t op = 0;
  uint32_t chk = 0;
  Bytes data;
};

// What the peer answers to a request: nothing (silence), or a reply packet.
struct Reply {
  uint32_t value = 0;
  Bytes data{0, 0};  // payload + status bytes
};

// Deframes every SLIP frame the host writes. Frames with a request header go to
// `on_request`; bare frames (flash read acknowledgements) to `on_raw`.
class FakePeer {
 public:
  std::function<std::optional<Reply>(const Request&)> on_request;
  std::function<void(const Bytes&)> on_raw;
  std::vector<Request> requests;
  std::vector<Bytes> raw_frames;
  // Seconds (of the port's clock) between a request and what the peer sends for it; 0
  // sends at once, more needs a clock on the port.
  double delay = 0;

  explicit FakePeer(std::shared_ptr<MemoryTransport> port) : port_(std::move(port)) {
    port_->set_responder([this](MemoryTransport&, const Bytes& w) { take(w); });
  }

  void send_reply(uint8_t op, const Reply& r) {
    Bytes p = {0x01, op, static_cast<uint8_t>(r.data.size()), static_cast<uint8_t>(r.data.size() >> 8)};
    put32(p, r.value);
    p.insert(p.end(), r.data.begin(), r.data.end());
    send(slip_frame(p));
  }
  void send_frame(const Bytes& content) { send(slip_frame(content)); }

  std::vector<Request> of(uint8_t op) const {
    std::vector<Request> out;
    for (const auto& r : requests)
      if (r.op == op) out.push_back(r);
    return out;
  }

 private:
  void send(const Bytes& framed) {
    if (delay > 0)
      port_->feed_after(delay, framed);
    else
      port_->feed(framed);
  }
  void take(const Bytes& w) {
    for (uint8_t c : w) {
      if (c == SLIP_END) {
        if (in_frame_ && !frame_.empty()) handle(frame_);
        in_frame_ = true;
        frame_.clear();
        continue;
      }
      if (!in_frame_) continue;
      if (esc_) {
        frame_.push_back(c == SLIP_ESC_END ? SLIP_END : SLIP_ESC);
        esc_ = false;
      } else if (c == SLIP_ESC) {
        esc_ = true;
      } else {
        frame_.push_back(c);
      }
    }
  }
  void handle(const Bytes& f) {
    if (f.size() >= 8 && f[0] == 0x00 && f.size() == 8u + (f[2] | (f[3] << 8))) {
      Request r{f[1], get32(f, 4), Bytes(f.begin() + 8, f.end())};
      requests.push_back(r);
      if (on_request) {
        if (auto rep = on_request(r)) send_reply(r.op, *rep);
      }
    } else {
      raw_frames.push_back(f);
      if (on_raw) on_raw(f);
    }
    in_frame_ = false;
  }

  std::shared_ptr<MemoryTransport> port_;
  Bytes frame_;
  bool in_frame_ = false;
  bool esc_ = false;
};

// Constants of the test chip (kept for the life of the program). Its stub file is
// "stub_flasher_testchip.json" in the folder that QUARVEL_STUB_DIR names for this test
// program.
inline const ChipDef& test_def(std::string_view name = "Testchip", bool rom_has_md5 = true) {
  static std::deque<std::pair<std::string, ChipDef>> defs;
  for (const auto& [n, d] : defs)
    if (n == name && d.ROM_HAS_MD5 == rom_has_md5) return d;
  auto& [n, d] = defs.emplace_back(std::string(name), ChipDef{});
  d.CHIP_NAME = n;
  d.STUB_FILE_CHIP = n;
  d.HAS_STUB = true;
  d.ROM_HAS_MD5 = rom_has_md5;
  d.STATUS_BYTES_LENGTH = 2;
  d.SUPPORTS_ENCRYPTED_FLASH = true;
  return d;
}

// The test chip's loader, talking to its ROM; switch_to_stub puts it in stub state.
class TestRom : public VYNLoader {
 public:
  TestRom(std::shared_ptr<Transport> port, std::string_view name = "Testchip", bool rom_has_md5 = true,
          const LinkContext& link = {})
      : VYNLoader(std::move(port), Chip{&test_def(name, rom_has_md5)}, VYN_ROM_BAUD, false, link) {
    set_events(quarvel::printed_events());
  }
};

// Folder of this program's stub files (set before any loader looks for it).
const std::string& test_stub_dir();
// Writes stub_flasher_testchip.json with the given segments.
void write_test_stub(const Bytes& text_seg, uint32_t text_start, uint32_t entry,
                     const std::optional<Bytes>& data_seg = std::nullopt, uint32_t data_start = 0,
                     std::optional<uint32_t> bss_start = std::nullopt);

// The test chip's loader over a scripted peer, in ROM state until stub() is asked for.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = std::make_shared<MemoryTransport>();
    peer = std::make_unique<FakePeer>(port);
    rom = std::make_unique<TestRom>(port);
  }

  // From here on the loader and the port run on `clock`, which moves only as they wait.
  void on_fake_clock() {
    port->set_clock(clock);
    LinkContext link;
    link.clock = &clock;
    rom = std::make_unique<TestRom>(port, "Testchip", true, link);
  }

  // Answers every request with success.
  void answer_all_ok() {
    peer->on_request = [](const Request&) { return std::optional<Reply>(Reply{}); };
  }
  // Puts the loader in stub state and returns it.
  VYNLoader* stub() {
    rom->switch_to_stub();
    return rom.get();
  }

  FakeClock clock;
  std::shared_ptr<MemoryTransport> port;
  std::unique_ptr<FakePeer> peer;
  std::unique_ptr<TestRom> rom;
};

}  // namespace quarvel::devtest
