// A ROM-like peer on a file descriptor (pseudo-terminal master or TCP socket) running
// in its own thread: answers SYNC, READ_REG and WRITE_REG like a chip's bootloader.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "link_fixture.hpp"

namespace quarvel::test {

// Plays the chip's end of a serial link. PtyPair makes a raw pseudo-terminal whose slave path a
// loader can open, and FakeChip serves a descriptor from a thread that its constructor starts. On
// that thread run() strips the SLIP framing and hands each packet to handle(), which answers
// through send(). The register map needs no lock because only that thread uses it, while the flags
// and the request count are atomic because the owner's thread reads or sets them.
struct PtyPair {
  int master = -1;
  std::string slave;
  PtyPair() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
    slave = ptsname(master);
    struct termios tio;
    // Raw mode turns off echo and line-ending translation, which would send back or alter binary
    // frames.
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
  }
  ~PtyPair() {
    if (master >= 0) ::close(master);
  }
};

class FakeChip {
 public:
  // `close_on_op`: the chip "is unplugged" (closes its end) when it receives this opcode.
  explicit FakeChip(int fd, int close_on_op = -1) : fd_(fd), close_on_op_(close_on_op) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeChip() { stop(); }
  // An idle thread sees the flag within one 50 ms poll. The joinable check lets the destructor run
  // after an explicit stop().
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool closed() const { return closed_; }
  size_t requests() const { return requests_; }

 private:
  void send(uint8_t op, uint32_t value, const Bytes& data) {
    Bytes framed = reply(op, value, data);
    size_t done = 0;
    // One write may take only part of a frame. A full descriptor is waited on in 50 ms steps, and
    // other errors drop the reply.
    while (done < framed.size()) {
      ssize_t n = ::write(fd_, framed.data() + done, framed.size() - done);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        return;
      else {
        struct pollfd p = {fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
      }
    }
  }

  void handle(const Bytes& req) {
    if (req.size() < 8 || req[0] != 0) return;
    ++requests_;
    uint8_t op = req[1];
    if (op == close_on_op_) {
      ::close(fd_);
      closed_ = true;
      return;
    }
    auto word = [&](size_t i) { return get32(req, 8 + 4 * i); };
    switch (op) {
      case VYNLoader::VYN_SYNC:
        for (int i = 0; i < 8; ++i) send(op, 0x20120707, {0, 0});
        break;
      case VYNLoader::VYN_READ_REG: {
        uint32_t addr = word(0);
        auto it = regs_.find(addr);
        // A register never written reads as a pattern of its address: 0x10 gives 0x5A5A5A4A.
        send(op, it == regs_.end() ? addr ^ 0x5A5A5A5A : it->second, {0, 0});
        break;
      }
      case VYNLoader::VYN_WRITE_REG: {
        uint32_t addr = word(0);
        uint32_t old = regs_.count(addr) ? regs_[addr] : 0;
        // Only bits set in the mask change: old 0xFF, value 0x12 and mask 0x0F store 0xF2.
        regs_[addr] = (old & ~word(2)) | (word(1) & word(2));
        send(op, 0, {0, 0});
        break;
      }
      default:
        send(op, 0, {0x01, 0x05});
    }
  }

  void run() {
    // Decoder state lives outside the read loop, since one read may end in mid-frame or between
    // the two bytes of an escape.
    Bytes packet;
    bool in_packet = false;
    bool esc = false;
    uint8_t buf[4096];
    while (!stop_ && !closed_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // A pty master reads EIO while no slave is open; keep waiting for one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      for (ssize_t i = 0; i < n && !closed_; ++i) {
        uint8_t b = buf[i];
        if (!in_packet) {
          if (b == 0xC0) {
            in_packet = true;
            packet.clear();
          }
        } else if (esc) {
          packet.push_back(b == 0xDC ? 0xC0 : 0xDB);
          esc = false;
        } else if (b == 0xDB) {
          esc = true;
        } else if (b == 0xC0) {
          if (packet.empty()) continue;  // back-to-back frame ends
          handle(packet);
          in_packet = false;
        } else {
          packet.push_back(b);
        }
      }
    }
  }

  int fd_;
  int close_on_op_;
  std::map<uint32_t, uint32_t> regs_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::atomic<size_t> requests_{0};
  std::thread thread_;
};

}  // namespace quarvel::test
