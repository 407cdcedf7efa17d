#include "quarvel/targets/vyn71m5.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71M5_MODELS[] = {
    {0, "VYN71-M5 (QFN32)"},
    {1, "VYN6352 (QFN28)"},
    {2, "VYN71-M5 KQ (QFN32)"},
    {3, "VYN6354 (QFN24)"},
};
constexpr ModelName FLASH_VENDORS[] = {{1, "XMC"}, {2, "GD"}, {3, "FM"}, {4, "TT"}, {5, "ZBIT"}};
}  // namespace

uint32_t VYN71M5ROM::get_pkg_version() { return bits(efuse_block1(3), 21, 23); }
uint32_t VYN71M5ROM::get_major_chip_version() { return bits(efuse_block1(5), 24, 25); }
uint32_t VYN71M5ROM::get_minor_chip_version() {
  const uint32_t hi = bit(efuse_block1(5), 23);
  const uint32_t lo = bits(efuse_block1(3), 18, 20);
  return hi * 8 + lo;
}
uint32_t VYN71M5ROM::get_flash_cap() { return bits(efuse_block1(3), 27, 29); }
std::string_view VYN71M5ROM::get_flash_vendor() { return model_name(FLASH_VENDORS, bits(efuse_block1(4), 0, 2), ""); }

std::string VYN71M5ROM::get_chip_description() {
  return with_revision(model_name(VYN71M5_MODELS, get_pkg_version(), "unknown VYN71-M5"));
}

std::vector<std::string> VYN71M5ROM::get_chip_features() {
  std::vector<std::string> features{"WiFi", "BLE"};
  const uint32_t flash = get_flash_cap();
  if (flash != 0) {
    static constexpr ModelName sizes[] = {
        {1, "Embedded Flash 4MB"}, {2, "Embedded Flash 2MB"}, {3, "Embedded Flash 1MB"}, {4, "Embedded Flash 8MB"}};
    features.push_back(std::string(model_name(sizes, flash, "Unknown Embedded Flash")) + " (" +
                       std::string(get_flash_vendor()) + ")");
  }
  return features;
}

std::optional<Bytes> VYN71M5ROM::read_mac(std::string_view kind) {
  if (kind != "BASE_MAC") return std::nullopt;
  const uint32_t mac0 = read_reg(*def().MAC_EFUSE_REG);
  const uint32_t mac1 = read_reg(*def().MAC_EFUSE_REG + 4);
  return base_mac_from_efuse(mac0, mac1);
}

std::unique_ptr<VYNLoader> VYN71M5ROM::make_stub_loader() { return std::make_unique<VYN71M5StubLoader>(*this); }

}  // namespace quarvel
