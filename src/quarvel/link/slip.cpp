#include "quarvel/link/slip.hpp"
#include "quarvel/util/printf_format.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quarvel {

namespace {

// Finds the bytes that need escaping a run at a time (memchr), not byte by byte; each
// kind's next position is kept until the scan passes it, so a stretch dense with one kind
// never makes the other's search cover the same ground again.
class SpecialScan {
 public:
  explicit SpecialScan(const uint8_t* end) : end_(end) {}
  // The first SLIP_END or SLIP_ESC at or after `p`, or the end of the data.
  const uint8_t* next(const uint8_t* p) {
    if (at_end_ == nullptr || at_end_ < p) at_end_ = find(p, SLIP_END);
    if (at_esc_ == nullptr || at_esc_ < p) at_esc_ = find(p, SLIP_ESC);
    return std::min(at_end_, at_esc_);
  }

 private:
  const uint8_t* find(const uint8_t* p, uint8_t byte) const {
    if (p == end_) return end_;  // an empty packet may have no address at all
    const void* f = std::memchr(p, byte, static_cast<size_t>(end_ - p));
    return f ? static_cast<const uint8_t*>(f) : end_;
  }
  const uint8_t* end_;
  const uint8_t* at_end_ = nullptr;
  const uint8_t* at_esc_ = nullptr;
};

size_t specials_in(std::span<const uint8_t> part) {
  const uint8_t* end = part.data() + part.size();
  size_t specials = 0;
  SpecialScan count(end);
  for (const uint8_t* q = count.next(part.data()); q < end; q = count.next(q + 1)) ++specials;
  return specials;
}

// Writes `part` escaped at `w`; returns the position after it.
uint8_t* escape_into(uint8_t* w, std::span<const uint8_t> part) {
  const uint8_t* p = part.data();
  const uint8_t* end = p + part.size();
  SpecialScan scan(end);
  while (p < end) {
    const uint8_t* q = scan.next(p);
    if (q > p) {
      std::memcpy(w, p, static_cast<size_t>(q - p));
      w += q - p;
    }
    if (q == end) break;
    *w++ = SLIP_ESC;
    *w++ = *q == SLIP_END ? SLIP_ESC_END : SLIP_ESC_ESC;
    p = q + 1;
  }
  return w;
}

}  // namespace

void slip_frame(std::span<const std::span<const uint8_t>> parts, Bytes& out) {
  size_t framed = 2;
  for (std::span<const uint8_t> part : parts) framed += part.size() + specials_in(part);
  out.resize(framed);
  uint8_t* w = out.data();
  *w++ = SLIP_END;
  for (std::span<const uint8_t> part : parts) w = escape_into(w, part);
  *w = SLIP_END;
}

void slip_frame(std::span<const uint8_t> packet, Bytes& out) { slip_frame(std::span(&packet, 1), out); }

Bytes slip_frame(std::span<const uint8_t> packet) {
  Bytes out;
  slip_frame(packet, out);
  return out;
}

