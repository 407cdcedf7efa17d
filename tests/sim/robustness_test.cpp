// Whatever arrives on the line, the chip answers or ignores it and never falls over.
#include <gtest/gtest.h>

#include <random>

#include "sim_fixture.hpp"

using namespace vynsim;
using namespace vynsim::test;

TEST(Robustness, RandomRequestsInEveryModeLeaveTheChipServing) {
  const uint8_t ops[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                         0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0xD0, 0xD1, 0xD2, 0xD4, 0x55, 0xFF};
  std::mt19937 rng(1234);
  Bytes sync{0x07, 0x07, 0x12, 0x20};
  sync.insert(sync.end(), 32, 0x55);
  for (const char* chip : {"vyn5170", "vyn71", "vyn71t4", "vyn71m5"}) {
    for (bool stub : {false, true}) {
      SCOPED_TRACE(std::string(chip) + (stub ? " stub" : " rom"));
      Config c = chip_config(chip);
      c.flash_size = 0x100000;
      Sim s(c);
      if (stub) s.run_stub();
      for (int i = 0; i < 3000; ++i) {
        const uint8_t o = ops[rng() % sizeof ops];
        // word-sized fields with small values, so that begins and blocks sometimes fit
        Bytes d;
        const int n = static_cast<int>(rng() % 9);
        for (int k = 0; k < n; ++k) put32(d, rng() % 3 == 0 ? rng() : rng() % 0x5000);
        if (rng() % 4 == 0) d.resize(rng() % (d.size() + 3), 0xA5);
        if (o == 0x06) d = words({1, 0});  // never jump into random code
        if (o == 0x0F) d = words({115200, 115200});
        // the ROM's end with 1 would run the application: ask for a reboot instead
        if (o == 0x04 || o == 0x12) d = words({s.dev().mode() == Mode::Stub ? 1u : 0u});
        s.send(o, d, rng() & 0xFF);
        if (rng() % 50 == 0) s.send_raw(Bytes{0xC0, 0xDB, static_cast<uint8_t>(rng()), 0xC0});
        if (s.dev().in_read_stream()) s.send_raw(slip_encode(words({0xFFFFFFFF})));
        s.frames();
      }
      ASSERT_TRUE(s.dev().mode() == Mode::Download || s.dev().mode() == Mode::Stub) << mode_name(s.dev().mode());
      s.send(op::SYNC, sync);
      EXPECT_EQ(s.replies().size(), 8u);
    }
  }
}
