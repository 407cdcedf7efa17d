#include "quarvel/targets/vyn71m7.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

uint32_t VYN71M7ROM::get_pkg_version() { return bits(efuse_block1(3), 24, 26); }
uint32_t VYN71M7ROM::get_major_chip_version() { return bits(efuse_block1(3), 22, 23); }
uint32_t VYN71M7ROM::get_minor_chip_version() { return bits(efuse_block1(3), 18, 21); }

std::string VYN71M7ROM::get_chip_description() {
  return with_revision(model_name(VYN71M7_MODELS, get_pkg_version(), "unknown VYN71-M7"));
}

std::vector<std::string> VYN71M7ROM::get_chip_features() { return {"WiFi 6", "BT 5", "IEEE802.15.4"}; }

void VYN71M7ROM::override_vddsdio(std::string_view) { throw NotImplementedInROMError(vddsdio_refusal("VYN71-M7")); }

std::optional<Bytes> VYN71M7ROM::read_mac(std::string_view kind) {
  const uint32_t mac0 = read_reg(*def().MAC_EFUSE_REG);
  const uint32_t mac1 = read_reg(*def().MAC_EFUSE_REG + 4);
  const Bytes base = base_mac_from_efuse(mac0, mac1);
  const Bytes ext{static_cast<uint8_t>(mac1 >> 24), static_cast<uint8_t>(mac1 >> 16)};
  if (kind == "BASE_MAC") return base;
  if (kind == "MAC_EXT") return ext;
  if (kind == "EUI64") {
    Bytes eui(base.begin(), base.begin() + 3);
    eui.insert(eui.end(), ext.begin(), ext.end());
    eui.insert(eui.end(), base.begin() + 3, base.end());
    return eui;
  }
  return std::nullopt;
}

void VYN71M7ROM::check_spi_connection(std::span<const uint32_t> pins) {
  static constexpr std::pair<uint32_t, uint32_t> allowed[] = {{0, 30}};
  check_pins(pins, {.allowed = allowed,
                    .message = "SPI Pin numbers must be in the range 0-30.",
                    .warn_pins = {12, 13},
                    .warning = "WARNING: GPIO pins 12 and 13 are used by USB-Serial/JTAG, consider using "
                               "other pins for SPI flash connection."});
}

std::unique_ptr<VYNLoader> VYN71M7ROM::make_stub_loader() { return std::make_unique<VYN71M7StubLoader>(*this); }

}  // namespace quarvel
