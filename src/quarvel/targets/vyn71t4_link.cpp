/*
 * Adapts a connection to the console in use: after connecting, a USB-OTG console gets the smaller
 * RAM block from the chip's row. It also refuses the VDDSDIO override and checks SPI pins.
 */
#include "quarvel/targets/vyn71t4.hpp"

namespace quarvel {

bool VYN71T4ROM::uses_usb_otg() {
  // The console number is not read in this mode; answering false leaves the block size unchanged.
  if (secure_download_mode) return false;
  return get_uart_no() == *def().UARTDEV_BUF_NO_USB_OTG;
}

void VYN71T4ROM::_post_connect() {
  if (uses_usb_otg()) set_vyn_ram_block(*def().USB_RAM_BLOCK);
}

void VYN71T4ROM::override_vddsdio(std::string_view) { throw NotImplementedInROMError(vddsdio_refusal("VYN71-T4")); }

void VYN71T4ROM::check_spi_connection(std::span<const uint32_t> pins) {
  static constexpr std::pair<uint32_t, uint32_t> allowed[] = {{0, 21}, {26, 46}};
  check_pins(pins, {.allowed = allowed,
                    .message = "SPI Pin numbers must be in the range 0-21, or 26-46.",
                    .warn_pins = {19, 20},
                    .warning = "WARNING: GPIO pins 19 and 20 are used by USB-OTG, consider using other "
                               "pins for SPI flash connection."});
}

}  // namespace quarvel
