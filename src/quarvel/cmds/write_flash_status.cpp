/*
 * Sets the flash status register and reports its value read from the chip before and after, so the
 * two events show what the write really changed.
 */
#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void write_flash_status(VYNLoader& loader, const WriteFlashStatusOptions& options) {
  const uint32_t num_bytes = options.bytes;
  // Bits above the requested width are dropped: 2 bytes give mask 0xFFFF, so 0x12345 becomes
  // 0x2345.
  const uint64_t mask = (uint64_t{1} << (8 * num_bytes)) - 1;
  const auto value = static_cast<uint32_t>(options.value & mask);
  EventSink& ev = loader.events();
  ev.result("flash_status_before", {{"value", loader.read_status(num_bytes)}, {"bytes", num_bytes}});
  ev.stage("setting_flash_status", {{"value", value}, {"bytes", num_bytes}});
  loader.write_status(value, num_bytes, options.non_volatile);
  ev.result("flash_status_after", {{"value", loader.read_status(num_bytes)}, {"bytes", num_bytes}});
}

}  // namespace quarvel::cmds
