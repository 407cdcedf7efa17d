#include "quarvel/targets/vyn71q7.hpp"

namespace quarvel {

std::string VYN71Q7ROM::get_chip_description() {
  static constexpr ModelName models[] = {{0, "VYN71-Q7"}};
  return with_revision(model_name(models, get_pkg_version(), "unknown VYN71-Q7"));
}

void VYN71Q7ROM::override_vddsdio(std::string_view) { throw NotImplementedInROMError(vddsdio_refusal("VYN71-Q7")); }

std::optional<Bytes> VYN71Q7ROM::read_mac(std::string_view kind) {
  if (kind != "BASE_MAC") return std::nullopt;
  const uint32_t mac0 = read_reg(*def().MAC_EFUSE_REG);
  const uint32_t mac1 = read_reg(*def().MAC_EFUSE_REG + 4);
  return base_mac_from_efuse(mac0, mac1);
}

std::unique_ptr<VYNLoader> VYN71Q7ROM::make_stub_loader() { return std::make_unique<VYN71Q7StubLoader>(*this); }

}  // namespace quarvel
