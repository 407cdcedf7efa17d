/*
 * Exercises SerialPort on real descriptors: the fixture opens the terminal side of a PtyPeer, and
 * the test acts as the device at the other end. Covered are opening and exclusive use, line
 * splitting, time-outs, writing, and what blocked or later calls see once the port is closed or
 * the device hangs up.
 */
#include "drovik/serial_port.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "pty_peer.hpp"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The 300 ms is the read time-out that the partial-line test depends on. As port is declared after
// peer, it is destroyed first, while the pseudo-terminal still exists.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override { port.open(peer.name(), 115200, 300ms); }
  testing::PtyPeer peer;
  SerialPort port;
};

TEST(SerialPortOpen, FailsWithTheSystemReason) {
  SerialPort port;
  try {
    port.open("/dev/drovik-no-such-port", 115200, 1s);
    ADD_FAILURE() << "opened a missing device";
  } catch (const SerialError& error) {
    EXPECT_STREQ(error.what(), "No such file or directory");
  }
  EXPECT_FALSE(port.is_open());
  // A device that is not a terminal cannot be a serial line.
  EXPECT_THROW(port.open("/dev/null", 115200, 1s), SerialError);
  EXPECT_FALSE(port.is_open());
}

TEST_F(SerialPortTest, APortThatIsHeldCannotBeOpenedAgain) {
  SerialPort second;
  try {
    second.open(peer.name(), 115200, 1s);
    ADD_FAILURE() << "opened a port another sender holds";
  } catch (const SerialError& error) {
    EXPECT_STREQ(error.what(), "the port is in use by another program");
  }
  EXPECT_FALSE(second.is_open());
  port.close();
  second.open(peer.name(), 115200, 1s);  // free again once the first let go
  EXPECT_TRUE(second.is_open());
}

TEST_F(SerialPortTest, SplitsInputIntoLines) {
  peer.send("first\r\nsecond\npart");
  ASSERT_TRUE(port.wait_input(2s));
  EXPECT_EQ(port.read_line(), "first\r\n");
  ASSERT_TRUE(port.wait_input(2s));
  EXPECT_EQ(port.read_line(), "second\n");
  ASSERT_TRUE(port.wait_input(2s));
  // No line end arrives: what there is comes back once the read time-out ends.
  const auto start = Clock::now();
  // The bound is 250 ms for a 300 ms time-out, which leaves some slack for timer differences.
  EXPECT_EQ(port.read_line(), "part");
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST_F(SerialPortTest, WaitForInputRunsOut) {
  const auto start = Clock::now();
  EXPECT_FALSE(port.wait_input(100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
}

TEST_F(SerialPortTest, WritesReachTheDevice) {
  std::array<std::uint8_t, 4096> data{};
  // Since 7 is odd, i * 7 runs through all 256 byte values, including control characters that a
  // line not in raw mode could translate or swallow.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // Chunk 1 is listed as silent, so the peer records it without writing an answer back.
  peer.start({1});
  port.write(data);
  // write() may return before the peer's thread has read everything, so the test polls up to a
  // deadline.
  const auto deadline = Clock::now() + 5s;
  while (peer.received().size() < data.size() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  peer.stop();
  const auto got = peer.received();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
}

TEST_F(SerialPortTest, ClosingFromAnotherThreadWakesABlockedReader) {
  // Starts as true, so the later false must come from the reader thread.
  bool result = true;
  std::thread reader([&] { result = port.wait_input(30s); });
  // Gives the reader time to block inside wait_input before the close.
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  EXPECT_TRUE(port.close());
  reader.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(result);
  EXPECT_FALSE(port.is_open());
  EXPECT_FALSE(port.close());  // the second close finds it closed
}

// Each call has its own answer on a closed port: false, no line, or an exception.
TEST_F(SerialPortTest, ClosedPortRefusesWorkWithoutTouchingTheDescriptor) {
  port.close();
  EXPECT_FALSE(port.wait_input(1s));
  EXPECT_EQ(port.read_line(), std::nullopt);
  std::array<std::uint8_t, 8> data{};
  EXPECT_THROW(port.write(data), SerialError);
}

// A hang-up by the device throws, whereas a close on this side makes wait_input return false.
// Callers can tell the two apart.
TEST_F(SerialPortTest, ADeviceThatHangsUpIsAPortError) {
  peer.hang_up();
  EXPECT_THROW(port.wait_input(2s), SerialError);
  std::array<std::uint8_t, 8> data{};
  EXPECT_THROW(port.write(data), SerialError);
}

TEST_F(SerialPortTest, ReaderAndWriterRaceWithClose) {
  // One thread reads, one writes, a third closes: whoever loses the race gets a
  // clean "closed" answer, never a call on a released descriptor.
  peer.start();
  std::atomic<bool> writer_done{false};
  // The loop has no exit of its own: the SerialError thrown by write() after the close is what
  // ends it, and join() would hang without it.
  std::thread writer([&] {
    std::array<std::uint8_t, 4096> chunk{};
    try {
      while (true) port.write(chunk);
    } catch (const SerialError&) {
    }
    writer_done = true;
  });
  // The reader may leave either by seeing is_open() turn false or through an exception, depending
  // on where the close catches it.
  std::thread reader([&] {
    try {
      while (port.is_open()) {
        if (port.wait_input(1s)) port.read_line();
      }
    } catch (const SerialError&) {
    }
  });
  std::this_thread::sleep_for(100ms);
  port.close();
  writer.join();
  reader.join();
  EXPECT_TRUE(writer_done);
  EXPECT_FALSE(port.is_open());
}

}  // namespace
}  // namespace drovik
