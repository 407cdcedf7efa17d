/*
 * Gives VYN71M5ROM its console test, its watchdog step after connecting and its pin and voltage
 * rules, on top of the shared VYN71 pieces.
 */
#include "quarvel/targets/vyn71m5.hpp"

namespace quarvel {

bool VYN71M5ROM::uses_usb_jtag_serial() {
  // Answers false without asking for the console number, so disable_watchdogs_over_usb_jtag_serial
  // writes no registers in this mode.
  if (secure_download_mode) return false;
  return get_uart_no() == *def().UARTDEV_BUF_NO_USB_JTAG_SERIAL;
}

void VYN71M5ROM::_post_connect() {
  if (!sync_stub_detected) disable_watchdogs();
}

void VYN71M5ROM::override_vddsdio(std::string_view) { throw NotImplementedInROMError(vddsdio_refusal("VYN71-M5")); }

void VYN71M5ROM::check_spi_connection(std::span<const uint32_t> pins) {
  static constexpr std::pair<uint32_t, uint32_t> allowed[] = {{0, 21}};
  check_pins(pins, {.allowed = allowed,
                    .message = "SPI Pin numbers must be in the range 0-21.",
                    .warn_pins = {18, 19},
                    .warning = "WARNING: GPIO pins 18 and 19 are used by USB-Serial/JTAG, consider using "
                               "other pins for SPI flash connection."});
}

}  // namespace quarvel
