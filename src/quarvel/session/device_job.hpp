// One device command's work on a connected session: the steps it asks for, taken in the
// order the quarvel program takes them, around the command itself. The front end fills
// the job from the command line (cli/device_setup.hpp: DeviceOptions); a program linking
// the library may fill it itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quarvel/session/session.hpp"
#include "quarvel/session/spi_connection.hpp"

namespace quarvel {

class VYNLoader;

// The steps a command wants once the chip is connected; the defaults are the command
// line's.
struct DeviceJob {
  uint32_t baud = 115200;  // the rate to work at
  std::string after = "hard_reset";
  bool no_stub = false;
  std::optional<std::string> override_vddsdio;  // VYN71's regulator voltage
  std::optional<SpiConnection> spi_connection;  // the command's --spi-connection
  bool configure_flash_size = false;            // the command takes --flash_size
  std::optional<std::string> flash_size;        // its value ("detect", "keep" or a size)
  // A flash range the command works on (read_flash, erase_region): `size` none stands
  // for "all", resolved to the end of the flash; past 16 MB the stub is warned about.
  struct FlashRange {
    int64_t address = 0;
    std::optional<int64_t> size;
  };
  std::optional<FlashRange> flash_range;
  bool leave_running = false;  // load_ram: the loaded program runs, no after-action
};

// What the job found or decided on the way that a command's options depend on; it is
// handed to the command, never written into its input.
struct DeviceState {
  // The run goes without the stub: --no-stub, or the stub could not be started (Secure
  // Download Mode, or disabled for compatibility).
  bool without_stub = false;
  std::optional<std::string> flash_size;  // the size `--flash_size detect` found
  std::optional<int64_t> size;            // the bytes a size of "all" stands for
};

// On `session`, connected at `connected_baud`: starts the stub (unless `no_stub`), sets
// the regulator, changes the baud rate, attaches, checks and sizes the flash, resolves the
// flash range, runs `op` on the session's loader with what was found, then performs the
// after-action (none when `op` fails or the program is left running). The session stays
// open.
void run_device_job(Session& session, const DeviceJob& job, uint32_t connected_baud,
                    const std::function<void(VYNLoader&, const DeviceState&)>& op);

}  // namespace quarvel
