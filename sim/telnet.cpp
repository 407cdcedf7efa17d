/*
 * Separates a client's byte stream into serial data and Telnet commands, and builds the replies.
 * decode is a state machine that hands completed option requests to on_option and completed
 * subnegotiations to on_subneg, which updates the rate and lines and calls the callbacks. Its
 * state lives in the object, so a command may be split across reads, and each connection needs its
 * own instance.
 */
#include "telnet.hpp"

namespace vynsim {
namespace {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t BINARY = 0, ECHO_OPT = 1, SGA = 3, COM_PORT = 44;
constexpr uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
                  NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7, SET_LINESTATE_MASK = 10, SET_MODEMSTATE_MASK = 11,
                  PURGE_DATA = 12;

bool supported(uint8_t opt) { return opt == BINARY || opt == SGA || opt == COM_PORT || opt == ECHO_OPT; }
}  // namespace

// The options are recorded as agreed before the client answers, so its confirming DO or WILL
// changes nothing and gets no reply.
Bytes TelnetServer::greeting() {
  we_will_[BINARY] = true;
  we_will_[SGA] = true;
  they_will_[BINARY] = true;
  return {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA};
}

// A data byte of 255 is doubled; alone, the client would take it for the start of a command.
Bytes TelnetServer::escape(const Bytes& data) {
  Bytes out;
  out.reserve(data.size() + 8);
  for (uint8_t b : data) {
    out.push_back(b);
    if (b == IAC) out.push_back(IAC);
  }
  return out;
}

void TelnetServer::on_option(uint8_t cmd, uint8_t opt, Bytes& reply) {
  // Answer only changes of state, so the two ends never loop.
  auto send = [&](uint8_t c) { reply.insert(reply.end(), {IAC, c, opt}); };
  // An option missing from the maps reads as off. Unsupported requests are refused every time and
  // never recorded as on.
  switch (cmd) {
    case WILL:
      if (!supported(opt))
        send(DONT);
      else if (!they_will_[opt])
        they_will_[opt] = true, send(DO);
      break;
    case WONT:
      if (they_will_[opt]) they_will_[opt] = false, send(DONT);
      break;
    case DO:
      if (!supported(opt))
        send(WONT);
      else if (!we_will_[opt])
        we_will_[opt] = true, send(WILL);
      break;
    case DONT:
      if (we_will_[opt]) we_will_[opt] = false, send(WONT);
      break;
    default:
      break;
  }
}

void TelnetServer::on_subneg(const Bytes& sb, Bytes& reply) {
  if (sb.size() < 2 || sb[0] != COM_PORT) return;
  const uint8_t code = sb[1];
  Bytes value(sb.begin() + 2, sb.end());
  // The default answer repeats the client's value, which confirms the setting; the cases below
  // replace it where the real state must be reported.
  Bytes ans = value;
  switch (code) {
    case SET_BAUDRATE:
      if (value.size() == 4) {
        const uint32_t b =
            (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) | (uint32_t(value[2]) << 8) | value[3];
        // A rate of 0 asks for the current one, so it changes nothing. The answer carries baud_
        // with the high byte first: 115200 goes out as 00 01 C2 00.
        if (b != 0) {
          baud_ = b;
          if (cb_.set_baud) cb_.set_baud(b);
        }
        ans = {static_cast<uint8_t>(baud_ >> 24), static_cast<uint8_t>(baud_ >> 16), static_cast<uint8_t>(baud_ >> 8),
               static_cast<uint8_t>(baud_)};
      }
      break;
    case SET_CONTROL:
      if (!value.empty()) {
        switch (value[0]) {
          // Values 7 and 10 query DTR and RTS without touching them; 8 and 9 switch DTR on and
          // off, 11 and 12 do the same for RTS.
          case 7:
            ans = {static_cast<uint8_t>(dtr_ ? 8 : 9)};
            break;
          case 8:
          case 9:
            dtr_ = value[0] == 8;
            // Both lines are passed together, so a client that changes both causes two calls, the
            // first with the other line still at its old level.
            if (cb_.set_lines) cb_.set_lines(dtr_, rts_);
            break;
          case 10:
            ans = {static_cast<uint8_t>(rts_ ? 11 : 12)};
            break;
          case 11:
          case 12:
            rts_ = value[0] == 11;
            if (cb_.set_lines) cb_.set_lines(dtr_, rts_);
            break;
          default:
            break;  // flow control and break: accepted as asked
        }
      }
      break;
    case PURGE_DATA:
      if (cb_.purge) cb_.purge();
      break;
    case NOTIFY_MODEMSTATE:
      ans = {0x30};  // DSR and CTS present
      break;
    case NOTIFY_LINESTATE:
      ans = {0x60};
      break;
    case SET_DATASIZE:
    case SET_PARITY:
    case SET_STOPSIZE:
    case SET_LINESTATE_MASK:
    case SET_MODEMSTATE_MASK:
      break;
    default:
      // Unknown codes get no answer at all.
      return;
  }
  // Server replies use the client's code plus 100, so SET_BAUDRATE, 1, is answered as 101. Value
  // bytes of 255 are doubled here as well, or they would look like the end marker.
  reply.insert(reply.end(), {IAC, SB, COM_PORT, static_cast<uint8_t>(code + 100)});
  for (uint8_t b : ans) {
    reply.push_back(b);
    if (b == IAC) reply.push_back(IAC);
  }
  reply.insert(reply.end(), {IAC, SE});
}

Bytes TelnetServer::decode(const uint8_t* p, std::size_t n, Bytes& reply) {
  Bytes data;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    switch (st_) {
      case St::Data:
        if (b == IAC)
          st_ = St::Iac;
        else
          data.push_back(b);
        break;
      case St::Iac:
        if (b == IAC) {
          data.push_back(IAC);
          st_ = St::Data;
        } else if (b == WILL || b == WONT || b == DO || b == DONT) {
          opt_cmd_ = b;
          st_ = St::Opt;
        } else if (b == SB) {
          sb_.clear();
          st_ = St::Sb;
        } else {
          st_ = St::Data;  // NOP and friends
        }
        break;
      case St::Opt:
        on_option(opt_cmd_, b, reply);
        st_ = St::Data;
        break;
      case St::Sb:
        // Ordinary bytes past 256 are dropped while the search for the end goes on, so a client
        // that never closes the subnegotiation cannot use up memory with them.
        if (b == IAC)
          st_ = St::SbIac;
        else if (sb_.size() < 256)
          sb_.push_back(b);
        break;
      case St::SbIac:
        if (b == IAC) {
          sb_.push_back(IAC);
          st_ = St::Sb;
        } else if (b == SE) {
          on_subneg(sb_, reply);
          st_ = St::Data;
        } else {
          // Any other byte after IAC abandons the subnegotiation without a reply.
          st_ = St::Data;
        }
        break;
    }
  }
  return data;
}

}  // namespace vynsim
