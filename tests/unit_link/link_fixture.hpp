// Shared helpers of the link tests: reply packets and a loader over an in-memory port.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "quarvel/config/link_settings.hpp"
#include "quarvel/link/slip.hpp"
#include "quarvel/link/transport_memory.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/clock.hpp"

namespace quarvel::test {

inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

// A framed response packet: direction 1, opcode, length, value word, data.
inline Bytes reply(uint8_t op, uint32_t value, const Bytes& data = {0, 0}) {
  Bytes p = {0x01, op, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  put32(p, value);
  p.insert(p.end(), data.begin(), data.end());
  return slip_frame(p);
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Deframes everything the host wrote into its request packets.
inline std::vector<Bytes> requests(const Bytes& written) {
  std::vector<Bytes> out;
  MemoryTransport t;
  t.feed(written);
  Tracer quiet;
  SlipReader r(t, quiet);
  try {
    for (;;) out.push_back(r.next());
  } catch (const FatalError&) {  // end of the recorded bytes
  }
  return out;
}

// A loader whose chip answers with four status bytes (VYN71-family ROMs).
class FourStatusLoader : public VYNLoader {
 public:
  static constexpr ChipDef FOUR_STATUS_DEF{
      .CHIP_NAME = "VYN71-T6", .STATUS_BYTES_LENGTH = 4, .UART_DATE_REG_ADDR = 0x60000078};
  explicit FourStatusLoader(std::shared_ptr<Transport> port, uint32_t baud = VYN_ROM_BAUD, bool trace = false)
      : VYNLoader(std::move(port), Chip{&FOUR_STATUS_DEF}, baud, trace) {}
};

// A loader on a clock that moves only when waited on, so that the wait each read is given
// is its exchange's time-out to the nanosecond. The port waits on it only when a test
// sets it there.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = std::make_shared<MemoryTransport>();
    link.clock = &clock;
    loader = std::make_unique<VYNLoader>(port, VYNLoader::VYN_ROM_BAUD, false, link);
  }

  FakeClock clock;
  LinkContext link;
  std::shared_ptr<MemoryTransport> port;
  std::unique_ptr<VYNLoader> loader;
};

}  // namespace quarvel::test
