/*
 * Turns a selector text into port names. Parsing yields a PortSelector, its selects() test filters
 * a listing, and the resolving functions differ in what they do with no match or several. A plain
 * name leaves before the lister is called, so it costs no enumeration and is not checked for
 * existence. The same machinery also runs backwards: spellings suggested in error messages are
 * parsed and matched against the full listing first, so each one shown picks exactly its port
 * there.
 */
#include "quarvel/link/port_select.hpp"
#include "quarvel/util/printf_format.hpp"

#include <algorithm>
#include <cctype>

namespace quarvel {

namespace {

constexpr std::string_view USB_PREFIX = "usb:";
constexpr std::string_view SERIAL_PREFIX = "serial:";
constexpr std::string_view LOCATION_PREFIX = "location:";

[[noreturn]] void bad(std::string_view text, const std::string& why) {
  throw PortSelectionError("invalid port selector '" + std::string(text) + "': " + why);
}

// Takes one to four hex digits in either case, without sign or "0x". The length limit keeps the
// value within 16 bits, so the final cast loses nothing: "10c4" gives 0x10c4, "10c40" is refused.
std::optional<uint16_t> hex16(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Setting bit 0x20 lowers a letter's case: 'C' (0x43) becomes 'c' (0x63), and 'c' - 'a' + 10
    // is 12.
    v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return static_cast<uint16_t>(v);
}

// "1-2.3": a bus number, a dash, then one or more hub port numbers joined by dots.
bool valid_location(std::string_view s) {
  const size_t dash = s.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  auto digits = [](std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  if (!digits(s.substr(0, dash))) return false;
  std::string_view rest = s.substr(dash + 1);
  // Checks one dot-separated part per round. For "1-2.3" the rest is "2.3": "2" passes, then "3"
  // has no dot and ends the loop with true. "1-2." leaves an empty last part, which digits()
  // refuses.
  while (true) {
    const size_t dot = rest.find('.');
    if (!digits(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

std::string hex4(uint16_t v) { return strfmt("%04x", v); }

// Dereferences both optionals, so callers must have checked is_usb(). Zero padding gives every ID
// four digits: 0x403 is written "0403".
std::string usb_id(const PortInfo& p) { return hex4(*p.usb_vid) + ":" + hex4(*p.usb_pid); }

// A value as list_ports shows it: bare when it is one word, else in double quotes.
std::string shown(const std::string& s) {
  // A backslash forces quotes too, so a bare value can be read literally and escapes occur only
  // inside quotes.
  if (!s.empty() && s.find_first_of(" \t\"\\") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// `candidates` are the ports printed, `all` is the listing in which a spelling has to be unique.
// Passing only the matches as `all` could suggest a spelling that also picks a port outside them.
std::string candidate_lines(const std::vector<PortInfo>& candidates, const std::vector<PortInfo>& all) {
  if (candidates.empty()) return " none.";
  std::string out;
  for (const PortInfo& p : candidates) {
    out += "\n  " + describe_port(p);
    const auto spellings = selector_spellings(p, all);
    if (!spellings.empty()) {
      out += "  select:";
      for (const auto& s : spellings) out += " " + s;
    }
  }
  return out;
}

}  // namespace

bool PortSelector::selects(const PortInfo& port) const {
  switch (kind) {
    case Kind::UsbId:
      // is_usb() has to come first: reading an absent VID or PID is undefined behaviour.
      return port.is_usb() && *port.usb_vid == vid && *port.usb_pid == pid;
    case Kind::UsbIdSerial:
      return port.is_usb() && *port.usb_vid == vid && *port.usb_pid == pid && port.serial_number == serial;
    case Kind::Serial:
      // The emptiness test keeps ports without a serial number from matching a selector whose own
      // serial was left empty, which parsing never produces but a caller filling the struct could.
      return !port.serial_number.empty() && port.serial_number == serial;
    case Kind::Location:
      return !port.location.empty() && port.location == location;
  }
  return false;
}

bool is_port_selector(std::string_view text) {
  return text.starts_with(USB_PREFIX) || text.starts_with(SERIAL_PREFIX) || text.starts_with(LOCATION_PREFIX);
}

std::optional<PortSelector> parse_port_selector(std::string_view text) {
  if (!is_port_selector(text)) return std::nullopt;
  PortSelector s;
  s.text = std::string(text);
  if (text.starts_with(USB_PREFIX)) {
    const std::string_view rest = text.substr(USB_PREFIX.size());
    const size_t c1 = rest.find(':');
    if (c1 == std::string_view::npos) bad(text, "expected usb:VID:PID or usb:VID:PID:SERIAL");
    // For "usb:10c4:ea60:A:1" the rest is "10c4:ea60:A:1", so c1 is 4, c2 is 9, the PID is the 4
    // characters from 5 on, and the serial is "A:1". Without a second colon the PID runs to the
    // end of the text.
    const size_t c2 = rest.find(':', c1 + 1);
    const auto vid = hex16(rest.substr(0, c1));
    const auto pid = hex16(rest.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
    if (!vid || !pid) bad(text, "VID and PID are hexadecimal numbers of up to 4 digits");
    s.vid = *vid;
    s.pid = *pid;
    s.kind = PortSelector::Kind::UsbId;
    if (c2 != std::string_view::npos) {
      // A serial number may itself hold colons: everything after the PID is the serial.
      s.serial = std::string(rest.substr(c2 + 1));
      if (s.serial.empty()) bad(text, "the serial number after VID:PID is empty");
      s.kind = PortSelector::Kind::UsbIdSerial;
    }
  } else if (text.starts_with(SERIAL_PREFIX)) {
    s.serial = std::string(text.substr(SERIAL_PREFIX.size()));
    if (s.serial.empty()) bad(text, "the serial number is empty");
    s.kind = PortSelector::Kind::Serial;
  } else {
    s.location = std::string(text.substr(LOCATION_PREFIX.size()));
    if (!valid_location(s.location)) bad(text, "expected location:BUS-PORT[.PORT...], for example location:1-2.3");
    s.kind = PortSelector::Kind::Location;
  }
  return s;
}

std::vector<PortInfo> matching_ports(const PortSelector& selector, const std::vector<PortInfo>& ports) {
  std::vector<PortInfo> out;
  for (const PortInfo& p : ports)
    if (selector.selects(p)) out.push_back(p);
  return out;
}

std::vector<std::string> resolve_ports(std::string_view text, const PortLister& lister) {
  const std::optional<PortSelector> selector = parse_port_selector(text);
  if (!selector) return {std::string(text)};
  // One listing serves both the matching and the error text, so the ports named in the message are
  // the ones that were searched.
  const std::vector<PortInfo> all = lister();
  const std::vector<PortInfo> found = matching_ports(*selector, all);
  if (found.empty())
    throw PortSelectionError(
        "no serial port matches " + selector->text + ". Ports present:" + candidate_lines(all, all), all);
  std::vector<std::string> names;
  for (const PortInfo& p : found) names.push_back(p.device);
  return names;
}

std::string resolve_port(std::string_view text, const PortLister& lister) {
  const std::optional<PortSelector> selector = parse_port_selector(text);
  if (!selector) return std::string(text);
  const std::vector<PortInfo> all = lister();
  const std::vector<PortInfo> found = matching_ports(*selector, all);
  if (found.empty())
    throw PortSelectionError(
        "no serial port matches " + selector->text + ". Ports present:" + candidate_lines(all, all), all);
  // Here the matches themselves are the candidates, yet their spellings are still tested against
  // the whole listing.
  if (found.size() > 1)
    throw PortSelectionError(selector->text + " matches " + std::to_string(found.size()) +
                                 " serial ports; choose one of them:" + candidate_lines(found, all),
                             found);
  return found.front().device;
}

// The pause comes only between listings: three listings mean two pauses, and zero or fewer return
// nullopt without listing. The first listing is taken at once, so a board that has not yet gone
// away is reported under its old name; a caller that must avoid this has to wait beforehand.
std::optional<std::string> find_port_again(const PortSelector& selector, const PortLister& lister, int listings,
                                           const std::function<void()>& pause) {
  for (int i = 0; i < listings; ++i) {
    if (i > 0) pause();
    const std::vector<PortInfo> found = matching_ports(selector, lister());
    // Several matches count as not settled yet and lead to another listing rather than an error.
    if (found.size() == 1) return found.front().device;
  }
  return std::nullopt;
}

std::vector<std::string> selector_spellings(const PortInfo& port, const std::vector<PortInfo>& all) {
  if (!port.is_usb()) return {};
  std::vector<std::string> candidates;
  if (!port.serial_number.empty()) {
    candidates.push_back(std::string(SERIAL_PREFIX) + port.serial_number);
    candidates.push_back(std::string(USB_PREFIX) + usb_id(port) + ":" + port.serial_number);
  }
  if (!port.location.empty()) candidates.push_back(std::string(LOCATION_PREFIX) + port.location);
  candidates.push_back(std::string(USB_PREFIX) + usb_id(port));
  std::vector<std::string> unique;
  for (const std::string& c : candidates) {
    // Each candidate starts with a selector prefix, so the optional holds a value. A location that
    // valid_location refuses would throw here, so PortInfo must carry the "1-2.3" form or nothing.
    const auto matches = matching_ports(*parse_port_selector(c), all);
    // Two equal adapters without serial numbers, at 1-2 and 1-3, both match their usb: spelling,
    // so it is dropped and only the location spelling remains. The device comparison covers a
    // `port` that is not itself in `all`.
    if (matches.size() == 1 && matches.front().device == port.device) unique.push_back(c);
  }
  return unique;
}

std::string describe_port(const PortInfo& port) {
  if (!port.is_usb()) {
    std::string line = port.device + " (no USB facts)";
    // A description that merely repeats the name, such as "ttyS0" for /dev/ttyS0, is left out.
    const bool says_more =
        !port.description.empty() && port.description != port.device && "/dev/" + port.description != port.device;
    if (says_more) line += " description=" + shown(port.description);
    return line;
  }
  std::string line = port.device + " usb=" + usb_id(port);
  line += " serial=" + (port.serial_number.empty() ? "-" : shown(port.serial_number));
  line += " manufacturer=" + (port.manufacturer.empty() ? "-" : shown(port.manufacturer));
  line += " product=" + (port.product.empty() ? "-" : shown(port.product));
  line += " location=" + (port.location.empty() ? "-" : port.location);
  return line;
}

}  // namespace quarvel
