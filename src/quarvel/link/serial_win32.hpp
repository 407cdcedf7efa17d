// Native serial ports on Windows ("COM5", "\\.\COM12"), driven through the communications
// API: DCB settings, COMMTIMEOUTS-bounded reads and writes, EscapeCommFunction lines.
#pragma once

#include <string>

#include "quarvel/link/transport.hpp"

namespace quarvel {

class SerialPort : public Transport {
 public:
  // Opens the port for exclusive use, raw 8N1, no flow control. DTR and RTS are kept
  // low from the first settings applied, so that opening does not reset the chip.
  // Throws SerialException with the system's error text on failure.
  SerialPort(const std::string& name, uint32_t baud, Timeout write_timeout);
  ~SerialPort() override;

  const std::string& name() const override { return name_; }
  bool is_open() const override { return handle_ != nullptr; }
  void close() override;
  uint32_t baudrate() const override { return baud_; }
  void set_baudrate(uint32_t baud) override;
  Timeout write_timeout() const override { return write_timeout_; }
  void set_write_timeout(Timeout seconds) override { write_timeout_ = seconds; }
  size_t in_waiting() override;
  size_t read_within(uint8_t* buf, size_t size, Timeout timeout) override;
  void write(const uint8_t* data, size_t size) override;
  void flush() override;
  void reset_input_buffer() override;
  void reset_output_buffer() override;
  // Windows changes one line per call, so set_dtr_and_rts stays the one-after-the-other
  // form of Transport.
  void set_dtr(bool state) override;
  void set_rts(bool state) override;
  bool dtr() const override { return dtr_; }
  bool rts() const override { return rts_; }
  using Transport::read_within;
  using Transport::write;

 private:
  void require_open() const;
  void set_timeouts(unsigned long read_ms, unsigned long write_ms);

  std::string name_;
  void* handle_ = nullptr;  // HANDLE; nullptr while closed
  uint32_t baud_ = 0;
  Timeout write_timeout_;
  bool dtr_ = false;
  bool rts_ = false;
  unsigned long applied_read_ms_ = 0;
  unsigned long applied_write_ms_ = 0;
  bool timeouts_applied_ = false;
};

// The path CreateFile needs for a port name: "COM10" becomes "\\.\COM10" (names beyond
// COM9 only open that way); anything else is used as given.
std::string win32_device_path(const std::string& name);

}  // namespace quarvel
