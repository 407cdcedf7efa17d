// A port that lives in memory: what the host writes is recorded, what it reads comes
// from a queue that a test (or a scripted responder) fills. Reads never block: an empty
// queue behaves like an expired read time-out.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "quarvel/link/transport.hpp"

namespace quarvel {

class MemoryTransport : public Transport {
 public:
  // Called after every write with the bytes of that write; may feed() replies.
  using Responder = std::function<void(MemoryTransport&, const Bytes& written)>;

  explicit MemoryTransport(std::string name = "memory://") : name_(std::move(name)) {}

  void feed(const Bytes& data) { input_.insert(input_.end(), data.begin(), data.end()); }
  void set_responder(Responder r) { responder_ = std::move(r); }
  // From now on every port operation fails as if the device had been unplugged.
  void vanish() { vanished_ = true; }
  // Each later read returns at most this many bytes (splits replies across reads).
  void set_read_chunk(size_t n) { read_chunk_ = n; }
  void set_has_write_timeout(bool on) { has_write_timeout_ = on; }
  // set_baudrate(baud) will fail as a driver that cannot make that rate does.
  void refuse_baud(uint32_t baud) { refused_baud_ = baud; }

  const Bytes& written() const { return written_; }
  void clear_written() { written_.clear(); }
  size_t pending_input() const { return input_.size(); }
  size_t input_resets() const { return input_resets_; }
  size_t reads() const { return reads_; }
  // Every read time-out that was set, in order.
  const std::vector<Timeout>& read_timeout_history() const { return timeout_history_; }
  // "DTR=1", "RTS=0", "DTR=1,RTS=1", "BAUD=115200" in the order they happened.
  const std::vector<std::string>& events() const { return events_; }

  const std::string& name() const override { return name_; }
  bool is_open() const override { return open_; }
  void close() override { open_ = false; }
  uint32_t baudrate() const override { return baud_; }
  void set_baudrate(uint32_t baud) override;
  Timeout read_timeout() const override { return read_timeout_; }
  void set_read_timeout(Timeout seconds) override;
  bool has_write_timeout() const override { return has_write_timeout_; }
  Timeout write_timeout() const override { return write_timeout_; }
  void set_write_timeout(Timeout seconds) override { write_timeout_ = seconds; }
  size_t in_waiting() override;
  size_t read(uint8_t* buf, size_t size) override;
  // Reads never wait here, so the time-out changes nothing (and is not recorded).
  size_t read_within(uint8_t* buf, size_t size, Timeout) override { return read(buf, size); }
  void write(const uint8_t* data, size_t size) override;
  void flush() override { check(); }
  void reset_input_buffer() override;
  void reset_output_buffer() override { check(); }
  void set_dtr(bool state) override;
  void set_rts(bool state) override;
  bool dtr() const override { return dtr_; }
  bool rts() const override { return rts_; }
  void set_dtr_and_rts(bool dtr, bool rts) override;
  using Transport::read;
  using Transport::write;

 private:
  void check() const;

  std::string name_;
  bool open_ = true;
  bool vanished_ = false;
  bool has_write_timeout_ = true;
  uint32_t baud_ = 115200;
  uint32_t refused_baud_ = 0;
  Timeout read_timeout_;
  Timeout write_timeout_;
  std::deque<uint8_t> input_;
  Bytes written_;
  Responder responder_;
  size_t read_chunk_ = 0;
  size_t input_resets_ = 0;
  size_t reads_ = 0;
  std::vector<Timeout> timeout_history_;
  std::vector<std::string> events_;
  bool dtr_ = false;
  bool rts_ = false;
};

}  // namespace quarvel
