#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace drovik {

// The port failed: it could not be opened, the device went away, a read or a
// write was refused.
class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A serial line in raw 8N1 mode. One thread may read while another writes, and
// either may close it at any time: close() wakes whoever is blocked on the port,
// waits until their calls have returned and only then releases the descriptor,
// so no call ever touches a descriptor that was closed (or reused) under it.
// serial_port_posix.cpp drives a tty, serial_port_win32.cpp a COM port with
// overlapped I/O; serial_port.cpp builds lines from what either receives.
class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Throws SerialError with the system's reason when the device cannot be used,
  // and when another program holds it (flock or exclusive mode).
  void open(const std::string& device, int baud, std::chrono::milliseconds read_timeout);

  [[nodiscard]] bool is_open() const;

  // Waits up to `limit` for input. True when bytes are waiting; false after the
  // limit or when the port is (or gets) closed. Throws SerialError when the
  // device fails or hangs up.
  bool wait_input(std::chrono::milliseconds limit);

  // One line up to and including its newline, or whatever arrived before the
  // read time-out ran out. Nothing when the port was closed before any byte came.
  std::optional<std::string> read_line();

  // Input offsets, counted in bytes from the opening of the port. line_end() is where
  // the line read_line() returned last ends (reading side). input_mark() counts the
  // bytes that have arrived so far, read or still queued in the system (any side); it
  // may come out low, never high.
  std::uint64_t line_end();
  std::uint64_t input_mark();

  // Writes every byte; throws SerialError when the port fails or is closed.
  void write(std::span<const std::uint8_t> data);

  // True when this call closed the port, false when it was closed already.
  bool close();

 private:
  enum class Wait { ready, timeout, closed };
  // A descriptor (POSIX) or a HANDLE (Windows); -1 when there is none.
  using Handle = std::intptr_t;

  // Marks a call in progress so close() waits for it; holds the handles the call may
  // use while it lasts.
  class Use {
   public:
    explicit Use(SerialPort& port);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    [[nodiscard]] bool active() const { return fd_ >= 0; }
    [[nodiscard]] Handle fd() const { return fd_; }
    [[nodiscard]] Handle wake() const { return wake_; }

   private:
    SerialPort& port_;
    Handle fd_ = -1;
    Handle wake_ = -1;
  };

  // Reader side, read_mutex_ held: waits up to `limit` for input and appends what came
  // to pending_. Ready when the read completed (bytes came, on POSIX always).
  Wait receive(const Use& use, std::chrono::milliseconds limit);
  Wait poll_fd(Handle fd, short events, std::chrono::milliseconds limit);
  bool fill_pending(Handle fd);  // reader side; false when nothing was available

  mutable std::mutex state_mutex_;
  std::condition_variable idle_;
  bool open_ = false;
  int users_ = 0;
  Handle fd_ = -1;
  Handle wake_read_ = -1;
  Handle wake_write_ = -1;
  std::chrono::milliseconds read_timeout_{1000};

  // Bytes read past the end of the last line; the reading side only.
  std::mutex read_mutex_;
  std::string pending_;
  std::uint64_t line_end_ = 0;
  std::atomic<std::uint64_t> received_{0};
};

}  // namespace drovik
