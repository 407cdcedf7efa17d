/*
 * Speaks the client side of RFC 2217 over one TCP stream, so that a remote serial port works
 * through the Transport interface. The constructor negotiates the telnet options, then configures
 * the line and raises DTR and RTS. Received bytes go through pump() or pump_available() into
 * parse(), which appends payload to data_ and passes option verbs and subnegotiations to their
 * handlers. Setters send a command and normally pump until its confirmation is counted; payload
 * that arrives meanwhile stays in data_ for the next read. Nothing reads in the background, so
 * replies are noticed only while a call pumps.
 */
#include "quarvel/link/rfc2217.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarvel {

namespace {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44;

constexpr uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
                  NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7, PURGE_DATA = 12;
// A confirmation carries the request code plus this, so SET_BAUDRATE (1) is confirmed as 101.
constexpr uint8_t SERVER_OFFSET = 100;

constexpr uint8_t CONTROL_NO_FLOW = 1, DTR_ON = 8, DTR_OFF = 9, RTS_ON = 11, RTS_OFF = 12;
constexpr uint8_t PURGE_RECEIVE = 1, PURGE_TRANSMIT = 2;

bool wanted(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT; }

NetAddress parse_rfc2217(const std::string& url, double& confirm_timeout, bool& ign_set_control) {
  NetAddress a = parse_net_url(url, "rfc2217://");
  size_t start = 0;
  while (start < a.query.size()) {
    size_t amp = a.query.find('&', start);
    std::string opt = a.query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? a.query.size() : amp + 1;
    // Tolerates a doubled or trailing '&'.
    if (opt.empty()) continue;
    if (opt == "ign_set_control") {
      ign_set_control = true;
    } else if (opt.rfind("timeout=", 0) == 0) {
      char* end = nullptr;
      double t = std::strtod(opt.c_str() + 8, &end);
      // strtod also accepts "nan" and "inf": !(t > 0) catches the first, the upper bound the
      // second. "timeout=" fails because nothing was converted, "timeout=5s" because text is left
      // over.
      if (end == opt.c_str() + 8 || *end != '\0' || !(t > 0) || t > 3600)
        throw SerialException("Invalid URL " + url + ": bad timeout value", EINVAL);
      confirm_timeout = t;
    } else {
      throw SerialException("Invalid URL " + url + ": unknown option " + opt, EINVAL);
    }
  }
  return a;
}
}  // namespace

Rfc2217Transport::Rfc2217Transport(const std::string& url, uint32_t baud, Timeout write_timeout)
    : url_(url),
      tcp_(url, parse_rfc2217(url, confirm_timeout_, ign_set_control_), 10.0),
      write_timeout_(write_timeout) {
  // All six requests go out before any answer is read. WantYes marks a request as pending, so that
  // on_negotiation() takes the answer as a reply and does not answer it in turn.
  for (uint8_t opt : {OPT_COM_PORT, OPT_BINARY, OPT_SGA}) {
    local_[opt] = Opt::WantYes;
    send_negotiation(WILL, opt);
    remote_[opt] = Opt::WantYes;
    send_negotiation(DO, opt);
  }
  // The server must agree to take COM-PORT-OPTION commands before any is sent.
  auto deadline = TcpStream::deadline_after(confirm_timeout_);
  // Only the COM-PORT answer is awaited; those for BINARY and SGA are handled whenever a later
  // pump meets them.
  while (local_[OPT_COM_PORT] != Opt::Yes) {
    if (server_refused_ || local_[OPT_COM_PORT] == Opt::No)
      throw SerialException("Cannot open " + url_ + ": the server does not offer RFC 2217 port control", EPROTO);
    if (!pump(deadline))
      throw SerialException("Cannot open " + url_ + ": no RFC 2217 negotiation from the server", ETIMEDOUT);
  }
  set_baudrate(baud);
  // 8 data bits, no parity, one stop bit. Each command waits for its confirmation, so a silent
  // server makes the constructor throw.
  com_port_command(SET_DATASIZE, {8}, "data size");
  com_port_command(SET_PARITY, {1}, "parity");
  com_port_command(SET_STOPSIZE, {1}, "stop bits");
  com_port_command(SET_CONTROL, {CONTROL_NO_FLOW}, "flow control", !ign_set_control_);
  // DTR first: with the usual auto-reset circuit a moment with RTS alone raised holds
  // the chip in reset, and releasing it then boots the application.
  set_dtr(true);
  set_rts(true);
}

// Sends the bytes as given, so an IAC inside a value must already be doubled. Without a write
// timeout, confirm_timeout_ still limits the send.
void Rfc2217Transport::send_raw(const Bytes& bytes) {
  tcp_.send_all(bytes.data(), bytes.size(), TcpStream::deadline_after(write_timeout_.value_or(confirm_timeout_)));
}

void Rfc2217Transport::send_negotiation(uint8_t verb, uint8_t option) { send_raw({IAC, verb, option}); }

