// The VYN71 ROM's baud change scales the rate by the crystal frequency that the ROM
// calibrated, read from the chip. A calibration read wrong must end in an error, not
// in a rate that wraps around 32 bits (found by the reply fuzzer).
#include <gtest/gtest.h>

#include <cstring>

#include "quarvel/link/slip.hpp"
#include "quarvel/link/transport_memory.hpp"
#include "quarvel/targets/factory.hpp"

namespace {

using quarvel::Bytes;

constexpr uint32_t RTCCALICFG1 = 0x3FF5F06C;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Answers every request as a VYN71 ROM would (four status bytes): register reads with
// `calibration` for RTCCALICFG1 and `efuse` for everything else. Records the words sent
// with the baud change.
struct Rom {
  uint32_t calibration;
  uint32_t efuse;
  std::vector<uint32_t> baud_words;

  void attach(quarvel::MemoryTransport& port) {
    port.set_responder([this](quarvel::MemoryTransport& p, const Bytes& written) {
      Bytes pkt;
      for (size_t i = 1; i + 1 < written.size(); ++i) {
        if (written[i] == 0xDB)
          pkt.push_back(written[++i] == 0xDC ? 0xC0 : 0xDB);
        else
          pkt.push_back(written[i]);
      }
      const uint8_t op = pkt[1];
      uint32_t value = 0;
      if (op == 0x0A) value = le32(&pkt[8]) == RTCCALICFG1 ? calibration : efuse;
      if (op == 0x0F) baud_words = {le32(&pkt[8]), le32(&pkt[12])};
      Bytes reply = {0x01, op, 4, 0};
      for (int i = 0; i < 4; ++i) reply.push_back(uint8_t(value >> (8 * i)));
      reply.insert(reply.end(), 4, 0);
      p.feed(quarvel::slip_frame(reply));
    });
  }
};

std::unique_ptr<quarvel::VYNLoader> vyn71_rom(quarvel::MemoryTransport*& raw) {
  auto port = std::make_shared<quarvel::MemoryTransport>();
  raw = port.get();
  return quarvel::make_rom_loader("vyn71", port);
}

TEST(CrystalCalibration, RateIsScaledByTheCalibratedCrystal) {
  quarvel::MemoryTransport* port;
  auto rom = vyn71_rom(port);
  // 424 * 15625 * 160 / 40 = 26.5 MHz: a 26 MHz crystal, 115200 goes as 117415.
  Rom chip{424u << 7, 160, {}};
  chip.attach(*port);
  rom->change_baud(115200);
  EXPECT_EQ(chip.baud_words, (std::vector<uint32_t>{117415, 0}));
}

TEST(CrystalCalibration, CalibrationReadWrongIsAnErrorNotAWrappedRate) {
  quarvel::MemoryTransport* port;
  auto rom = vyn71_rom(port);
  Rom chip{0xFFFFFFFF, 0xFF, {}};
  chip.attach(*port);
  try {
    rom->change_baud(460800);
    FAIL() << "rate sent: " << chip.baud_words.at(0);
  } catch (const quarvel::FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot change baud rate to 460800: the ROM's calibrated crystal frequency 3342335900391 Hz "
                 "gives a rate that does not fit in 32 bits");
  }
  EXPECT_TRUE(chip.baud_words.empty());
}

}  // namespace
