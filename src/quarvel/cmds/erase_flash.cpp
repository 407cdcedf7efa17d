/*
 * Erases the whole flash once check_erase_allowed has let it pass; a refusal throws before any
 * event is sent, and the reported time covers the erase alone.
 */
#include <chrono>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void erase_flash(VYNLoader& loader, const EraseFlashOptions& options) {
  check_erase_allowed(loader, options.force);
  loader.events().stage("erasing_flash");
  const auto start = std::chrono::steady_clock::now();
  loader.erase_flash();
  loader.events().result("chip_erase", {{"seconds", seconds_since(start)}});
}

}  // namespace quarvel::cmds