// Stays quiet when a message merely confirms our request or repeats the present state; answering
// those could keep both sides acknowledging each other forever. From No, a wanted option is
// accepted and any other refused: DO 1 draws WONT 1 and the state stays No.
void Rfc2217Transport::on_negotiation(uint8_t verb, uint8_t option) {
  switch (verb) {
    case DO:
      if (local_[option] == Opt::WantYes)
        local_[option] = Opt::Yes;
      else if (local_[option] == Opt::No) {
        if (wanted(option)) {
          local_[option] = Opt::Yes;
          send_negotiation(WILL, option);
        } else {
          send_negotiation(WONT, option);
        }
      }
      break;
    case DONT:
      if (option == OPT_COM_PORT) server_refused_ = true;
      if (local_[option] != Opt::No) {
        // From WantYes, a DONT is the refusal of our WILL and ends the exchange; only an option in
        // use is acknowledged with WONT.
        bool was_yes = local_[option] == Opt::Yes;
        local_[option] = Opt::No;
        if (was_yes) send_negotiation(WONT, option);
      }
      break;
    case WILL:
      if (remote_[option] == Opt::WantYes)
        remote_[option] = Opt::Yes;
      else if (remote_[option] == Opt::No) {
        if (wanted(option)) {
          remote_[option] = Opt::Yes;
          send_negotiation(DO, option);
        } else {
          send_negotiation(DONT, option);  // echo and the rest would only garble the data
        }
      }
      break;
    case WONT:
      if (remote_[option] != Opt::No) {
        bool was_yes = remote_[option] == Opt::Yes;
        remote_[option] = Opt::No;
        if (was_yes) send_negotiation(DONT, option);
      }
      break;
    default:
      break;
  }
}

// sb_ holds option, command and value, with IAC pairs already reduced to one byte. For a confirmed
// 115200 baud it is 44, 101, 0, 1, 194, 0: confirmed_[101] rises and the last four bytes become
// its value.
void Rfc2217Transport::on_subnegotiation() {
  if (sb_.size() < 2 || sb_[0] != OPT_COM_PORT) return;
  uint8_t cmd = sb_[1];
  Bytes value(sb_.begin() + 2, sb_.end());
  if (cmd == SERVER_OFFSET + NOTIFY_MODEMSTATE && !value.empty()) modem_state_ = value[0];
  if (cmd == SERVER_OFFSET + NOTIFY_LINESTATE) return;
  confirmed_[cmd]++;
  confirmed_value_[cmd] = std::move(value);
}

// The state lives in members, so a sequence may be split between two reads: an IAC that ends one
// chunk is completed by the first byte of the next.
void Rfc2217Transport::parse(const uint8_t* p, size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    uint8_t b = *p;
    switch (st_) {
      case St::Data: {
        // Copy the run up to the next IAC in one step.
        const uint8_t* q = static_cast<const uint8_t*>(std::memchr(p, IAC, static_cast<size_t>(end - p)));
        if (!q) q = end;
        data_.insert(data_.end(), p, q);
        p = q;
        if (p < end) {
          st_ = St::Iac;
          ++p;
        }
        // p already stands on the next unread byte; the ++p below the switch would skip one.
        continue;
      }
      case St::Iac:
        if (b == IAC) {
          data_.push_back(IAC);
          st_ = St::Data;
        } else if (b == SB) {
          sb_.clear();
          st_ = St::Sb;
        } else if (b == DO || b == DONT || b == WILL || b == WONT) {
          verb_ = b;
          st_ = St::Verb;
        } else {
          st_ = St::Data;  // NOP, GA and friends carry nothing for us
        }
        break;
      case St::Verb:
        st_ = St::Data;
        on_negotiation(verb_, b);
        break;
      case St::Sb:
        // Bytes beyond 1024 are dropped but the state stays, so an endless subnegotiation cannot
        // grow sb_ and its tail is not mistaken for payload.
        if (b == IAC)
          st_ = St::SbIac;
        else if (sb_.size() < 1024)
          sb_.push_back(b);
        break;
      case St::SbIac:
        if (b == IAC) {
          if (sb_.size() < 1024) sb_.push_back(IAC);
          st_ = St::Sb;
        } else if (b == SE) {
          on_subnegotiation();
          st_ = St::Data;
        } else {
          st_ = St::Data;  // malformed; drop it
        }
        break;
    }
    ++p;
  }
}

// Tries the socket before looking at the deadline, so bytes already there are parsed even when the
// time is up. True means that input was handled, not that payload arrived, so callers loop on
// their own condition.
bool Rfc2217Transport::pump(const TcpStream::Deadline& deadline) {
  uint8_t buf[4096];
  size_t n = tcp_.recv_some(buf, sizeof buf);
  if (n == 0) {
    if (!tcp_.wait_readable(deadline)) return false;
    n = tcp_.recv_some(buf, sizeof buf);
  }
  parse(buf, n);
  return true;
}

