#include "quarvel/targets/vyn71m1.hpp"

namespace quarvel {

void VYN71M1ROM::change_baud(uint32_t baud) {
  // The ROM assumes a 40 MHz crystal when it computes its divider.
  if (is_stub() || get_crystal_freq() != 26) return VYNLoader::change_baud(baud);
  change_baud_sending(baud, static_cast<uint32_t>(uint64_t{baud} * 40 / 26));
}

void VYN71M1ROM::_post_connect() {
  // revision v0.0 cannot run the stub
  if (!secure_download_mode && get_chip_revision() == 0) stub_is_disabled = true;
}

void VYN71M1ROM::check_spi_connection(std::span<const uint32_t> pins) {
  static constexpr std::pair<uint32_t, uint32_t> allowed[] = {{0, 20}};
  check_pins(pins, {.allowed = allowed, .message = "SPI Pin numbers must be in the range 0-20."});
}

}  // namespace quarvel
