// SLIP framing of the bootloader link: the request framer and the packet reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarvel/link/slip_trace.hpp"
#include "quarvel/link/transport.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel {

inline constexpr uint8_t SLIP_END = 0xC0;
inline constexpr uint8_t SLIP_ESC = 0xDB;
inline constexpr uint8_t SLIP_ESC_END = 0xDC;
inline constexpr uint8_t SLIP_ESC_ESC = 0xDD;

// No reply of the protocol comes near this (the largest are the 4 KiB flash read
// packets); a frame that grows past it is noise, and keeping it would let a peer that
// never closes a frame take all memory.
inline constexpr size_t SLIP_MAX_PACKET = 0x10000;

// Frames `packet` into `out` (replacing its contents): C0, escaped packet, C0.
void slip_frame(std::span<const uint8_t> packet, Bytes& out);
// Frames the pieces of one packet, one after the other, as a single frame: a request's
// header and a data block's payload are read where they lie, so escaping is the only
// copy the payload takes on its way to the port.
void slip_frame(std::span<const std::span<const uint8_t>> parts, Bytes& out);
Bytes slip_frame(std::span<const uint8_t> packet);

// Yields whole packets read from a port. Once it has raised an error it is finished:
// every later next() raises SlipStreamEnded without touching the port.
class SlipReader {
 public:
  // Deadlines are instants on `clock`; each port read waits what is left of them.
  SlipReader(Transport& port, Tracer& trace, Clock& clock = system_clock())
      : port_(port), trace_(trace), clock_(clock) {}
  // The next packet with escapes removed (may be empty for an empty frame). With a
  // deadline, the packet must be complete by then: a peer that keeps sending without
  // closing its frame ends in the same time-out error as a silent one. Without one the
  // reads wait without limit. Frames longer than SLIP_MAX_PACKET are dropped.
  Bytes next(std::optional<Deadline> deadline = std::nullopt);
  bool finished() const { return finished_; }

 private:
  [[noreturn]] void fail_on_stray(uint8_t bad, bool in_escape);
  [[noreturn]] void fail(const std::string& message);
  [[noreturn]] void fail_timed_out();
  // Keeps the partial packet within SLIP_MAX_PACKET while it is being received.
  void trim_overlong();

  Transport& port_;
  Tracer& trace_;
  Clock& clock_;
  // The last port read is its first len_ bytes; those not yet scanned start at pos_.
  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0;
  size_t pos_ = 0;
  size_t read_start_ = 0;  // where the bytes of the latest port read begin in buf_
  Bytes partial_;
  size_t partial_dropped_ = 0;  // bytes of an overlong partial packet already let go
  bool overlong_ = false;       // the partial packet outgrew SLIP_MAX_PACKET
  bool in_packet_ = false;
  bool in_escape_ = false;
  bool completed_one_ = false;
  bool finished_ = false;
};

// Raises FatalError "Guru Meditation Error detected[ (<cause>)]" when `data` holds one
// of the chip's crash messages; returns otherwise.
void check_for_crash_message(std::span<const uint8_t> data);

}  // namespace quarvel
