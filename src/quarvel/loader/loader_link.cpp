// The link core of VYNLoader: opening the port, framing, commands, status checks,
// synchronisation and register access.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "quarvel/link/port_access.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/byte_order.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/printf_format.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII text.
bool contains_nocase(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// "[Errno 2]" as a whole number: "Errno 25" is another error altogether.
bool names_errno(std::string_view text, int number) {
  const std::string needle = "errno " + std::to_string(number);
  // A rejected match does not end the search, so "Errno 25 ... Errno 2" still names 2. Adding on
  // the left of the bound keeps a text shorter than the needle from wrapping the unsigned size.
  for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (!contains_nocase(text.substr(at, needle.size()), needle)) continue;
    size_t after = at + needle.size();
    if (after == text.size() || !std::isdigit(static_cast<unsigned char>(text[after]))) return true;
  }
  return false;
}

std::string baud_refused_message(uint32_t baud) {
  return strfmt("Failed to set baud rate %u. The driver may not support this rate.", baud);
}

}  // namespace

// An os_errno of 0 means that no number is known. Non-empty details replace the hint, so at most
// one of the two follows the error text.
std::string VYNLoader::could_not_open_message(const std::string& port, const std::string& error, int os_errno,
                                              const std::string& details) {
  std::string hint;
  // The error number decides where the platform gives one; the text is read only for
  // errors that come without a number.
  const bool not_found = os_errno != 0 ? os_errno == ENOENT : names_errno(error, ENOENT);
  // The first matching case wins, and an error that matches none leaves the hint empty and adds no
  // hint line.
  if (not_found || contains_nocase(error, "FileNotFoundError"))
    hint = "Check if the port is correct and VYN connected";
  else if (contains_nocase(error, "Access is denied"))
    hint = "Check if the port is not used by another task";
#if defined(__linux__)
  else if (contains_nocase(error, "Permission denied"))
    hint = "Try to add user into dialout group: sudo usermod -a -G dialout $USER";
#endif
  std::string msg = "Could not open " + port + ", the port is busy or doesn't exist.\n(" + error + ")\n";
  // What the system told about this very device says more than the general hint.
  if (!details.empty())
    msg += "\n" + details;
  else if (!hint.empty())
    msg += "\nHint: " + hint + "\n";
  return msg;
}

VYNLoader::VYNLoader(const std::string& port, uint32_t baud, bool trace_enabled, const LinkContext& link)
    : link_(link), tracer_(trace_enabled) {
  try {
    // Opened at the run's rate at once: an adapter that cannot make the ROM's rate is
    // still usable at the one asked for.
    _port = open_transport(port, baud);
  } catch (const BaudRateRefused&) {
    throw FatalError(baud_refused_message(baud));
  } catch (const SerialException& e) {
    throw FatalError(could_not_open_message(port, e.what(), e.os_errno(), open_failure_details(port, e.os_errno())));
  }
  init_port(baud);
}

VYNLoader::VYNLoader(std::shared_ptr<Transport> port, uint32_t baud, bool trace_enabled, const LinkContext& link)
    : link_(link), _port(std::move(port)), tracer_(trace_enabled) {
  // Must come before init_port, which dereferences the port.
  if (!_port) throw FatalError("No serial port given");
  init_port(baud);
}

VYNLoader::VYNLoader(const std::string& port, const Chip& chip, uint32_t baud, bool trace_enabled,
                     const LinkContext& link)
    : VYNLoader(port, baud, trace_enabled, link) {
  // The delegated constructor has already opened and set up the port by now, so init_port runs
  // before the given chip is in place.
  chip_ = chip;
}

VYNLoader::VYNLoader(std::shared_ptr<Transport> port, const Chip& chip, uint32_t baud, bool trace_enabled,
                     const LinkContext& link)
    : VYNLoader(std::move(port), baud, trace_enabled, link) {
  chip_ = chip;
}

VYNLoader::~VYNLoader() = default;

// Both opening paths end here, and _port must already be set. A port handed in by the caller may
// run at another rate, so the rate is changed only when it differs.
void VYNLoader::init_port(uint32_t baud) {
  _slip_reader = std::make_unique<SlipReader>(*_port, tracer_, clock());
  if (_port->baudrate() != baud) _set_port_baudrate(baud);
  if (_port->has_write_timeout()) _port->set_write_timeout(settings().DEFAULT_SERIAL_WRITE_TIMEOUT);
}

void VYNLoader::_set_port_baudrate(uint32_t baud) {
  try {
    _port->set_baudrate(baud);
  } catch (const SerialException&) {
    throw FatalError(baud_refused_message(baud));
  }
}

Bytes VYNLoader::read(Deadline deadline) { return _slip_reader->next(deadline); }

