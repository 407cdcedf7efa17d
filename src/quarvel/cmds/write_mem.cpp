#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void write_mem(VYNLoader& loader, Options& args) {
  const uint32_t address = u32_arg(args, "address", "Address");
  const uint32_t value = u32_arg(args, "value", "Value");
  const uint32_t mask = args.is_set("mask") ? u32_arg(args, "mask", "Mask") : 0xFFFFFFFFu;
  loader.write_reg(address, value, mask, 0);
  loader.events().result("memory_written", {{"address", address}, {"value", value}, {"mask", mask}});
}

}  // namespace quarvel::cmds
