#pragma once

// A device on the far side of a pseudo-terminal: counts the bytes it receives
// and answers each complete 4096-byte chunk with a log line, unless told to stay
// silent for that chunk. Runs on its own thread until stopped or hung up.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drovik/console.hpp"

namespace drovik::testing {

class PtyPeer {
 public:
  PtyPeer() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    name_ = ::ttyname(slave_);
  }
  ~PtyPeer() {
    stop();
    if (master_ >= 0) ::close(master_);
    // Kept open until here: a master whose slave has no opener reads EIO.
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // Chunks (from 1) left unanswered; `hang_up_after` closes the master once that
  // many chunks arrived (0: never).
  // Chunks in `doubled` are answered twice in one write; those in `late` twice,
  // the second time a little later.
  void start(std::set<std::size_t> silent = {}, std::size_t hang_up_after = 0, std::set<std::size_t> doubled = {},
             std::set<std::size_t> late = {}) {
    silent_ = std::move(silent);
    doubled_ = std::move(doubled);
    late_ = std::move(late);
    hang_up_after_ = hang_up_after;
    thread_ = std::thread([this] { serve(); });
  }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  void send(const std::string& text) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = master_;
    }
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("peer write failed");
  }

  void hang_up() {
    std::lock_guard lock(mutex_);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  std::vector<unsigned char> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    std::size_t answered = 0;
    while (running_) {
      int fd;
      {
        std::lock_guard lock(mutex_);
        fd = master_;
      }
      if (fd < 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char buffer[8192];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return;
      std::size_t chunks;
      {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), buffer, buffer + got);
        chunks = received_.size() / 4096;
      }
      while (answered < chunks) {
        ++answered;
        if (hang_up_after_ != 0 && answered >= hang_up_after_) {
          hang_up();
          return;
        }
        const std::string ack = "LOG(1) chunk sent END\r\n";
        if (doubled_.count(answered) != 0)
          send(ack + ack);
        else if (silent_.count(answered) == 0)
          send(ack);
        if (late_.count(answered) != 0) {
          // Late enough that the sender has taken the first one.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          send(ack);
        }
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  std::set<std::size_t> silent_;
  std::set<std::size_t> doubled_;
  std::set<std::size_t> late_;
  std::size_t hang_up_after_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<unsigned char> received_;
};

// Collects everything drovik prints while it lives. Read text() only once the
// threads that print have ended.
class CapturedOutput {
 public:
  CapturedOutput() : previous_(set_output(&stream_)) {}
  ~CapturedOutput() { set_output(previous_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  [[nodiscard]] std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::ostream* previous_;
};

}  // namespace drovik::testing
