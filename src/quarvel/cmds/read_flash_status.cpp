#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void read_flash_status(VYNLoader& loader, Options& args) {
  const auto num_bytes = static_cast<uint32_t>(args.opt<int64_t>("bytes").value_or(2));
  loader.events().result("flash_status", {{"value", loader.read_status(num_bytes)}, {"bytes", num_bytes}});
}

}  // namespace quarvel::cmds
