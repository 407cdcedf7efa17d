/*
 * Reports the chip ID as a result event; if the loader throws NotSupportedError, it warns and
 * reads the MAC address instead.
 */
#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void chip_id(VYNLoader& loader) {
  try {
    const uint32_t id = loader.chip_id();
    loader.events().result("chip_id", {{"chip_id", id}});
  } catch (const NotSupportedError&) {
    loader.events().warning("no_chip_id", {{"chip", loader.chip_name()}});
    read_mac(loader);
  }
}

}  // namespace quarvel::cmds
