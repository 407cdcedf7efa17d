// Time-outs of compressed flash writes. The stub answers a block before writing it, so
// the time a block needs is given to the command after it; a ROM answers only once the
// block is written and gets its own time-out. Only the host's wait shows this (the wait
// the reads after each request are given), which the virtual chip cannot observe.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>

#include "quarvel/cmds/operations.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/digest.hpp"
#include "unit_device/device_fixture.hpp"

namespace quarvel::devtest {
namespace {

struct Sent {
  uint8_t op;
  size_t first_read;  // the port read that waits for its answer
  double timeout;
};

// Stretches of noise between long runs of zeros: every 16 KiB of compressed data then
// expands to far more than the 75 kB that DEFAULT_TIMEOUT already covers.
Bytes sparse_data() {
  std::mt19937 rng(7);
  Bytes d;
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 6000; ++k) d.push_back(static_cast<uint8_t>(rng()));
    d.insert(d.end(), 200000, 0);
  }
  return d;
}

class WriteTimeouts : public DeviceTest {
 protected:
  std::vector<Sent> write(VYNLoader& loader, const Bytes& data) {
    std::shared_ptr<std::FILE> f(std::tmpfile(), [](std::FILE* p) { std::fclose(p); });
    std::fwrite(data.data(), 1, data.size(), f.get());
    std::rewind(f.get());
    cmds::WriteFlashOptions args;
    args.files = {{0x10000, "sparse.bin", "", f}};
    args.flash.size = "4MB";
    args.compress = true;
    args.no_progress = true;

    std::vector<Sent> sent;
    const Md5Digest digest = md5(data);
    peer->on_request = [&](const Request& r) {
      sent.push_back({r.op, port->read_waits().size(), -1});
      Reply rep;
      if (r.op == VYNLoader::VYN_SPI_FLASH_MD5) rep.data.insert(rep.data.begin(), digest.begin(), digest.end());
      return std::optional<Reply>(rep);
    };
    ScopedConsoleCapture quiet;
    cmds::write_flash(loader, args);
    for (Sent& s : sent) s.timeout = port->read_waits().at(s.first_read).value_or(-1);
    return sent;
  }

  static std::vector<double> of(const std::vector<Sent>& sent, uint8_t op) {
    std::vector<double> t;
    for (const Sent& s : sent)
      if (s.op == op) t.push_back(s.timeout);
    return t;
  }
};

TEST_F(WriteTimeouts, RomBlocksWaitForThemselvesAndStubBlocksForTheirPredecessor) {
  on_fake_clock();  // so that a read's wait is its command's time-out exactly
  const Bytes data = sparse_data();
  const double dflt = rom->settings().DEFAULT_TIMEOUT;

  // Same block size on both, so both send the same blocks.
  rom->set_flash_write_size(0x4000);
  const std::vector<Sent> rom_sent = write(*rom, data);
  const std::vector<double> rom_t = of(rom_sent, VYNLoader::VYN_FLASH_DEFL_DATA);
  ASSERT_GE(rom_t.size(), 3u);
  double covered = 0;
  for (double t : rom_t) {
    EXPECT_GT(t, dflt);
    covered += t / rom->settings().ERASE_WRITE_TIMEOUT_PER_MB * 1e6;
  }
  // Each block's time-out is scaled to the bytes it expands to: together, all the data.
  EXPECT_NEAR(covered, static_cast<double>(data.size()), 1.0);
  EXPECT_TRUE(of(rom_sent, VYNLoader::VYN_READ_REG).empty());

  peer->requests.clear();
  const std::vector<Sent> stub_sent = write(*stub(), data);
  std::vector<double> stub_t = of(stub_sent, VYNLoader::VYN_FLASH_DEFL_DATA);
  ASSERT_EQ(stub_t.size(), rom_t.size());
  EXPECT_EQ(stub_t.front(), dflt);
  // The register read after the last block waits for that block.
  const std::vector<double> reads = of(stub_sent, VYNLoader::VYN_READ_REG);
  ASSERT_EQ(reads.size(), 1u);
  stub_t.erase(stub_t.begin());
  stub_t.push_back(reads.front());
  EXPECT_EQ(stub_t, rom_t);
}

}  // namespace
}  // namespace quarvel::devtest