void VYNLoader::write(std::span<const uint8_t> packet) { write(std::span(&packet, 1)); }

void VYNLoader::write(std::span<const std::span<const uint8_t>> parts) {
  slip_frame(parts, write_buf_);
  // Logs the framed bytes exactly as they go to the port, not the packet before framing.
  trace("Write %d bytes: %s", static_cast<int>(write_buf_.size()), HexFormatter(write_buf_));
  _port->write(write_buf_.data(), write_buf_.size());
}

// The qualified name is needed: a plain checksum would find this member again and recurse without
// end.
uint8_t VYNLoader::checksum(std::span<const uint8_t> data, uint8_t state) { return quarvel::checksum(data, state); }

std::optional<CommandReply> VYNLoader::command(std::optional<uint8_t> op, const Bytes& data, uint32_t chk,
                                               bool wait_response, std::optional<double> timeout) {
  const std::span<const uint8_t> whole(data);
  return command_parts(op, std::span(&whole, 1), chk, wait_response, timeout);
}

// Without an op nothing is sent and the next reply of whatever kind is returned, which is how sync
// collects its extra replies. With wait_response false the result is empty, otherwise it holds a
// reply or the call throws.
std::optional<CommandReply> VYNLoader::command_parts(std::optional<uint8_t> op, DataParts data, uint32_t chk,
                                                     bool wait_response, std::optional<double> timeout) {
  const LinkSettings& ls = settings();
  double requested = timeout.value_or(ls.DEFAULT_TIMEOUT);
  const double capped = std::min(requested, ls.MAX_TIMEOUT);

  if (op) {
    size_t size = 0;
    for (std::span<const uint8_t> part : data) size += part.size();
    // The parts are joined only for the trace; the write below works on them without this copy.
    if (tracer_.enabled()) {
      Bytes joined;
      joined.reserve(size);
      for (std::span<const uint8_t> part : data) joined.insert(joined.end(), part.begin(), part.end());
      trace("command op=0x%02x data len=%s wait_response=%d timeout=%.3f data=%s", static_cast<int>(*op),
            std::to_string(size), static_cast<int>(wait_response), requested, HexFormatter(joined));
    }
    // Eight header bytes: direction 0x00 for a request, the op, the data length in two
    // little-endian bytes, then the checksum word. The 36 data bytes of sync give 0x24, 0x00 as
    // length.
    std::array<uint8_t, 8> header{0x00, *op, static_cast<uint8_t>(size & 0xFF),
                                  static_cast<uint8_t>((size >> 8) & 0xFF)};
    store_le32(header.data() + 4, chk);
    // The list holds views, not copies, so header and data must stay alive until write has framed
    // them.
    request_parts_.assign(1, header);
    request_parts_.insert(request_parts_.end(), data.begin(), data.end());
    write(request_parts_);
  }
  if (!wait_response) return std::nullopt;

  // The time-out bounds the whole exchange, not each wait for a byte: a peer that keeps
  // talking without ever answering would otherwise hold the command open for good.
  const Deadline deadline = deadline_after(clock(), capped);
  // Frames that do not answer this command, such as late replies to an earlier one, are skipped.
  // The count bounds a peer that sends many wrong frames before the deadline.
  for (int retry = 0; retry < 100; ++retry) {
    Bytes p = read(deadline);
    // The size test comes first because the op and the value are read from the first eight bytes.
    if (p.size() < 8 || p[0] != 0x01) continue;
    uint8_t ret_op = p[1];
    uint32_t value = le32(p.data() + 4);
    if (!op || ret_op == *op) {
      // Only the header goes; the status bytes stay in the data, for the caller to test.
      p.erase(p.begin(), p.begin() + 8);
      return CommandReply{value, std::move(p)};
    }
    // A reply under another op still counts as a refusal of this command when its status is
    // non-zero and carries this error code. Ten bytes are needed to reach both status bytes behind
    // the header.
    if (p.size() >= 10 && p[8] != 0 && p[9] == ROM_INVALID_RECV_MSG) {
      // Drops leftover input so that it is not taken for the reply to the next command.
      flush_input();
      throw UnsupportedCommandError(secure_download_mode, *op);
    }
  }
  throw FatalError("Response doesn't match request");
}

CheckResult VYNLoader::check_command(std::string_view op_description, std::optional<uint8_t> op, const Bytes& data,
                                     uint32_t chk, std::optional<double> timeout) {
  const std::span<const uint8_t> whole(data);
  return check_command_parts(op_description, op, std::span(&whole, 1), chk, timeout);
}

