// The device path: connect (or take the caller's loader), identify, upload the stub,
// prepare the flash, run one device operation, then the after-action.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvel/cli/options.hpp"
#include "quarvel/link/ports.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

class VYNLoader;
struct LinkContext;
using DeviceOperation = void (*)(VYNLoader&, Options&);
// Starts work that needs no chip (compressing the files to write) before connecting; what
// it returns is held until the operation ends.
using DevicePrepare = std::shared_ptr<void> (*)(const Options&);

// Runs `op` on a connected chip. When `connected` is given it is used instead of
// connecting, and its port is left open at the end. `prepare`, when given, runs first.
// Everything the path and the command report goes to `events`.
void run_device_operation(Options& args, DeviceOperation op, VYNLoader* connected, DevicePrepare prepare = nullptr,
                          EventSink& events = null_events());

// JEDEC manufacturer ID of XMC flash chips.
inline constexpr uint32_t XMC_VENDOR_ID = 0x20;

// The port `--port` names: a port name or URL as it is, a selector (link/port_select.hpp)
// resolved against `lister` at this moment, so a board that came back under another name
// is found again. A selector that does not parse, matches nothing or matches several is a
// command-line error listing the candidates.
// The choice is reported to `events`.
std::optional<std::string> chosen_port(const std::optional<std::string>& given, const PortLister& lister,
                                       EventSink& events = null_events());

// Connects through `connect` to `name`, which `selector` chose. When that fails and the
// device has gone, the board may be enumerating again under another name: the ports are
// listed again for a few seconds (`pause` between listings; half a second when empty) and
// the one port the selector then picks is tried once.
// Otherwise the failure propagates unchanged.
std::unique_ptr<VYNLoader> connect_by_selector(
    const std::string& selector, const std::string& name, const PortLister& lister,
    const std::function<std::unique_ptr<VYNLoader>(const std::vector<std::string>&, const std::optional<std::string>&)>&
        connect,
    const std::function<void()>& pause = {}, EventSink& events = null_events());

// Device names of all serial ports present, sorted ascending. FatalError when this
// platform cannot list its ports.
std::vector<std::string> get_port_list();

// Tries the candidates from the last to the first and returns the first connected
// loader, or none. With `port` given the first failure propagates; otherwise each failure
// is reported on one line and the next candidate is tried.
std::unique_ptr<VYNLoader> get_default_connected_device(const std::vector<std::string>& serial_list,
                                                        const std::optional<std::string>& port,
                                                        std::optional<int> connect_attempts, uint32_t initial_baud,
                                                        std::string_view chip, bool trace, std::string_view before,
                                                        const LinkContext& link, EventSink& events = null_events());

// Pins in the order CLK, Q, D, HD, CS to their text and the attach word.
std::pair<std::string, uint32_t> _define_spi_conn(std::span<const uint32_t> pins);

// The attached flash is a known XMC part (from its JEDEC ID).
bool is_xmc_chip_strict(VYNLoader& loader);
// Wakes an XMC flash that failed to come up at boot.
void flash_xmc_startup(VYNLoader& loader);

}  // namespace quarvel
