// Base answers of the chip-specific operations: what the generic detection loader says,
// and what a chip without the feature inherits.
#include "quarvel/loader/chip.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel {

namespace {
// Never returns, which is why the value-returning bodies below can consist of this call alone,
// with no return statement. The chip name comes from the loader's row, so a derived chip that
// inherits a refusal is named itself.
[[noreturn]] void refuse(const VYNLoader& l, std::string_view op) {
  throw NotSupportedError(l.chip_name(), "Function " + std::string(op));
}
}  // namespace

std::string ChipOps::get_chip_description(VYNLoader& l) const { refuse(l, "get_chip_description"); }
std::vector<std::string> ChipOps::get_chip_features(VYNLoader& l) const { refuse(l, "get_chip_features"); }
uint32_t ChipOps::get_pkg_version(VYNLoader& l) const { refuse(l, "get_pkg_version"); }
uint32_t ChipOps::get_major_chip_version(VYNLoader& l) const { refuse(l, "get_major_chip_version"); }
uint32_t ChipOps::get_minor_chip_version(VYNLoader& l) const { refuse(l, "get_minor_chip_version"); }
uint32_t ChipOps::get_chip_revision(VYNLoader& l) const { refuse(l, "get_chip_revision"); }

std::optional<Bytes> ChipOps::read_mac(VYNLoader& l, std::string_view) const { refuse(l, "read_mac"); }
uint32_t ChipOps::chip_id(VYNLoader& l) const { refuse(l, "chip_id"); }
// The offset plays no part: 0x5000 bytes at 0x1000 give 0x5000, with no rounding to sectors.
uint32_t ChipOps::get_erase_size(VYNLoader&, uint32_t, uint32_t size) const { return size; }
EraseCount ChipOps::erase_count(const VYNLoader&) const { return nullptr; }
uint32_t ChipOps::get_crystal_freq(VYNLoader& l) const {
  // A row with a fixed crystal answers without touching the chip. 0 means unknown, as in the
  // generic row, and leads to the estimate from the UART divider.
  return l.def().XTAL_MHZ != 0 ? l.def().XTAL_MHZ : l.estimate_crystal_freq();
}
// An empty result instead of a refusal lets callers ask this of any chip without catching an
// error.
std::optional<uint32_t> ChipOps::flash_type(VYNLoader&) const { return std::nullopt; }

std::optional<uint32_t> ChipOps::get_flash_crypt_config(VYNLoader& l) const { refuse(l, "get_flash_crypt_config"); }
// Throws instead of returning false, so an unknown security state cannot be taken for a disabled
// one.
bool ChipOps::get_encrypted_download_disabled(VYNLoader& l) const { refuse(l, "get_encrypted_download_disabled"); }
bool ChipOps::get_flash_encryption_enabled(VYNLoader& l) const { refuse(l, "get_flash_encryption_enabled"); }
bool ChipOps::get_secure_boot_enabled(VYNLoader& l) const { refuse(l, "get_secure_boot_enabled"); }
uint32_t ChipOps::get_key_block_purpose(VYNLoader& l, int) const { refuse(l, "get_key_block_purpose"); }
bool ChipOps::is_flash_encryption_key_valid(VYNLoader& l) const { refuse(l, "is_flash_encryption_key_valid"); }

bool ChipOps::uses_usb_otg(VYNLoader&) const { return false; }
bool ChipOps::uses_usb_jtag_serial(VYNLoader&) const { return false; }
void ChipOps::disable_watchdogs(VYNLoader&) const {}
void ChipOps::post_connect(VYNLoader&) const {}
void ChipOps::stub_started(VYNLoader&) const {}
void ChipOps::check_if_can_reset(VYNLoader&) const {}
void ChipOps::hard_reset(VYNLoader& l) const { l.rts_hard_reset(false); }
void ChipOps::override_vddsdio(VYNLoader& l, std::string_view) const { refuse(l, "override_vddsdio"); }
// Accepts any pins; the row's SPI_PIN_RULE is not consulted here.
void ChipOps::check_spi_connection(VYNLoader&, std::span<const uint32_t>) const {}
std::array<uint32_t, 5> ChipOps::get_chip_spi_pads(VYNLoader& l) const { refuse(l, "get_chip_spi_pads"); }
// Calls the send_ function because l.change_baud forwards back to this strategy and would recurse
// without end. The same holds for the two operations below.
void ChipOps::change_baud(VYNLoader& l, uint32_t baud) const { l.send_change_baud(baud); }
void ChipOps::flash_spi_attach(VYNLoader& l, uint32_t hspi_arg) const { l.send_spi_attach(hspi_arg); }
void ChipOps::flash_set_parameters(VYNLoader& l, uint64_t size) const { l.send_spi_set_params(size); }
Bytes ChipOps::read_flash_slow(VYNLoader& l, uint32_t, uint32_t, const std::function<void(uint64_t, uint64_t)>&) const {
  throw NotImplementedInROMError(l.chip_name(), "read_flash_slow");
}

// Built on the first call, so a Chip initialised during static start-up in another source file
// still gets a constructed object. Sharing it is possible because ChipOps holds no state.
const ChipOps& generic_chip_ops() {
  static const ChipOps ops;
  return ops;
}

}  // namespace quarvel
