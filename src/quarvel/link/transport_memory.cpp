#include "quarvel/link/transport_memory.hpp"

#include <cerrno>

namespace quarvel {

void MemoryTransport::check() const {
  if (vanished_) throw SerialException("[Errno 5] Input/output error (device disconnected)", EIO);
  if (!open_) throw SerialException("Port is not open");
}

void MemoryTransport::set_baudrate(uint32_t baud) {
  check();
  if (refused_baud_ && baud == refused_baud_) throw BaudRateRefused("[Errno 22] Invalid argument", EINVAL);
  baud_ = baud;
  events_.push_back("BAUD=" + std::to_string(baud));
}

void MemoryTransport::set_read_timeout(Timeout seconds) {
  read_timeout_ = seconds;
  timeout_history_.push_back(seconds);
}

size_t MemoryTransport::in_waiting() {
  check();
  size_t n = input_.size();
  return read_chunk_ ? std::min(n, read_chunk_) : n;
}

size_t MemoryTransport::read(uint8_t* buf, size_t size) {
  check();
  ++reads_;
  size_t n = std::min(size, input_.size());
  if (read_chunk_) n = std::min(n, read_chunk_);
  std::copy_n(input_.begin(), n, buf);
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void MemoryTransport::write(const uint8_t* data, size_t size) {
  check();
  Bytes chunk(data, data + size);
  written_.insert(written_.end(), chunk.begin(), chunk.end());
  if (responder_) responder_(*this, chunk);
}

void MemoryTransport::reset_input_buffer() {
  check();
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
  events_.push_back(std::string("DTR=") + (dtr ? "1" : "0") + ",RTS=" + (rts ? "1" : "0"));
}

}  // namespace quarvel