void Rfc2217Transport::pump_available() {
  uint8_t buf[4096];
  // A peer that sends faster than we take its bytes would keep this loop going forever.
  constexpr size_t kMaxBuffered = 0x10000;
  // The limit is tested before each read, so the last one may pass it by up to 4096 bytes. What is
  // left waits in the socket.
  while (data_.size() - data_pos_ < kMaxBuffered && tcp_.available() > 0) {
    size_t n = tcp_.recv_some(buf, sizeof buf);
    if (n == 0) break;
    parse(buf, n);
  }
}

void Rfc2217Transport::com_port_command(uint8_t cmd, const Bytes& value, const char* what, bool wait) {
  Bytes msg = {IAC, SB, OPT_COM_PORT, cmd};
  for (uint8_t b : value) {
    msg.push_back(b);
    if (b == IAC) msg.push_back(IAC);
  }
  msg.push_back(IAC);
  msg.push_back(SE);
  uint8_t reply = static_cast<uint8_t>(cmd + SERVER_OFFSET);
  // Comparing with the count from before the send keeps an already counted confirmation of the
  // same command from passing for this one.
  unsigned seen = confirmed_[reply];
  send_raw(msg);
  if (!wait) return;
  auto deadline = TcpStream::deadline_after(confirm_timeout_);
  while (confirmed_[reply] == seen) {
    if (!pump(deadline))
      throw SerialException(std::string("RFC 2217 server did not confirm the ") + what + " change on " + url_,
                            ETIMEDOUT);
  }
}

void Rfc2217Transport::set_baudrate(uint32_t baud) {
  Bytes v = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 8),
             static_cast<uint8_t>(baud)};
  com_port_command(SET_BAUDRATE, v, "baud rate");
  // The server answers with the rate it really set, most significant byte first. A value of
  // another length is not compared, and the requested rate is then taken as set. On refusal baud_
  // keeps its old value.
  const Bytes& got = confirmed_value_[SET_BAUDRATE + SERVER_OFFSET];
  if (got.size() == 4) {
    uint32_t confirmed = (uint32_t{got[0]} << 24) | (uint32_t{got[1]} << 16) | (uint32_t{got[2]} << 8) | got[3];
    if (confirmed != baud)
      throw BaudRateRefused("RFC 2217 server refused baud rate " + std::to_string(baud) + " on " + url_, EINVAL);
  }
  baud_ = baud;
}

void Rfc2217Transport::set_dtr(bool state) {
  com_port_command(SET_CONTROL, {state ? DTR_ON : DTR_OFF}, "DTR", !ign_set_control_);
  // Stored only after the command succeeded, so a throw leaves the previous state; set_rts() does
  // the same.
  dtr_ = state;
}

void Rfc2217Transport::set_rts(bool state) {
  com_port_command(SET_CONTROL, {state ? RTS_ON : RTS_OFF}, "RTS", !ign_set_control_);
  rts_ = state;
}

void Rfc2217Transport::reset_input_buffer() {
  // The purge comes first: while its confirmation is awaited, older input still in transit lands
  // in data_ and is dropped by the clear below. Clearing first would let those bytes survive.
  com_port_command(PURGE_DATA, {PURGE_RECEIVE}, "purge");
  pump_available();
  data_.clear();
  data_pos_ = 0;
}

void Rfc2217Transport::reset_output_buffer() { com_port_command(PURGE_DATA, {PURGE_TRANSMIT}, "purge"); }

size_t Rfc2217Transport::in_waiting() {
  pump_available();
  return data_.size() - data_pos_;
}

size_t Rfc2217Transport::read_within(uint8_t* buf, size_t size, Timeout timeout) {
  auto deadline = TcpStream::deadline_after(timeout);
  pump_available();
  // A request larger than the limit in pump_available() is still filled, as pump() has no such
  // limit. On a time-out the bytes so far are returned.
  while (data_.size() - data_pos_ < size) {
    if (!pump(deadline)) break;
  }
  size_t n = std::min(size, data_.size() - data_pos_);
  std::memcpy(buf, data_.data() + data_pos_, n);
  data_pos_ += n;
  // Resetting an emptied buffer costs no copying. Otherwise the consumed front is cut off only
  // once it exceeds 65536 bytes, so small reads do not shift the remainder each time.
  if (data_pos_ == data_.size()) {
    data_.clear();
    data_pos_ = 0;
  } else if (data_pos_ > 65536) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(data_pos_));
    data_pos_ = 0;
  }
  return n;
}

void Rfc2217Transport::write(const uint8_t* data, size_t size) {
  // A payload byte of 255 goes out twice, or the server would take it for a telnet command. The
  // reserve is only an estimate: data full of 255 doubles in size and the buffer grows.
  Bytes out;
  out.reserve(size + size / 64 + 4);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(data[i]);
    if (data[i] == IAC) out.push_back(IAC);
  }
  tcp_.send_all(out.data(), out.size(), TcpStream::deadline_after(write_timeout_));
}

}  // namespace quarvel
