/*
 * Reports the chip's MAC addresses as one result event. Whether the loader returns an EUI64
 * address decides which keys the event carries.
 */
#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void read_mac(VYNLoader& loader) {
  EventFields f = EventFields::object();
  // An address the loader does not return leaves its key out.
  auto put = [&f](const char* key, const std::optional<Bytes>& mac) {
    if (mac) f[key] = mac_text(*mac);
  };
  if (std::optional<Bytes> eui64 = loader.read_mac("EUI64")) {
    f["eui64"] = true;
    put("mac", eui64);
    put("base_mac", loader.read_mac("BASE_MAC"));
    put("mac_ext", loader.read_mac("MAC_EXT"));
  } else {
    f["eui64"] = false;
    put("mac", loader.read_mac("BASE_MAC"));
  }
  loader.events().result("mac", std::move(f));
}

}  // namespace quarvel::cmds
