// Base answers of the chip-specific operations: what the generic detection loader says,
// and what a chip without the feature inherits.
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel {

namespace {
// Being [[noreturn]], it lets the value-returning functions below consist of this call alone, with
// no dummy result. `op` is the bare function name, giving a text such as "Function read_mac".
[[noreturn]] void refuse(const VYNLoader& l, std::string_view op) {
  throw NotSupportedError(l.chip_name(), "Function " + std::string(op));
}
}  // namespace

std::string VYNLoader::get_chip_description() { refuse(*this, "get_chip_description"); }
std::vector<std::string> VYNLoader::get_chip_features() { refuse(*this, "get_chip_features"); }
uint32_t VYNLoader::get_pkg_version() { refuse(*this, "get_pkg_version"); }
uint32_t VYNLoader::get_major_chip_version() { refuse(*this, "get_major_chip_version"); }
uint32_t VYNLoader::get_minor_chip_version() { refuse(*this, "get_minor_chip_version"); }
uint32_t VYNLoader::get_chip_revision() { refuse(*this, "get_chip_revision"); }

std::optional<Bytes> VYNLoader::read_mac(std::string_view) { refuse(*this, "read_mac"); }
uint32_t VYNLoader::chip_id() { refuse(*this, "chip_id"); }
// The size comes back unchanged whatever the offset: 0x3000 stays 0x3000. A chip whose erase
// command needs an adjusted size has to supply its own answer.
uint32_t VYNLoader::get_erase_size(uint32_t, uint32_t size) { return size; }

// The security queries throw instead of returning false or none, so a caller cannot mistake "not
// known for this chip" for "switched off".
std::optional<uint32_t> VYNLoader::get_flash_crypt_config() { refuse(*this, "get_flash_crypt_config"); }
bool VYNLoader::get_encrypted_download_disabled() { refuse(*this, "get_encrypted_download_disabled"); }
bool VYNLoader::get_flash_encryption_enabled() { refuse(*this, "get_flash_encryption_enabled"); }
bool VYNLoader::get_secure_boot_enabled() { refuse(*this, "get_secure_boot_enabled"); }
uint32_t VYNLoader::get_key_block_purpose(int) { refuse(*this, "get_key_block_purpose"); }
bool VYNLoader::is_flash_encryption_key_valid() { refuse(*this, "is_flash_encryption_key_valid"); }

// Having no USB console is a valid answer, so these two return false where the queries above
// throw.
bool VYNLoader::uses_usb_otg() { return false; }
bool VYNLoader::uses_usb_jtag_serial() { return false; }
// Empty on purpose, as are the two hooks below: a chip with nothing to do at these points needs no
// code, and callers need not ask first.
void VYNLoader::disable_watchdogs() {}
void VYNLoader::_post_connect() {}
void VYNLoader::_check_if_can_reset() {}
void VYNLoader::override_vddsdio(std::string_view) { refuse(*this, "override_vddsdio"); }
// Returning normally accepts the pins, so any pin numbers pass unless a chip brings its own check.
void VYNLoader::check_spi_connection(std::span<const uint32_t>) {}
std::array<uint32_t, 5> VYNLoader::get_chip_spi_pads() { refuse(*this, "get_chip_spi_pads"); }

// Throws instead of returning nullptr, so a caller that gets a result can use it without a test.
std::unique_ptr<VYNLoader> VYNLoader::make_stub_loader() {
  throw FatalError(std::string(chip_name()) + " has no stub loader");
}

}  // namespace quarvel
