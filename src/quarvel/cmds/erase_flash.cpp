#include <chrono>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

void erase_flash(VYNLoader& loader, Options& args) {
  check_erase_allowed(loader, args);
  print("Erasing flash (this may take a while)...");
  const auto start = std::chrono::steady_clock::now();
  loader.erase_flash();
  print(strf("Chip erase completed successfully in %.1fs", seconds_since(start)));
}

}  // namespace quarvel::cmds
