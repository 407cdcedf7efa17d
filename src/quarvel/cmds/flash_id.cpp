#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/flash_size.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

void flash_id(VYNLoader& loader, Options&) {
  const uint32_t id = loader.flash_id();
  print(strf("Manufacturer: %02x", id & 0xFF));
  const uint32_t type = (id >> 8) & 0xFF;
  const uint32_t capacity = (id >> 16) & 0xFF;
  print(strf("Device: %02x%02x", type, capacity));
  print("Detected flash size: " + detected_flash_size(capacity).value_or("Unknown"));
  if (std::optional<uint32_t> ft = loader.flash_type()) {
    print(std::string("Flash type set in eFuse: ") + (*ft == 0 ? "quad (4 data lines)" : "octal (8 data lines)"));
  }
}

}  // namespace quarvel::cmds
