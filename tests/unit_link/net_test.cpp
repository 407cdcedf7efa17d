// Network ports: raw TCP ("socket://") against an in-process peer, and RFC 2217 through
// an independent server (Debian's Python serial package) serving a pseudo-terminal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "fake_chip.hpp"
#include "quarvel/link/rfc2217.hpp"

namespace quarvel::test {
namespace {

// Runs a real loader against network peers on the loopback address. For raw TCP, FakeChip sits
// directly on the socket that Listener accepts. For RFC 2217, either a Python child process serves
// the slave of a PtyPair with FakeChip on its master, and log_events() reads back what the server
// recorded, or the test accepts the connection and plays the server by hand. Accepting blocks
// until a loader connects, so it runs in std::async, started before the loader is constructed.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind() picks a free one and getsockname() below
    // reports which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  int accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_;
  int port_;
};

TEST(SocketLink, CommandsOverRawTcpAndNoLineControl) {
  Listener l;
  std::string url = "socket://127.0.0.1:" + std::to_string(l.port());
  auto accepted = std::async(std::launch::async, [&] { return l.accept(); });
  VYNLoader loader(url);
  int peer = accepted.get();
  {
    // The inner block joins the chip's thread before the peer descriptor is closed, so the thread
    // never polls a closed descriptor.
    FakeChip chip(peer);
    // The value contains 0xC0 and 0xDB, the SLIP end and escape bytes, so both directions must
    // escape and restore them.
    loader.write_reg(0x20, 0xFFC0DB00);
    EXPECT_EQ(loader.read_reg(0x20), 0xFFC0DB00u);
    try {
      loader.port()->set_rts(false);
      FAIL();
    } catch (const SerialException& e) {
      EXPECT_EQ(e.os_errno(), ENOTTY);
      EXPECT_NE(std::string(e.what()).find("not supported"), std::string::npos);
    }
  }
  ::close(peer);
  EXPECT_THROW(loader.read_reg(0x20), SerialException);  // peer gone
}

// The RFC 2217 server process, started on a pty slave and ended by the test.
class Rfc2217Server {
 public:
  Rfc2217Server(const std::string& device, const std::string& log) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The server's standard output becomes the pipe, on which the parent waits for a first line
      // holding the port number.
      dup2(out[1], 1);
      ::close(out[0]);
      std::string script = std::string(TEST_SOURCE_DIR) + "/unit_link/rfc2217_server.py";
      execl("/usr/bin/python3", "python3", script.c_str(), device.c_str(), log.c_str(), nullptr);
      // Reached only if execl() fails. Exiting closes the pipe, so the parent reads an empty line
      // and reports port 0.
      _exit(127);
    }
    ::close(out[1]);
    // Reads up to the newline one byte at a time, waiting at most 10 seconds for each byte.
    std::string line;
    char c;
    struct pollfd p = {out[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~Rfc2217Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so the server has ended before a PtyPair declared ahead of it closes the
      // master.
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Each log entry is a time stamp and an event without spaces; the stamp is dropped. A file that
// does not exist yet gives an empty list.
std::vector<std::string> log_events(const std::string& path) {
  std::vector<std::string> events;
  std::ifstream in(path);
  std::string stamp, event;
  while (in >> stamp >> event) events.push_back(event);
  return events;
}

TEST(Rfc2217Link, CommandsLineChangesAndBaudReachTheServer) {
  PtyPair pty;
  // Declared after the pty, so the chip's thread is joined before the master is closed.
  FakeChip chip(pty.master);
  std::string log = ::testing::TempDir() + "rfc2217_lines.log";
  Rfc2217Server server(pty.slave, log);
  ASSERT_GT(server.port(), 0) << "server did not start";
  std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.port());

  VYNLoader loader(url);
  EXPECT_TRUE(loader.port()->is_rfc2217());
  loader.flush_input();  // purge round trip
  loader.sync();
  // 0xFF is the telnet escape byte; it must travel both ways as data.
  loader.write_reg(0x3FF0FFFF, 0xFFFFC0FF);
  EXPECT_EQ(loader.read_reg(0x3FF0FFFF), 0xFFFFC0FFu);

  auto& port = *loader.port();
  port.set_dtr(false);
  port.set_rts(true);
  port.set_dtr_and_rts(true, false);
  port.set_rts(true);
  // From both raised to both lowered: RTS goes first, as DTR first would reset the chip.
  port.set_dtr_and_rts(false, false);
  loader._set_port_baudrate(460800);
  EXPECT_EQ(loader.read_reg(0x10), 0x10u ^ 0x5A5A5A5Au);  // data still flows after the changes

  // One entry per line change in call order: set_dtr_and_rts(true, false) gives DTR=1 then RTS=0,
  // while the later (false, false) gives RTS=0 then DTR=0.
  std::vector<std::string> expected = {"DTR=0", "RTS=1", "DTR=1", "RTS=0", "RTS=1", "RTS=0", "DTR=0", "BAUD=460800"};
  std::vector<std::string> tail;
  // The log may lag behind the calls, so it is read again for about 2 seconds. Only its end is
  // compared, because the opening settings stand before it.
  for (int i = 0; i < 100; ++i) {
    auto ev = log_events(log);
    if (ev.size() >= expected.size()) tail.assign(ev.end() - static_cast<std::ptrdiff_t>(expected.size()), ev.end());
    if (tail == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(tail, expected);
  // The opening settings came first: baud rate, then both lines raised.
  auto all = log_events(log);
  ASSERT_GE(all.size(), 3u);
  EXPECT_NE(std::find(all.begin(), all.end(), "BAUD=115200"), all.end());
}

TEST(Rfc2217Link, PortOpensAtTheRateOfTheRun) {
  PtyPair pty;
  FakeChip chip(pty.master);
  std::string log = ::testing::TempDir() + "rfc2217_open_rate.log";
  Rfc2217Server server(pty.slave, log);
  ASSERT_GT(server.port(), 0) << "server did not start";
  VYNLoader loader("rfc2217://127.0.0.1:" + std::to_string(server.port()), 460800);
  loader.sync();  // the opening settings have all reached the server by the reply
  std::vector<std::string> rates;
  for (const std::string& e : log_events(log))
    if (e.starts_with("BAUD=")) rates.push_back(e);
  // Exactly one entry is allowed: opening at another rate and switching afterwards would log two.
  EXPECT_EQ(rates, std::vector<std::string>{"BAUD=460800"});
}

// An RFC 2217 server that confirms every setting but one rate, which it answers with
// another, as a server whose adapter cannot make that rate does. Ends when the client
// hangs up.
void serve_refusing_rate(int fd, uint32_t refused) {
  const uint8_t IAC = 255, SB = 250, SE = 240;
  const uint8_t offer[] = {IAC, 253, 44};  // DO COM-PORT-OPTION
  if (::write(fd, offer, sizeof offer) != sizeof offer) return;
  // The parser state outlives each read, as a telnet sequence may be split between two reads.
  enum { Data, Iac, Option, Sub, SubIac } st = Data;
  Bytes sb;
  uint8_t buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      if (st == Data) {
        st = b == IAC ? Iac : Data;
      } else if (st == Iac) {
        // Commands 251 to 254 (WILL, WONT, DO, DONT) are followed by an option byte, which the
        // Option state swallows.
        st = b == SB ? Sub : b >= 251 ? Option : Data;
        sb.clear();
      } else if (st == Option) {
        st = Data;
      } else if (st == Sub) {
        if (b == IAC)
          st = SubIac;
        else
          sb.push_back(b);
      } else if (b != SE) {
        sb.push_back(b);  // a doubled IAC
        st = Sub;
      } else {
        st = Data;
        if (sb.size() < 2 || sb[0] != 44) continue;
        Bytes value(sb.begin() + 2, sb.end());
        // Subcommand 1 sets the baud rate as four bytes, high byte first: 115200 is 00 01 C2 00.
        if (sb[1] == 1 &&
            value == Bytes{uint8_t(refused >> 24), uint8_t(refused >> 16), uint8_t(refused >> 8), uint8_t(refused)})
          value = {0, 0, 0x25, 0x80};  // 9600 instead
        // A server's confirmation carries the client's subcommand plus 100, so 1 is answered with
        // 101. Bytes of 255 in the value are doubled, or the client would take them for a command.
        Bytes out = {IAC, SB, 44, static_cast<uint8_t>(sb[1] + 100)};
        for (uint8_t v : value) {
          out.push_back(v);
          if (v == IAC) out.push_back(IAC);
        }
        out.insert(out.end(), {IAC, SE});
        if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
      }
    }
  }
}

TEST(Rfc2217Link, RateRefusedAtOpenIsABaudRateErrorAndOtherRatesOpen) {
  Listener l;
  std::string url = "rfc2217://127.0.0.1:" + std::to_string(l.port()) + "?timeout=1";
  for (uint32_t baud : {460800u, 115200u}) {
    SCOPED_TRACE(baud);
    // The loader is destroyed inside the try block, which hangs up and ends the server's read
    // loop. The future's destructor then waits for that thread before the next round accepts on
    // the same listener.
    auto server = std::async(std::launch::async, [&] {
      int fd = l.accept();
      serve_refusing_rate(fd, 115200);
      ::close(fd);
    });
    try {
      VYNLoader loader(url, baud);
      // Fails in the 115200 round, where the constructor should have thrown; the handler below
      // makes the opposite check for 460800.
      EXPECT_EQ(baud, 460800u) << "the refused rate was accepted";
      EXPECT_EQ(loader.port()->baudrate(), 460800u);
    } catch (const FatalError& e) {
      EXPECT_EQ(baud, 115200u) << e.what();
      EXPECT_STREQ(e.what(), "Failed to set baud rate 115200. The driver may not support this rate.");
    }
  }
}

TEST(Rfc2217Link, ServerWithoutPortControlIsRefused) {
  Listener l;
  std::string url = "rfc2217://127.0.0.1:" + std::to_string(l.port()) + "?timeout=0.3";
  auto accepted = std::async(std::launch::async, [&] {
    int fd = l.accept();
    uint8_t refuse[] = {255, 254, 44};  // IAC DONT COM-PORT-OPTION
    EXPECT_EQ(::write(fd, refuse, sizeof refuse), 3);
    // The descriptor is handed back still open, so the loader meets a refusal and not a hang-up.
    return fd;
  });
  try {
    VYNLoader loader(url);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("does not offer RFC 2217"), std::string::npos) << e.what();
  }
  ::close(accepted.get());
}

}  // namespace
}  // namespace quarvel::test
