#include "pump.hpp"

#include <algorithm>

namespace vynsim {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Pump::wait(double seconds) {
  // Every sleep overshoots a little (a tenth of a millisecond, more on a busy
  // machine). Over the thousands of pieces of a long transfer that would make the
  // line markedly slower than its rate, so the overshoot comes off the next wait.
  const double want = seconds - overshoot_;
  if (want <= 0) {
    overshoot_ = -want;
    return;
  }
  const double t0 = monotonic_seconds();
  dev_.sleep_fn(want);
  overshoot_ = std::max(0.0, monotonic_seconds() - t0 - want);
}

Bytes Pump::exchange(const uint8_t* p, std::size_t n) {
  if (cfg_.faults.pace && dev_.baud()) wait(n * 10.0 / dev_.baud());
  dev_.receive(p, n);
  return collect(true);
}

Bytes Pump::drain() { return collect(false); }

void Pump::deliver(Bytes& out, Bytes piece) {
  if (sink_)
    sink_(piece);
  else
    out.insert(out.end(), piece.begin(), piece.end());
}

Bytes Pump::collect(bool apply_latency) {
  auto chunks = dev_.take_output();
  if (chunks.empty()) return {};
  if (apply_latency && cfg_.faults.latency_ms > 0) wait(cfg_.faults.latency_ms / 1000.0);
  Bytes out;
  for (auto& c : chunks) {
    bool garble = c.baud == 0;
    if (cfg_.baud_check && host_baud_ && c.baud) {
      const double r = static_cast<double>(host_baud_) / c.baud;
      garble = r < 0.96 || r > 1.04;
    }
    if (garble) {
      // framing lost: the host sees noise that never forms a packet
      for (auto& b : c.bytes) {
        noise_state_ = noise_state_ * 1103515245u + 12345u;
        b = static_cast<uint8_t>((noise_state_ >> 16) | 0x01);
        if (b == 0xC0 || b == 0xDB) b = 0x55;
      }
    }
    if (!cfg_.faults.pace || !c.baud) {
      deliver(out, std::move(c.bytes));
      continue;
    }
    // bytes trickle out at the line rate rather than all after one wait
    constexpr std::size_t kPiece = 512;
    for (std::size_t i = 0; i < c.bytes.size(); i += kPiece) {
      const std::size_t n = std::min(kPiece, c.bytes.size() - i);
      wait(n * 10.0 / c.baud);
      deliver(out, Bytes(c.bytes.begin() + static_cast<long>(i), c.bytes.begin() + static_cast<long>(i + n)));
    }
  }
  return out;
}

}  // namespace vynsim
