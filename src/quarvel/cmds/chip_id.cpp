#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

void chip_id(VYNLoader& loader, Options& args) {
  try {
    const uint32_t id = loader.chip_id();
    print(strf("Chip ID: 0x%08x", id));
  } catch (const NotSupportedError&) {
    print("Warning: " + std::string(loader.chip_name()) + " has no Chip ID. Reading MAC instead.");
    read_mac(loader, args);
  }
}

}  // namespace quarvel::cmds
