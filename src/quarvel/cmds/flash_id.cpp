/*
 * Reads the flash ID, splits it into its bytes and reports them with the matching flash size, or
 * null when the capacity code is unknown.
 */
#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/session/flash_size.hpp"

namespace quarvel::cmds {

void flash_id(VYNLoader& loader) {
  const uint32_t id = loader.flash_id();
  const uint32_t type = (id >> 8) & 0xFF;
  const uint32_t capacity = (id >> 16) & 0xFF;
  // An id of 0x1640EF gives manufacturer 0xEF, type 0x40 and capacity 0x16, hence device 0x4016.
  EventFields f = {{"flash_id", id}, {"manufacturer", id & 0xFF}, {"device", (type << 8) | capacity}};
  const std::optional<std::string> size = detected_flash_size(capacity);
  f["flash_size"] = size ? EventFields(*size) : EventFields(nullptr);
  if (std::optional<uint32_t> ft = loader.flash_type()) f["flash_type"] = *ft == 0 ? "quad" : "octal";
  loader.events().result("flash_id", std::move(f));
}

}  // namespace quarvel::cmds
