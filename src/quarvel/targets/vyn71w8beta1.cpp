#include "quarvel/targets/vyn71w8beta1.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71W8_MODELS[] = {{0, "VYN71-W8"}};
}  // namespace

uint32_t VYN71W8BETA1ROM::get_pkg_version() { return bits(efuse_block1(4), 0, 2); }
uint32_t VYN71W8BETA1ROM::get_major_chip_version() { return bits(efuse_block1(3), 21, 22); }
uint32_t VYN71W8BETA1ROM::get_minor_chip_version() { return bits(efuse_block1(3), 18, 20); }

std::string VYN71W8BETA1ROM::get_chip_description() {
  return with_revision(model_name(VYN71W8_MODELS, get_pkg_version(), "unknown VYN71-W8"));
}

std::vector<std::string> VYN71W8BETA1ROM::get_chip_features() { return {"BLE", "IEEE802.15.4"}; }

void VYN71W8BETA1ROM::override_vddsdio(std::string_view) {
  throw NotImplementedInROMError(vddsdio_refusal("VYN71-W8"));
}

std::optional<Bytes> VYN71W8BETA1ROM::read_mac(std::string_view kind) {
  if (kind != "BASE_MAC") return std::nullopt;
  const uint32_t mac0 = read_reg(*def().MAC_EFUSE_REG);
  const uint32_t mac1 = read_reg(*def().MAC_EFUSE_REG + 4);
  return base_mac_from_efuse(mac0, mac1);
}

std::unique_ptr<VYNLoader> VYN71W8BETA1ROM::make_stub_loader() {
  return std::make_unique<VYN71W8BETA1StubLoader>(*this);
}

}  // namespace quarvel
