// Native serial devices on POSIX systems (USB bridges, on-chip USB consoles, pseudo-
// terminals), driven through termios with non-blocking I/O and poll().
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "quarvel/link/transport.hpp"

namespace quarvel {

class SerialPort : public Transport {
 public:
  // Opens `path` for exclusive use (TIOCEXCL plus an advisory lock), raw 8N1, no flow
  // control. Throws SerialException with the OS error text on failure.
  SerialPort(const std::string& path, uint32_t baud, Timeout write_timeout);
  ~SerialPort() override;

  const std::string& name() const override { return path_; }
  bool is_open() const override { return fd_ >= 0; }
  void close() override;
  uint32_t baudrate() const override { return baud_; }
  void set_baudrate(uint32_t baud) override;
  Timeout write_timeout() const override { return write_timeout_; }
  void set_write_timeout(Timeout seconds) override { write_timeout_ = seconds; }
  size_t in_waiting() override;
  size_t read_within(uint8_t* buf, size_t size, Timeout timeout) override;
  size_t read_available(uint8_t* buf, size_t size, Timeout timeout) override;
  void write(const uint8_t* data, size_t size) override;
  void flush() override;
  void reset_input_buffer() override;
  void reset_output_buffer() override;
  void set_dtr(bool state) override;
  void set_rts(bool state) override;
  bool dtr() const override { return dtr_; }
  bool rts() const override { return rts_; }
  // One TIOCMGET/TIOCMSET pair, so both lines change at the same instant.
  void set_dtr_and_rts(bool dtr, bool rts) override;
  using Transport::read_within;
  using Transport::write;

  int fd() const { return fd_; }

 private:
  void require_open() const;
  size_t read_now(uint8_t* buf, size_t size);
  bool wait_readable(const std::optional<std::chrono::steady_clock::time_point>& deadline);
  void set_line(int bit, bool state);

  std::string path_;
  int fd_ = -1;
  uint32_t baud_ = 0;
  Timeout write_timeout_;
  bool dtr_ = true;
  bool rts_ = true;
  bool wrote_since_read_ = false;  // read_available() then waits before it reads
};

// Sets a baud rate on an open tty, standard or not. Returns false when the driver
// refuses it (errno is left set).
bool set_tty_baudrate(int fd, uint32_t baud);

}  // namespace quarvel