namespace {

// One port read takes at most this much of what is waiting.
constexpr size_t kMaxRead = 0x10000;

std::string_view as_text(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

bool is_cause_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "Guru Meditation Error: " optionally followed by "Core N panic'ed (<cause>)".
std::optional<std::string> meditation_cause(std::string_view rest) {
  static constexpr std::string_view kCore = "Core ";
  static constexpr std::string_view kPanic = " panic'ed (";
  if (!rest.starts_with(kCore) || rest.size() <= kCore.size() || !is_digit(rest[kCore.size()])) return std::nullopt;
  rest.remove_prefix(kCore.size() + 1);
  if (!rest.starts_with(kPanic)) return std::nullopt;
  rest.remove_prefix(kPanic.size());
  size_t n = 0;
  while (n < rest.size() && is_cause_char(rest[n])) ++n;
  if (n == rest.size() || rest[n] != ')') return std::nullopt;
  return std::string(rest.substr(0, n));
}

// "Fatal exception (N): " optionally followed by "<cause>...epc"; the cause is the
// longest run of letters and spaces that still leaves an "epc" behind it.
std::optional<std::string> exception_cause(std::string_view rest) {
  size_t epc = rest.rfind("epc");
  if (epc == std::string_view::npos) return std::nullopt;
  size_t n = 0;
  while (n < rest.size() && is_cause_char(rest[n])) ++n;
  return std::string(rest.substr(0, std::min(n, epc)));
}

// Position just past "Fatal exception (<digits>): " found at or after `from`.
size_t find_exception(std::string_view text, size_t from, size_t& match_at) {
  static constexpr std::string_view kHead = "atal exception (";
  for (size_t at = text.find(kHead, from); at != std::string_view::npos; at = text.find(kHead, at + 1)) {
    size_t p = at + kHead.size();
    size_t digits = p;
    while (p < text.size() && is_digit(text[p])) ++p;
    if (p == digits || text.substr(p, 3) != "): ") continue;
    match_at = at;
    return p + 3;
  }
  return std::string_view::npos;
}

}  // namespace

void check_for_crash_message(std::span<const uint8_t> data) {
  std::string_view text = as_text(data);
  static constexpr std::string_view kGuru = "uru Meditation Error: ";
  size_t guru = text.find(kGuru);
  size_t exc_at = std::string_view::npos;
  size_t exc_rest = find_exception(text, 0, exc_at);
  if (guru == std::string_view::npos && exc_rest == std::string_view::npos) return;

  std::optional<std::string> cause;
  if (guru != std::string_view::npos && (exc_rest == std::string_view::npos || guru < exc_at))
    cause = meditation_cause(text.substr(guru + kGuru.size()));
  else
    cause = exception_cause(text.substr(exc_rest));

  std::string message = "Guru Meditation Error detected";
  if (cause && !cause->empty()) message += " (" + *cause + ")";
  throw FatalError(message);
}

void SlipReader::fail(const std::string& message) {
  trace_("%s", message);
  throw FatalError(message, ErrorKind::timeout);
}

void SlipReader::fail_on_stray(uint8_t bad, bool in_escape) {
  std::span<const uint8_t> this_read(buf_.get() + read_start_, len_ - read_start_);
  trace_("Read invalid data: %s", HexFormatter(this_read));
  Bytes joined(this_read.begin(), this_read.end());
  // Only what is there already: the rest of a burst of noise, not a wait for more.
  size_t waiting = port_.in_waiting();
  Bytes remaining(waiting);
  if (waiting) remaining.resize(port_.read_within(remaining.data(), waiting, 0.0));
  trace_("Remaining data in serial buffer: %s", HexFormatter(remaining));
  joined.insert(joined.end(), remaining.begin(), remaining.end());
  check_for_crash_message(joined);
  if (in_escape) throw FatalError(strfmt("Invalid SLIP escape (0xdb, 0x%02X)", bad));
  throw FatalError(strfmt("Invalid head of packet (0x%02X): Possible serial noise or corruption.", bad));
}

void SlipReader::fail_timed_out() {
  if (in_packet_) {
    // A chip that began a reply and then crashed leaves its report inside the frame.
    check_for_crash_message(partial_);
    fail("Packet content transfer stopped (received " + std::to_string(partial_dropped_ + partial_.size()) + " bytes)");
  }
  fail(completed_one_ ? "Serial data stream stopped: Possible serial noise or corruption."
                      : "No serial data received.");
}

void SlipReader::trim_overlong() {
  if (partial_.size() <= SLIP_MAX_PACKET) return;
  check_for_crash_message(partial_);
  // The tail stays, so that a crash report cut by the trim is still recognised whole.
  constexpr size_t kKeep = 1024;
  size_t drop = partial_.size() - kKeep;
  partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(drop));
  partial_dropped_ += drop;
  overlong_ = true;
}

Bytes SlipReader::next(std::optional<Deadline> deadline) {
  if (finished_) throw SlipStreamEnded();
  try {
    for (;;) {
      if (pos_ == len_) {
        // Left uninitialised, so only the pages that reads fill become memory of the process,
        // and kept between reads, so a read costs no clearing of it.
        if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kMaxRead);
        Timeout wait;
        bool time_left = true;
        if (deadline) {
          // Each read waits only what is left: a peer that never stops sending must not
          // outlast the deadline.
          double left = seconds_until(clock_, *deadline);
          time_left = left > 0;
          wait = left;
        }
        len_ = time_left ? port_.read_available(buf_.get(), kMaxRead, wait) : 0;
        pos_ = 0;
        read_start_ = 0;
        if (len_ == 0) fail_timed_out();
        trace_("Read %d bytes: %s", static_cast<int>(len_), HexFormatter(std::span<const uint8_t>(buf_.get(), len_)));
      }
      const uint8_t* p = buf_.get() + pos_;
      const uint8_t* end = buf_.get() + len_;
      SpecialScan scan(end);
      while (p < end) {
        if (!in_packet_) {
          if (*p != SLIP_END) {
            pos_ = static_cast<size_t>(p - buf_.get());
            fail_on_stray(*p, false);
          }
          ++p;
          in_packet_ = true;
          partial_.clear();
          partial_dropped_ = 0;
          overlong_ = false;
          continue;
        }
        if (in_escape_) {
          if (*p == SLIP_ESC_END)
            partial_.push_back(SLIP_END);
          else if (*p == SLIP_ESC_ESC)
            partial_.push_back(SLIP_ESC);
          else {
            pos_ = static_cast<size_t>(p - buf_.get());
            fail_on_stray(*p, true);
          }
          in_escape_ = false;
          ++p;
          continue;
        }
        // Copy the plain run up to the next special byte in one step.
        const uint8_t* q = scan.next(p);
        partial_.insert(partial_.end(), p, q);
        p = q;
        trim_overlong();
        if (p == end) break;
        if (*p == SLIP_ESC) {
          in_escape_ = true;
          ++p;
          continue;
        }
        // End of the packet: the bytes behind it stay for the next call.
        ++p;
        pos_ = static_cast<size_t>(p - buf_.get());
        in_packet_ = false;
        if (overlong_) {
          trace_("Dropped a frame of %s bytes, longer than any reply",
                 std::to_string(partial_dropped_ + partial_.size()));
          partial_.clear();
          continue;
        }
        completed_one_ = true;
        trace_("Received full packet: %s", HexFormatter(partial_));
        Bytes packet;
        packet.swap(partial_);
        return packet;
      }
      pos_ = len_;
    }
  } catch (...) {
    finished_ = true;
    throw;
  }
}

}  // namespace quarvel
