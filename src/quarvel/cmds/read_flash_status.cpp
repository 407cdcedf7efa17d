/*
 * Fetches the flash status through the loader and reports it together with the number of status
 * bytes asked for.
 */
#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void read_flash_status(VYNLoader& loader, const ReadFlashStatusOptions& options) {
  const uint32_t num_bytes = options.bytes;
  loader.events().result("flash_status", {{"value", loader.read_status(num_bytes)}, {"bytes", num_bytes}});
}

}  // namespace quarvel::cmds
