#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void write_flash_status(VYNLoader& loader, Options& args) {
  const auto num_bytes = static_cast<uint32_t>(args.opt<int64_t>("bytes").value_or(2));
  const uint64_t mask = (uint64_t{1} << (8 * num_bytes)) - 1;
  const auto value = static_cast<uint32_t>(static_cast<uint64_t>(args.get<int64_t>("value")) & mask);
  EventSink& ev = loader.events();
  ev.result("flash_status_before", {{"value", loader.read_status(num_bytes)}, {"bytes", num_bytes}});
  ev.stage("setting_flash_status", {{"value", value}, {"bytes", num_bytes}});
  loader.write_status(value, num_bytes, args.flag("non_volatile"));
  ev.result("flash_status_after", {{"value", loader.read_status(num_bytes)}, {"bytes", num_bytes}});
}

}  // namespace quarvel::cmds
