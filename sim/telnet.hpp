#pragma once
// The Telnet side of an RFC 2217 port: option negotiation, the COM-PORT
// subnegotiations (baud rate, DTR/RTS, purge) and IAC escaping of data.
#include <cstdint>
#include <functional>
#include <map>

#include "slip.hpp"

namespace vynsim {

class TelnetServer {
 public:
  struct Callbacks {
    std::function<void(uint32_t)> set_baud;
    std::function<void(bool dtr, bool rts)> set_lines;
    std::function<void()> purge;
  };
  explicit TelnetServer(Callbacks cb) : cb_(std::move(cb)) {}

  // What the server says first when a client connects.
  Bytes greeting();
  // Splits the client's bytes into serial data (returned) and Telnet
  // commands, whose answers go to `reply`.
  Bytes decode(const uint8_t* p, std::size_t n, Bytes& reply);
  static Bytes escape(const Bytes& data);

  uint32_t baud() const { return baud_; }
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }

 private:
  void on_option(uint8_t cmd, uint8_t opt, Bytes& reply);
  void on_subneg(const Bytes& sb, Bytes& reply);

  Callbacks cb_;
  enum class St { Data, Iac, Opt, Sb, SbIac } st_ = St::Data;
  uint8_t opt_cmd_ = 0;
  Bytes sb_;
  std::map<uint8_t, bool> we_will_, they_will_;  // negotiated state per option
  uint32_t baud_ = 115200;
  bool dtr_ = false, rts_ = false;
};

}  // namespace vynsim
