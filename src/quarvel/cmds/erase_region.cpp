/*
 * Erases one address range of the flash, after the same safety check as a full erase and with the
 * range named in both events.
 */
#include <chrono>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void erase_region(VYNLoader& loader, const EraseRegionOptions& options) {
  const uint32_t address = options.address;
  const uint32_t size = options.size;
  check_erase_allowed(loader, options.force);
  loader.events().stage("erasing_region", {{"address", address}, {"size", size}});
  // Started after the check, so that the seconds leave out its queries to the chip.
  const auto start = std::chrono::steady_clock::now();
  // The loader refuses a range that is not sector-aligned before sending anything.
  loader.erase_region(address, size);
  loader.events().result("region_erase", {{"address", address}, {"size", size}, {"seconds", seconds_since(start)}});
}

}  // namespace quarvel::cmds
