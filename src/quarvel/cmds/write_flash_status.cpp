#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

void write_flash_status(VYNLoader& loader, Options& args) {
  const auto num_bytes = static_cast<uint32_t>(args.opt<int64_t>("bytes").value_or(2));
  const int digits = static_cast<int>(num_bytes) * 2;
  const uint64_t mask = (uint64_t{1} << (8 * num_bytes)) - 1;
  const auto value = static_cast<uint32_t>(static_cast<uint64_t>(args.get<int64_t>("value")) & mask);
  auto shown = [&](uint32_t v) { return strf("0x%0*x", digits, v); };

  print("Initial flash status: " + shown(loader.read_status(num_bytes)));
  print("Setting flash status: " + shown(value));
  loader.write_status(value, num_bytes, args.flag("non_volatile"));
  print("After flash status:   " + shown(loader.read_status(num_bytes)));
}

}  // namespace quarvel::cmds
