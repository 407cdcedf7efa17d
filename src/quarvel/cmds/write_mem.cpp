/*
 * Passes a masked register write to the loader, then reports it; the event repeats the requested
 * address, value and mask, not a value read back.
 */
#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void write_mem(VYNLoader& loader, const WriteMemOptions& options) {
  const uint32_t address = options.address;
  const uint32_t value = options.value;
  const uint32_t mask = options.mask;
  loader.write_reg(address, value, mask, 0);
  loader.events().result("memory_written", {{"address", address}, {"value", value}, {"mask", mask}});
}

}  // namespace quarvel::cmds
