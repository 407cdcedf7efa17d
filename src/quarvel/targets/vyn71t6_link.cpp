/*
 * Adapts a connection to the console in use and quiets the watchdogs once connected. The two
 * console tests compare the same number with different values from the chip's row, so at most one
 * of them holds. It also refuses the VDDSDIO override and checks SPI pins.
 */
#include "quarvel/targets/vyn71t6.hpp"

namespace quarvel {

bool VYN71T6ROM::uses_usb_otg() {
  if (secure_download_mode) return false;
  return get_uart_no() == *def().UARTDEV_BUF_NO_USB_OTG;
}

bool VYN71T6ROM::uses_usb_jtag_serial() {
  if (secure_download_mode) return false;
  return get_uart_no() == *def().UARTDEV_BUF_NO_USB_JTAG_SERIAL;
}

void VYN71T6ROM::_post_connect() {
  if (uses_usb_otg()) set_vyn_ram_block(*def().USB_RAM_BLOCK);
  // A stub found already running at sync is left as it is, without the watchdog step.
  if (!sync_stub_detected) disable_watchdogs();
}

void VYN71T6ROM::override_vddsdio(std::string_view) { throw NotImplementedInROMError(vddsdio_refusal("VYN71-T6")); }

void VYN71T6ROM::check_spi_connection(std::span<const uint32_t> pins) {
  static constexpr std::pair<uint32_t, uint32_t> allowed[] = {{0, 21}, {26, 48}};
  check_pins(pins, {.allowed = allowed,
                    .message = "SPI Pin numbers must be in the range 0-21, or 26-48.",
                    .max_hd = 46,
                    .hd_message = "SPI HD Pin number must be <= 46.",
                    .warn_pins = {19, 20},
                    .warning = "WARNING: GPIO pins 19 and 20 are used by USB-Serial/JTAG and USB-OTG, "
                               "consider using other pins for SPI flash connection."});
}

}  // namespace quarvel
