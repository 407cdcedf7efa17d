// The VYN71-M7 strategy: identity in eFuse block 1 word 3, an extended MAC.
#include "quarvel/targets/vyn71m7.hpp"

namespace quarvel {

std::string Vyn71M7Ops::get_chip_description(VYNLoader& l) const {
  return with_revision(l, model_name(VYN71M7_MODELS, get_pkg_version(l), "unknown VYN71-M7"));
}

// The second word is shared: its upper two bytes are the extension. A `mac1` of 0x11223344 gives
// the extension 11 22. An unknown kind returns no value instead of throwing.
std::optional<Bytes> Vyn71M7Ops::read_mac(VYNLoader& l, std::string_view kind) const {
  const uint32_t mac0 = l.read_reg(*l.def().MAC_EFUSE_REG);
  const uint32_t mac1 = l.read_reg(*l.def().MAC_EFUSE_REG + 4);
  const Bytes base = base_mac_from_efuse(mac0, mac1);
  const Bytes ext{static_cast<uint8_t>(mac1 >> 24), static_cast<uint8_t>(mac1 >> 16)};
  if (kind == "BASE_MAC") return base;
  if (kind == "MAC_EXT") return ext;
  // The extension goes in the middle: base AA BB CC DD EE FF with extension 11 22 becomes AA BB CC
  // 11 22 DD EE FF.
  if (kind == "EUI64") {
    Bytes eui(base.begin(), base.begin() + 3);
    eui.insert(eui.end(), ext.begin(), ext.end());
    eui.insert(eui.end(), base.begin() + 3, base.end());
    return eui;
  }
  return std::nullopt;
}

const ChipOps& vyn71m7_ops() {
  static const Vyn71M7Ops ops;
  return ops;
}

}  // namespace quarvel
