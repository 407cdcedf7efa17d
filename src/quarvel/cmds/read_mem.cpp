/*
 * Reads one value at the given address through the loader and reports it together with that
 * address.
 */
#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void read_mem(VYNLoader& loader, const ReadMemOptions& options) {
  const uint32_t address = options.address;
  loader.events().result("memory", {{"address", address}, {"value", loader.read_reg(address)}});
}

}  // namespace quarvel::cmds
