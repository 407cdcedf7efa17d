// The serial port as the link sees it: one interface over native serial devices,
// RFC 2217 network ports, raw TCP sockets and an in-memory port for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarvel/util/clock.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel {

// A read or write time-out in seconds; absent means "wait until data comes".
using Timeout = std::optional<double>;

// The instant by which a whole exchange must be over, however the peer dribbles its bytes,
// on the clock the exchange runs on: whoever reads turns it into the wait of each read.
using Deadline = Clock::time_point;
Deadline deadline_after(Clock& clock, double seconds);
// Seconds left on `clock` until `deadline`, never negative.
double seconds_until(Clock& clock, Deadline deadline);

// The device or peer will not run at the asked rate (the port itself may be fine).
class BaudRateRefused : public SerialException {
 public:
  using SerialException::SerialException;
};

class Transport {
 public:
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The name the port was opened with (device path or URL).
  virtual const std::string& name() const = 0;
  virtual bool is_open() const = 0;
  virtual void close() = 0;

  virtual uint32_t baudrate() const = 0;
  // Throws BaudRateRefused when the device or peer refuses the rate.
  virtual void set_baudrate(uint32_t baud) = 0;

  // Every read names its own wait; only writes have a standing time-out, set once for
  // the port. Port kinds without one ignore set_write_timeout and report false here.
  virtual bool has_write_timeout() const { return true; }
  virtual Timeout write_timeout() const = 0;
  virtual void set_write_timeout(Timeout seconds) = 0;

  // Bytes that can be read now without waiting.
  virtual size_t in_waiting() = 0;
  // Reads up to `size` bytes into `buf`: returns once `size` bytes arrived or `timeout`
  // passed (absent: no limit), with the count actually read (0 on a time-out without
  // data). A zero wait takes only what is there.
  virtual size_t read_within(uint8_t* buf, size_t size, Timeout timeout) = 0;
  // Waits at most `timeout` for the first byte, then returns at once with what is there,
  // up to `size` (0 on a time-out). The fallback asks in_waiting() and reads that much, or
  // one byte when nothing waits; port kinds that can take "whatever is there" in one call
  // override it.
  virtual size_t read_available(uint8_t* buf, size_t size, Timeout timeout);
  // Writes everything or throws SerialException (write time-out included).
  virtual void write(const uint8_t* data, size_t size) = 0;
  // Waits until everything written has left the host.
  virtual void flush() = 0;
  virtual void reset_input_buffer() = 0;
  virtual void reset_output_buffer() = 0;

  // Modem-control lines. Port kinds without them throw SerialException with
  // os_errno() ENOTTY, as a pseudo-terminal does.
  virtual void set_dtr(bool state) = 0;
  virtual void set_rts(bool state) = 0;
  virtual bool dtr() const = 0;
  virtual bool rts() const = 0;
  // Changes both lines in one operation where the port kind can (native POSIX ports);
  // elsewhere one line after the other, in the order that never passes through "RTS
  // without DTR", the state that holds the chip in reset.
  virtual void set_dtr_and_rts(bool dtr, bool rts);

  // True for rfc2217:// ports.
  virtual bool is_rfc2217() const { return false; }

  // Convenience wrappers.
  Bytes read_within(size_t size, Timeout timeout);
  void write(const Bytes& data) { write(data.data(), data.size()); }

 protected:
  Transport() = default;
};

// Opens the port that `name` denotes: "rfc2217://host:port[?options]",
// "socket://host:port", or a native device path, set to `baud` from the start. Native
// ports are opened for exclusive use. Throws SerialException with the platform's text
// when that fails, BaudRateRefused when only the rate is refused.
std::shared_ptr<Transport> open_transport(const std::string& name, uint32_t baud = 115200,
                                          Timeout write_timeout = std::nullopt);

}  // namespace quarvel
