// A port that lives in memory: what the host writes is recorded, what it reads comes
// from a queue that a test (or a scripted responder) fills. Without a clock reads never
// block: an empty queue behaves like an expired wait. Given a clock (a FakeClock in
// tests), a read waits on it as a device read would on the line: bytes fed for a later
// instant arrive then, and a wait that nothing ends moves the clock by all of it.
#pragma once

#include <deque>
#include <functional>
#include <map>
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
  // Reads wait on `clock` from now on.
  void set_clock(Clock& clock) { clock_ = &clock; }
  // `data` arrives `seconds` after the clock's present instant (a clock must be set).
  void feed_after(double seconds, const Bytes& data);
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
  // The wait each read was given, in order (read_available's included).
  const std::vector<Timeout>& read_waits() const { return read_waits_; }
  // "DTR=1", "RTS=0", "DTR=1,RTS=1", "BAUD=115200" in the order they happened.
  const std::vector<std::string>& events() const { return events_; }

  const std::string& name() const override { return name_; }
  bool is_open() const override { return open_; }
  void close() override { open_ = false; }
  uint32_t baudrate() const override { return baud_; }
  void set_baudrate(uint32_t baud) override;
  bool has_write_timeout() const override { return has_write_timeout_; }
  Timeout write_timeout() const override { return write_timeout_; }
  void set_write_timeout(Timeout seconds) override { write_timeout_ = seconds; }
  size_t in_waiting() override;
  // Without a clock: what is queued, at once. With one: waits until `size` bytes are there
  // or `timeout` has passed on the clock (no limit: until the last byte fed arrives).
  size_t read_within(uint8_t* buf, size_t size, Timeout timeout) override;
  // Waits for the first byte as read_within does, then takes what is queued.
  size_t read_available(uint8_t* buf, size_t size, Timeout timeout) override;
  void write(const uint8_t* data, size_t size) override;
  void flush() override { check(); }
  void reset_input_buffer() override;
  void reset_output_buffer() override { check(); }
  void set_dtr(bool state) override;
  void set_rts(bool state) override;
  bool dtr() const override { return dtr_; }
  bool rts() const override { return rts_; }
  void set_dtr_and_rts(bool dtr, bool rts) override;
  using Transport::read_within;
  using Transport::write;

 private:
  void check() const;
  // Moves into the queue what has arrived by the clock's present instant.
  void take_arrivals();
  // Waits until `enough` bytes are queued or `timeout` has passed.
  void wait_for(size_t enough, Timeout timeout);
  size_t take(uint8_t* buf, size_t size);

  std::string name_;
  bool open_ = true;
  bool vanished_ = false;
  bool has_write_timeout_ = true;
  uint32_t baud_ = 115200;
  uint32_t refused_baud_ = 0;
  Timeout write_timeout_;
  std::deque<uint8_t> input_;
  Clock* clock_ = nullptr;
  std::multimap<Clock::time_point, Bytes> arrivals_;  // not yet arrived, by instant
  Bytes written_;
  Responder responder_;
  size_t read_chunk_ = 0;
  size_t input_resets_ = 0;
  size_t reads_ = 0;
  std::vector<Timeout> read_waits_;
  std::vector<std::string> events_;
  bool dtr_ = false;
  bool rts_ = false;
};

}  // namespace quarvel
