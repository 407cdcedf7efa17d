#include "quarvel/targets/vyn71w8.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71W8_MODELS[] = {{0, "VYN71-W8"}};
}  // namespace

uint32_t VYN71W8ROM::get_pkg_version() { return bits(efuse_block1(4), 0, 2); }
uint32_t VYN71W8ROM::get_major_chip_version() { return bits(efuse_block1(3), 21, 22); }
uint32_t VYN71W8ROM::get_minor_chip_version() { return bits(efuse_block1(3), 18, 20); }

std::string VYN71W8ROM::get_chip_description() {
  return with_revision(model_name(VYN71W8_MODELS, get_pkg_version(), "unknown VYN71-W8"));
}

std::vector<std::string> VYN71W8ROM::get_chip_features() { return {"BLE", "IEEE802.15.4"}; }

void VYN71W8ROM::check_spi_connection(std::span<const uint32_t> pins) {
  static constexpr std::pair<uint32_t, uint32_t> allowed[] = {{0, 27}};
  check_pins(pins, {.allowed = allowed,
                    .message = "SPI Pin numbers must be in the range 0-27.",
                    .warn_pins = {26, 27},
                    .warning = "WARNING: GPIO pins 26 and 27 are used by USB-Serial/JTAG, consider using "
                               "other pins for SPI flash connection."});
}

std::unique_ptr<VYNLoader> VYN71W8ROM::make_stub_loader() { return std::make_unique<VYN71W8StubLoader>(*this); }

}  // namespace quarvel
