// Network ports: "socket://host:port" (raw TCP, no line control) and the TCP plumbing
// that the RFC 2217 client shares with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quarvel/link/transport.hpp"

namespace quarvel {

// "host:port" (host may be "[v6addr]") and what follows "?" in a URL.
struct NetAddress {
  std::string host;
  std::string port;
  std::string query;
};
// Parses the part of `url` after `scheme` ("socket://"); throws SerialException.
NetAddress parse_net_url(const std::string& url, const std::string& scheme);

// A connected TCP stream with deadline-bounded I/O (tcp_stream_posix.cpp, tcp_stream_win32.cpp).
class TcpStream {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  static Deadline deadline_after(Timeout seconds);

  TcpStream(const std::string& url, const NetAddress& addr, Timeout connect_timeout);
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void close();
  // Bytes the kernel holds for us.
  size_t available();
  // Waits until readable or the deadline; false on time-out.
  bool wait_readable(const Deadline& deadline);
  // Reads what is there (at least 1 byte after wait_readable); 0 bytes means the peer
  // closed, which throws.
  size_t recv_some(uint8_t* buf, size_t size);
  void send_all(const uint8_t* data, size_t size, const Deadline& deadline);

 private:
  void require_open() const;
  std::string url_;
  // A descriptor (POSIX) or a SOCKET (Windows); -1 while closed.
  std::intptr_t fd_ = -1;
};

class SocketTransport : public Transport {
 public:
  SocketTransport(const std::string& url, Timeout write_timeout);

  const std::string& name() const override { return url_; }
  bool is_open() const override { return tcp_.is_open(); }
  void close() override { tcp_.close(); }
  // The rate has no meaning on a raw socket; it is remembered only.
  uint32_t baudrate() const override { return baud_; }
  void set_baudrate(uint32_t baud) override { baud_ = baud; }
  Timeout write_timeout() const override { return write_timeout_; }
  void set_write_timeout(Timeout seconds) override { write_timeout_ = seconds; }
  size_t in_waiting() override { return tcp_.available(); }
  size_t read_within(uint8_t* buf, size_t size, Timeout timeout) override;
  void write(const uint8_t* data, size_t size) override;
  void flush() override {}
  void reset_input_buffer() override;
  void reset_output_buffer() override {}
  void set_dtr(bool) override;
  void set_rts(bool) override;
  bool dtr() const override { return false; }
  bool rts() const override { return false; }
  void set_dtr_and_rts(bool, bool) override;
  using Transport::read_within;
  using Transport::write;

 private:
  std::string url_;
  TcpStream tcp_;
  uint32_t baud_ = 115200;
  Timeout write_timeout_;
};

}  // namespace quarvel