// Puts 16 bytes before the block: its length, the sequence number and two zero words. The checksum
// covers the block alone, not these words. A 0x400-byte block with seq 3 starts 00 04 00 00 03 00
// 00 00.
CheckResult VYNLoader::check_data_block(std::string_view op_description, uint8_t op, std::span<const uint8_t> block,
                                        uint32_t seq, std::optional<double> timeout) {
  std::array<uint8_t, 16> sub_header{};
  store_le32(sub_header.data(), static_cast<uint32_t>(block.size()));
  store_le32(sub_header.data() + 4, seq);
  const std::array<std::span<const uint8_t>, 2> parts{sub_header, block};
  return check_command_parts(op_description, op, parts, checksum(block), timeout);
}

// The status sits at the end of the reply data and whatever precedes it is the payload. With a
// status length of 2, 18 bytes of data split into 16 of payload and 2 of status; exactly 2 leave
// the payload unset.
CheckResult VYNLoader::check_command_parts(std::string_view op_description, std::optional<uint8_t> op, DataParts data,
                                           uint32_t chk, std::optional<double> timeout) {
  std::optional<CommandReply> reply = command_parts(op, data, chk, true, timeout);
  const Bytes& d = reply->data;
  size_t status_len = status_bytes_length();
  std::string description(op_description);
  // Guards the iterator arithmetic below, which would step before the start of a shorter reply.
  if (d.size() < status_len)
    throw FatalError(
        strfmt("Failed to %s. Only got %d byte status response.", description.c_str(), static_cast<int>(d.size())));
  Bytes status(d.end() - static_cast<std::ptrdiff_t>(status_len), d.end());
  // The first status byte alone decides success; the whole status travels with the error.
  if (status[0] != 0) throw FatalError::WithResult("Failed to " + description, status);
  CheckResult result{reply->value, std::nullopt};
  if (d.size() > status_len) result.payload = Bytes(d.begin(), d.end() - static_cast<std::ptrdiff_t>(status_len));
  return result;
}

// Clearing the port is not enough: the old reader may hold half a frame or have given up, so a
// fresh one takes its place.
void VYNLoader::flush_input() {
  _port->reset_input_buffer();
  _slip_reader = std::make_unique<SlipReader>(*_port, tracer_, clock());
}

void VYNLoader::sync() {
  Bytes data = {0x07, 0x07, 0x12, 0x20};
  data.insert(data.end(), 32, 0x55);
  std::optional<CommandReply> reply = command(VYN_SYNC, data, 0, true, settings().SYNC_TIMEOUT);
  // One non-zero value among the eight replies clears the flag for good. run_stub reads it to skip
  // the upload.
  sync_stub_detected = reply->value == 0;
  // A running stub answers all eight replies with 0; a ROM answers with its own value.
  for (int i = 0; i < 7; ++i) {
    // Sends nothing and takes one more reply. Left unread, these would be waiting when the next
    // command looks for its answer.
    reply = command();
    sync_stub_detected = sync_stub_detected && reply->value == 0;
  }
}

// Tests the first data byte itself instead of using check_command, which looks for the status at
// the end. The register's content comes from the reply header's value field.
uint32_t VYNLoader::read_reg(uint32_t addr, std::optional<double> timeout) {
  Bytes data;
  put_le32(data, addr);
  std::optional<CommandReply> reply = command(VYN_READ_REG, data, 0, true, timeout);
  // A reply without any status byte cannot be a success.
  if (reply->data.empty() || reply->data[0] != 0) {
    throw FatalError::WithResult(strfmt("Failed to read register address %08x", addr), reply->data);
  }
  return reply->value;
}

CheckResult VYNLoader::write_reg(uint32_t addr, uint32_t value, uint32_t mask, uint32_t delay_us,
                                 uint32_t delay_after_us) {
  Bytes data;
  data.reserve(32);
  // Each group is four words, 16 bytes; with the trailing wait the command carries 32, which the
  // reserve above allows for.
  for (uint32_t w : {addr, value, mask, delay_us}) put_le32(data, w);
  // The second group writes nothing (mask 0); it only makes the loader wait.
  if (delay_after_us > 0)
    for (uint32_t w : {def().UART_DATE_REG_ADDR, 0u, 0u, delay_after_us}) put_le32(data, w);
  return check_command("write target memory", VYN_WRITE_REG, data);
}

// Replaces only the bits under mask, with new_val given unshifted. For mask 0xFF00 and new_val
// 0x12 the shift is 8, so 0xAABBCCDD becomes 0xAABB12DD. Bits of new_val that do not fit the mask
// are dropped. The read and the write are separate commands, so a change the chip makes in between
// is overwritten, and the result is the value sent, not one read back.
uint32_t VYNLoader::update_reg(uint32_t addr, uint32_t mask, uint32_t new_val) {
  unsigned shift = mask_to_shift(mask);
  uint32_t val = read_reg(addr);
  val &= ~mask;
  val |= (new_val << shift) & mask;
  write_reg(addr, val);
  return val;
}

}  // namespace quarvel
