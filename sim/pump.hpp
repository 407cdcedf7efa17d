#pragma once
// Moves bytes between a transport and the chip, and gives the link its
// timing: the wire time of each byte at the current rate (--pace), an
// adapter's latency timer (--latency), and garbage when host and chip
// disagree about the rate.
#include <chrono>
#include <cstdint>
#include <functional>

#include "device.hpp"

namespace vynsim {

class Pump {
 public:
  using Sink = std::function<void(const Bytes&)>;
  // Without a sink the bytes collect and exchange()/drain() return them.
  Pump(Device& dev, const Config& cfg, Sink sink = {}) : dev_(dev), cfg_(cfg), sink_(std::move(sink)) {}

  // Host bytes in; the chip's answer goes to the sink piece by piece, each
  // after its wire time.
  Bytes exchange(const uint8_t* p, std::size_t n);
  // Whatever the chip sends on its own (boot messages after a reset).
  Bytes drain();
  // The host's port rate, when the transport knows it.
  void set_host_baud(uint32_t b) {
    host_baud_ = b;
    dev_.set_host_baud(b);
  }

 private:
  Bytes collect(bool apply_latency);
  void wait(double seconds);
  void deliver(Bytes& out, Bytes piece);
  Device& dev_;
  const Config& cfg_;
  Sink sink_;
  uint32_t host_baud_ = 0;
  uint32_t noise_state_ = 0x1234567;
  double overshoot_ = 0;  // how much the last wait slept too long
};

double monotonic_seconds();

}  // namespace vynsim
