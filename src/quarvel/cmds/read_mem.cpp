#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

void read_mem(VYNLoader& loader, Options& args) {
  const uint32_t address = u32_arg(args, "address", "Address");
  print(strf("0x%08x = 0x%08x", address, loader.read_reg(address)));
}

}  // namespace quarvel::cmds
