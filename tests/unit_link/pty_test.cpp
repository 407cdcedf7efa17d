// The link over a real pseudo-terminal pair: native port open, I/O, baud rates, modem
// line refusals, exclusive access and a peer that disappears mid-command.
#include <future>

#include "fake_chip.hpp"
#include "quarvel/link/serial_posix.hpp"

namespace quarvel::test {
namespace {

TEST(PtyLink, CommandsBaudRatesAndSync) {
  PtyPair pty;
  FakeChip chip(pty.master);
  VYNLoader loader(pty.slave);
  EXPECT_EQ(loader.serial_port(), pty.slave);
  loader.sync();
  EXPECT_FALSE(loader.sync_stub_detected);
  // Values full of SLIP specials travel both ways.
  loader.write_reg(0x3FF000C0, 0xC0DBC0DB);
  EXPECT_EQ(loader.read_reg(0x3FF000C0), 0xC0DBC0DBu);
  EXPECT_EQ(loader.update_reg(0x3FF000C0, 0x00FF0000, 0x12), 0xC012C0DBu);
  EXPECT_EQ(loader.read_reg(0x10), 0x10u ^ 0x5A5A5A5Au);
  for (uint32_t baud : {921600u, 250000u, 115200u}) {
    loader._set_port_baudrate(baud);
    EXPECT_EQ(loader.port()->baudrate(), baud);
  }
  EXPECT_EQ(loader.port()->read_timeout(), std::nullopt);  // no read time-out outside commands
  EXPECT_EQ(loader.port()->write_timeout(), Timeout(10.0));
}

TEST(PtyLink, RefusedRateAtOpenIsABaudRateError) {
  PtyPair pty;
  try {
    VYNLoader loader(pty.slave, 0);  // no driver makes 0
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Failed to set baud rate 0. The driver may not support this rate.");
  }
  VYNLoader loader(pty.slave, 250000);  // the refused open left the port free
  EXPECT_EQ(loader.port()->baudrate(), 250000u);
}

TEST(PtyLink, ModemLineChangesAreRefusedAsNotSupported) {
  PtyPair pty;
  SerialPort port(pty.slave, 115200, std::nullopt, std::nullopt);
  auto expect_refused = [](auto&& fn) {
    try {
      fn();
      ADD_FAILURE() << "line change accepted on a pty";
    } catch (const SerialException& e) {
      EXPECT_TRUE(e.os_errno() == ENOTTY || e.os_errno() == EINVAL) << e.what();
    }
  };
  expect_refused([&] { port.set_dtr(false); });
  expect_refused([&] { port.set_rts(true); });
  expect_refused([&] { port.set_dtr_and_rts(true, false); });
}

TEST(PtyLink, SecondOpenIsRefused) {
  PtyPair pty;
  VYNLoader first(pty.slave);
  try {
    VYNLoader second(pty.slave);
    FAIL();
  } catch (const FatalError& e) {
    std::string msg = e.what();
    EXPECT_TRUE(msg.starts_with("Could not open " + pty.slave + ", the port is busy or doesn't exist.\n(")) << msg;
    EXPECT_NE(msg.find("Errno 16"), std::string::npos) << msg;
  }
}

// Runs `fn` with a deadline so that a hang shows up as a failure, not a stuck run.
template <typename Fn>
void within_seconds(int seconds, Fn fn) {
  auto f = std::async(std::launch::async, fn);
  if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "hung";
    std::_Exit(1);
  }
  f.get();
}

TEST(PtyLink, VanishingPeerEndsWithSerialExceptionNotHang) {
  PtyPair pty;
  FakeChip chip(pty.master, VYNLoader::VYN_READ_REG);
  VYNLoader loader(pty.slave);
  loader.write_reg(0, 1);
  within_seconds(5, [&] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(loader.read_reg(0x1000, 60.0), SerialException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  });
  pty.master = -1;  // the chip closed it
  // Without any read time-out the port must still report the loss at once.
  within_seconds(5, [&] {
    loader.port()->set_read_timeout(std::nullopt);
    uint8_t b;
    EXPECT_THROW(loader.port()->read(&b, 1), SerialException);
    EXPECT_THROW(loader.port()->write(&b, 1), SerialException);
  });
}

}  // namespace
}  // namespace quarvel::test
