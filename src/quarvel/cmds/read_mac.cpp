#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

void read_mac(VYNLoader& loader, Options&) {
  auto show = [](const char* label, const std::optional<Bytes>& mac) {
    if (mac) print(std::string(label) + ": " + mac_text(*mac));
  };
  if (std::optional<Bytes> eui64 = loader.read_mac("EUI64")) {
    show("MAC", eui64);
    show("BASE MAC", loader.read_mac("BASE_MAC"));
    show("MAC_EXT", loader.read_mac("MAC_EXT"));
  } else {
    show("MAC", loader.read_mac("BASE_MAC"));
  }
}

}  // namespace quarvel::cmds
