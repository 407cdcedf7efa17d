// The link over a real pseudo-terminal pair: native port open, I/O, baud rates, modem
// line refusals, exclusive access and a peer that disappears mid-command.
#include <chrono>
#include <future>
#include <thread>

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
  SerialPort port(pty.slave, 115200, std::nullopt);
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
  // A read without any limit must still report the loss at once.
  within_seconds(5, [&] {
    uint8_t b;
    EXPECT_THROW(loader.port()->read_within(&b, 1, std::nullopt), SerialException);
    EXPECT_THROW(loader.port()->write(&b, 1), SerialException);
  });
}

TEST(PtyLink, ReadAvailableTakesWhatIsThereWaitsOnlyForTheFirstByte) {
  PtyPair pty;
  SerialPort port(pty.slave, 115200, std::nullopt);
  uint8_t buf[64];
  auto from_chip = [&](const Bytes& b) { ASSERT_EQ(::write(pty.master, b.data(), b.size()), ssize_t(b.size())); };
  auto wait_until_waiting = [&](size_t n) {
    within_seconds(5, [&] {
      while (port.in_waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  };
  // Nothing there: the wait ends empty, with or without a request just sent.
  EXPECT_EQ(port.read_available(buf, sizeof buf, 0.05), 0u);
  port.write(Bytes{0x01});
  EXPECT_EQ(port.read_available(buf, sizeof buf, 0.05), 0u);
  // Bytes already waiting come in one call, however many were asked for.
  from_chip({1, 2, 3, 4, 5});
  wait_until_waiting(5);
  ASSERT_EQ(port.read_available(buf, sizeof buf, 1.0), 5u);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{1, 2, 3, 4, 5}));
  // Never more than asked; the rest stays for the next read.
  from_chip({6, 7, 8});
  wait_until_waiting(3);
  ASSERT_EQ(port.read_available(buf, 2, 1.0), 2u);
  ASSERT_EQ(port.read_available(buf + 2, sizeof buf - 2, 1.0), 1u);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{6, 7, 8}));
  // A zero wait right after a request still returns what is there.
  from_chip({9});
  wait_until_waiting(1);
  port.write(Bytes{0x02});
  EXPECT_EQ(port.read_available(buf, sizeof buf, 0.0), 1u);
  // A late first byte is waited for, and returned at once.
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    from_chip({0x42});
  });
  port.write(Bytes{0x03});
  within_seconds(5, [&] {
    ASSERT_EQ(port.read_available(buf, sizeof buf, 3.0), 1u);
    EXPECT_EQ(buf[0], 0x42);
  });
  late.get();
  // What the port wrote reached the chip byte for byte.
  uint8_t sent[8];
  EXPECT_EQ(::read(pty.master, sent, sizeof sent), 3);
  EXPECT_EQ(Bytes(sent, sent + 3), (Bytes{1, 2, 3}));
}

TEST(PtyLink, FrameLargerThanThePtyBufferArrivesWhole) {
  // The driver takes such a frame in several short writes, with waits for room between.
  PtyPair pty;
  SerialPort port(pty.slave, 115200, 5.0);
  Bytes frame(200000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 251);
  Bytes got;
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[4096];
    while (got.size() < frame.size()) {
      ssize_t n = ::read(pty.master, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  within_seconds(10, [&] { port.write(frame); });
  reader.get();
  EXPECT_EQ(got, frame);
}

}  // namespace
}  // namespace quarvel::test
