// Client for serial ports served over the network with the telnet COM-PORT-OPTION
// (RFC 2217): "rfc2217://host:port[?option[&option...]]".
// Options: "ign_set_control" (do not wait for the server to confirm line changes) and
// "timeout=<seconds>" (how long to wait for any confirmation, default 3).
#pragma once

#include <array>
#include <string>

#include "quarvel/link/socket_transport.hpp"

namespace quarvel {

class Rfc2217Transport : public Transport {
 public:
  Rfc2217Transport(const std::string& url, uint32_t baud, Timeout write_timeout);

  const std::string& name() const override { return url_; }
  bool is_open() const override { return tcp_.is_open(); }
  void close() override { tcp_.close(); }
  uint32_t baudrate() const override { return baud_; }
  void set_baudrate(uint32_t baud) override;
  Timeout write_timeout() const override { return write_timeout_; }
  void set_write_timeout(Timeout seconds) override { write_timeout_ = seconds; }
  size_t in_waiting() override;
  size_t read_within(uint8_t* buf, size_t size, Timeout timeout) override;
  void write(const uint8_t* data, size_t size) override;
  void flush() override {}
  void reset_input_buffer() override;
  void reset_output_buffer() override;
  void set_dtr(bool state) override;
  void set_rts(bool state) override;
  bool dtr() const override { return dtr_; }
  bool rts() const override { return rts_; }
  bool is_rfc2217() const override { return true; }
  using Transport::read_within;
  using Transport::write;

  // Last modem state the server notified (CTS 0x10, DSR 0x20, RI 0x40, CD 0x80), if any.
  std::optional<uint8_t> modem_state() const { return modem_state_; }

 private:
  enum class Opt { No, Yes, WantYes };

  // Reads from the socket and runs the telnet parser; data lands in data_.
  // Returns false when nothing came before the deadline.
  bool pump(const TcpStream::Deadline& deadline);
  void pump_available();
  void parse(const uint8_t* p, size_t n);
  void on_negotiation(uint8_t verb, uint8_t option);
  void on_subnegotiation();
  void send_raw(const Bytes& bytes);
  void send_negotiation(uint8_t verb, uint8_t option);
  // Sends one COM-PORT-OPTION command and, unless `wait` is false, waits for the
  // server's confirmation of it.
  void com_port_command(uint8_t cmd, const Bytes& value, const char* what, bool wait = true);

  std::string url_;
  TcpStream tcp_;
  uint32_t baud_ = 0;
  Timeout write_timeout_;
  double confirm_timeout_ = 3.0;
  bool ign_set_control_ = false;
  bool dtr_ = true;
  bool rts_ = true;
  std::optional<uint8_t> modem_state_;

  std::array<Opt, 256> local_{};   // options we perform (WILL)
  std::array<Opt, 256> remote_{};  // options the server performs (DO)
  bool server_refused_ = false;

  // Telnet parser state.
  enum class St { Data, Iac, Verb, Sb, SbIac } st_ = St::Data;
  uint8_t verb_ = 0;
  Bytes sb_;
  // Confirmations seen, by server command code (request code + 100).
  std::array<unsigned, 256> confirmed_{};
  std::array<Bytes, 256> confirmed_value_{};

  Bytes data_;
  size_t data_pos_ = 0;
};

}  // namespace quarvel
