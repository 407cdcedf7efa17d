/*
 * Acts as a serial port held in memory. Writes are recorded and passed to an optional responder,
 * while reads drain an input queue. Bytes scheduled with feed_after join that queue when the clock
 * reaches their time, and waiting reads move time on by sleeping on that clock. Without a clock,
 * reads return at once with what is queued. Baud and line changes are logged in order.
 */
#include "quarvel/link/transport_memory.hpp"

#include <cerrno>
#include <stdexcept>

namespace quarvel {

void MemoryTransport::check() const {
  if (vanished_) throw SerialException("[Errno 5] Input/output error (device disconnected)", EIO);
  if (!open_) throw SerialException("Port is not open");
}

void MemoryTransport::set_baudrate(uint32_t baud) {
  check();
  // A refused_baud_ of 0 refuses nothing. A refusal leaves the current rate and the event log
  // unchanged.
  if (refused_baud_ && baud == refused_baud_) throw BaudRateRefused("[Errno 22] Invalid argument", EINVAL);
  baud_ = baud;
  events_.push_back("BAUD=" + std::to_string(baud));
}

void MemoryTransport::feed_after(double seconds, const Bytes& data) {
  if (!clock_) throw std::logic_error("MemoryTransport::feed_after needs a clock");
  arrivals_.emplace(deadline_after(*clock_, seconds), data);
}

void MemoryTransport::take_arrivals() {
  if (!clock_) return;
  const Clock::time_point now = clock_->now();
  // Relies on begin() being the earliest arrival; one due exactly now is taken too.
  while (!arrivals_.empty() && arrivals_.begin()->first <= now) {
    feed(arrivals_.begin()->second);
    arrivals_.erase(arrivals_.begin());
  }
}

// Sleeps from arrival to arrival until `enough` bytes are queued. With a 1 s time-out, 2 bytes
// wanted and single bytes due at 0.4 s and 1.5 s, it sleeps 0.4 s, takes one byte, sleeps the
// other 0.6 s and returns.
void MemoryTransport::wait_for(size_t enough, Timeout timeout) {
  take_arrivals();
  if (!clock_) return;
  std::optional<Clock::time_point> end;
  if (timeout) end = deadline_after(*clock_, std::max(*timeout, 0.0));
  while (input_.size() < enough) {
    // Nothing more will come: a bounded wait runs out, an unbounded one gives up at once
    // (on a clock that only moves when slept, it could never end otherwise).
    if (arrivals_.empty() || (end && arrivals_.begin()->first > *end)) {
      if (end) clock_->sleep_for(*end - clock_->now());
      return;
    }
    clock_->sleep_for(arrivals_.begin()->first - clock_->now());
    take_arrivals();
  }
}

size_t MemoryTransport::take(uint8_t* buf, size_t size) {
  size_t n = std::min(size, input_.size());
  // A nonzero read_chunk_ caps what one read hands over; the rest stays queued.
  if (read_chunk_) n = std::min(n, read_chunk_);
  std::copy_n(input_.begin(), n, buf);
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

size_t MemoryTransport::in_waiting() {
  check();
  take_arrivals();
  size_t n = input_.size();
  return read_chunk_ ? std::min(n, read_chunk_) : n;
}

size_t MemoryTransport::read_within(uint8_t* buf, size_t size, Timeout timeout) {
  check();
  ++reads_;
  read_waits_.push_back(timeout);
  // Waits for no more than take will return: with a size of 10 and a chunk of 4, four queued bytes
  // are enough.
  wait_for(read_chunk_ ? std::min(size, read_chunk_) : size, timeout);
  return take(buf, size);
}

size_t MemoryTransport::read_available(uint8_t* buf, size_t size, Timeout timeout) {
  if (size == 0) return 0;
  check();
  ++reads_;
  read_waits_.push_back(timeout);
  wait_for(1, timeout);
  return take(buf, size);
}

void MemoryTransport::write(const uint8_t* data, size_t size) {
  check();
  Bytes chunk(data, data + size);
  written_.insert(written_.end(), chunk.begin(), chunk.end());
  // Runs after the bytes are recorded and gets the port itself, so it can queue a reply before
  // write returns.
  if (responder_) responder_(*this, chunk);
}

void MemoryTransport::reset_input_buffer() {
  check();
  // Drops only bytes that have already arrived; those still scheduled come later.
  input_.clear();
  ++input_resets_;
}

void MemoryTransport::set_dtr(bool state) {
  check();
  dtr_ = state;
  events_.push_back(std::string("DTR=") + (state ? "1" : "0"));
}

void MemoryTransport::set_rts(bool state) {
  check();
  rts_ = state;
  events_.push_back(std::string("RTS=") + (state ? "1" : "0"));
}

void MemoryTransport::set_dtr_and_rts(bool dtr, bool rts) {
  check();
  dtr_ = dtr;
  rts_ = rts;
  // Logged as one event, which tells a joint change from two single ones.
  events_.push_back(std::string("DTR=") + (dtr ? "1" : "0") + ",RTS=" + (rts ? "1" : "0"));
}

}  // namespace quarvel
