// Choosing serial ports by what they are rather than by the name the system gave them:
//   usb:VID:PID           every port of that USB vendor and product (hex, 4 digits at most)
//   usb:VID:PID:SERIAL    the same, narrowed to one serial number
//   serial:SERIAL         the port whose USB serial number is SERIAL
//   location:BUS-PORT.PORT the port plugged into that place (bus 1, hub port 2, port 3: 1-2.3)
// Any other text is a port name or URL and is used as it is, without listing ports.
// A board that re-enumerates under another name after a reset keeps its serial number and
// its place, so resolving the same selector again finds it under its new name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/link/ports.hpp"

namespace quarvel {

struct PortSelector {
  enum class Kind { UsbId, UsbIdSerial, Serial, Location };
  Kind kind = Kind::UsbId;
  std::string text;  // as the user wrote it
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string serial;    // UsbIdSerial, Serial
  std::string location;  // Location

  bool selects(const PortInfo& port) const;
};

// A selector that does not parse, or one that picks no port or several where one is
// needed. `candidates` are the ports present that a user could pick from instead.
class PortSelectionError : public std::runtime_error {
 public:
  PortSelectionError(const std::string& message, std::vector<PortInfo> candidates = {})
      : std::runtime_error(message), candidates_(std::move(candidates)) {}
  const std::vector<PortInfo>& candidates() const { return candidates_; }

 private:
  std::vector<PortInfo> candidates_;
};

// True when `text` is written as a selector (starts with one of the prefixes above).
bool is_port_selector(std::string_view text);
// The selector `text` stands for; nullopt for a plain port name or URL. A text with a
// selector prefix that does not parse raises PortSelectionError.
std::optional<PortSelector> parse_port_selector(std::string_view text);

// Every port of `ports` that `selector` picks, in the order given.
std::vector<PortInfo> matching_ports(const PortSelector& selector, const std::vector<PortInfo>& ports);

// The port names `text` stands for: a plain name as it is (nothing is listed); a
// selector resolved against one listing. PortSelectionError when nothing matches.
std::vector<std::string> resolve_ports(std::string_view text, const PortLister& lister);
// Exactly one port: PortSelectionError when nothing or several match, with the
// candidates (the matches when several, else every port present).
std::string resolve_port(std::string_view text, const PortLister& lister);

// Lists up to `listings` times, calling `pause` between listings, until `selector` picks
// exactly one port; that port's name, or nullopt. For a board that went away under one
// name and is expected back under another (a reset over the chip's own USB).
std::optional<std::string> find_port_again(const PortSelector& selector, const PortLister& lister, int listings,
                                           const std::function<void()>& pause);

// The selector spellings that pick `port` and no other port of `all`, most specific
// first; empty for a port without USB facts.
std::vector<std::string> selector_spellings(const PortInfo& port, const std::vector<PortInfo>& all);

// One line about a port: name, USB VID:PID, serial number, manufacturer, product and place.
std::string describe_port(const PortInfo& port);

}  // namespace quarvel
