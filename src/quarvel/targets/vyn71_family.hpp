#pragma once
// The VYN71 family's code: the pieces every chip of it shares (plain functions), and the
// one strategy of the later chips, which reads what they differ in from the row
// (identity fields and names, console numbers, watchdog and strapping registers, block
// sizes, the ROM's baud correction). A later chip with code of its own hands that code
// to the strategy as a Vyn71ChipCode value; VYN71 itself, which reads raw eFuse words
// instead of fields, has its own strategy built on the shared pieces (targets/vyn71.cpp).
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/loader/chip.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel {

namespace vyn71 {

// The value of `field` on the chip behind `l` (0 for a field the chip has not).
std::uint32_t read_field(VYNLoader& l, const EfuseField& field);
// The name `table` gives `key`, or `fallback`.
std::string_view model_name(std::span<const ModelName> table, std::uint32_t key, std::string_view fallback);
// "<model> (revision v<major>.<minor>)"
std::string with_revision(std::string_view model, std::uint32_t major, std::uint32_t minor);
// The six MAC bytes of two eFuse words, the low word first.
Bytes mac_from_words(std::uint32_t low, std::uint32_t high);

// The security flags every chip of the family keeps at the row's registers.
bool encrypted_download_disabled(VYNLoader& l);
bool flash_encryption_enabled(VYNLoader& l);
// The flash pads VYN71's eFuse words name, at the row's EFUSE_BLK0_RDATA* registers.
std::array<std::uint32_t, 5> spi_pads_from_efuse(VYNLoader& l);
// Sets the VDD_SDIO regulator, or refuses naming the row's VDDSDIO_REFUSED_AS.
void override_vddsdio(VYNLoader& l, std::string_view voltage);
// The row's SPI_PIN_RULE.
void check_spi_connection(VYNLoader& l, std::span<const std::uint32_t> pins);
// The ROM's flash read in 64-byte blocks.
Bytes read_flash_slow(VYNLoader& l, std::uint32_t offset, std::uint32_t length,
                      const VYNLoader::ProgressFn& progress_fn);

}  // namespace vyn71

// What a later chip of the family does in code of its own; each function left empty is
// the family's answer from the row.
struct Vyn71ChipCode {
  // The key of the row's IDENTITY.MODELS that names the chip (empty: its package version).
  std::uint32_t (*model_key)(VYNLoader& l) = nullptr;
  // The feature list, where the row's lists cannot say it.
  std::vector<std::string> (*features)(VYNLoader& l) = nullptr;
  // Whether a chip whose minor version field reads `raw_minor` carries no revision of
  // its own, so that both parts read as 0 (empty: every chip carries one).
  bool (*revision_unset)(VYNLoader& l, std::uint32_t raw_minor) = nullptr;
  // Work after connecting, after the family's.
  void (*post_connect)(VYNLoader& l) = nullptr;
  // Whether a flash encryption key is programmed (empty: a key block's purpose says so).
  bool (*key_valid)(VYNLoader& l) = nullptr;
};

// The strategy of the family's later chips: the row decides, and the chip's own code,
// where it has some, is handed in.
class Vyn71FamilyOps final : public ChipOps {
 public:
  constexpr explicit Vyn71FamilyOps(Vyn71ChipCode code = {}) : code_(code) {}

  std::string get_chip_description(VYNLoader& l) const override;
  std::vector<std::string> get_chip_features(VYNLoader& l) const override;
  std::uint32_t get_pkg_version(VYNLoader& l) const override;
  std::uint32_t get_major_chip_version(VYNLoader& l) const override;
  std::uint32_t get_minor_chip_version(VYNLoader& l) const override;
  std::uint32_t get_chip_revision(VYNLoader& l) const override;
  std::optional<Bytes> read_mac(VYNLoader& l, std::string_view kind) const override;
  std::optional<std::uint32_t> flash_type(VYNLoader& l) const override;

  std::optional<std::uint32_t> get_flash_crypt_config(VYNLoader& l) const override;
  bool get_encrypted_download_disabled(VYNLoader& l) const override;
  bool get_flash_encryption_enabled(VYNLoader& l) const override;
  bool get_secure_boot_enabled(VYNLoader& l) const override;
  std::uint32_t get_key_block_purpose(VYNLoader& l, int key_block) const override;
  bool is_flash_encryption_key_valid(VYNLoader& l) const override;

  bool uses_usb_otg(VYNLoader& l) const override;
  bool uses_usb_jtag_serial(VYNLoader& l) const override;
  void disable_watchdogs(VYNLoader& l) const override;
  void post_connect(VYNLoader& l) const override;
  // The console number is normally cached by now (shared cache); when it is not, it is
  // read through the stub, since the stub is what answers.
  void stub_started(VYNLoader& l) const override;
  void check_if_can_reset(VYNLoader& l) const override;
  void hard_reset(VYNLoader& l) const override;
  void override_vddsdio(VYNLoader& l, std::string_view voltage) const override;
  void check_spi_connection(VYNLoader& l, std::span<const std::uint32_t> pins) const override;
  std::array<std::uint32_t, 5> get_chip_spi_pads(VYNLoader& l) const override;
  void change_baud(VYNLoader& l, std::uint32_t baud) const override;
  Bytes read_flash_slow(VYNLoader& l, std::uint32_t offset, std::uint32_t length,
                        const VYNLoader::ProgressFn& progress_fn) const override;

 private:
  // The block sizes over a USB-OTG console in the loader's state: the ROM's RAM block,
  // or the stub's RAM block and flash write size, as the row gives them.
  void apply_usb_otg_block_sizes(VYNLoader& l) const;

  Vyn71ChipCode code_;
};

// The family strategy with no code of a chip's own: what a later chip runs whose
// differences are all in its row.
const ChipOps& vyn71_family_ops();

}  // namespace quarvel
