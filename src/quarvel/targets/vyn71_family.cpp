// The VYN71 family's shared pieces and the strategy of its later chips, which reads the
// row: identity from eFuse fields, security flags and key purposes at an eFuse
// controller, console detection, watchdogs, reset checks and USB-OTG block sizes.
#include "quarvel/targets/vyn71_family.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>

#include "quarvel/targets/efuse_fields.hpp"
#include "quarvel/util/byte_order.hpp"
#include "quarvel/util/printf_format.hpp"

namespace quarvel {

namespace vyn71 {

// A field with block 0 counts as absent and reads as 0 without a register access. Block 1 uses
// EFUSE_BLOCK1_ADDR and other numbers EFUSE_BLOCK2_ADDR. The address is dereferenced unchecked,
// and set_efuse_controller clears the block 2 one, so a row with block 2 fields has to set it
// after that call.
std::uint32_t read_field(VYNLoader& l, const EfuseField& f) {
  if (f.block == 0) return 0;
  const OptU32& block = f.block == 1 ? l.def().EFUSE_BLOCK1_ADDR : l.def().EFUSE_BLOCK2_ADDR;
  // Words are 4 bytes apart, so word 3 is read at the block address plus 12.
  return bits(l.read_reg(*block + 4u * f.word), f.lo, f.hi);
}

// The first entry with a matching key wins. The result is a view, so the table's text and the
// fallback must outlive its use.
std::string_view model_name(std::span<const ModelName> table, std::uint32_t key, std::string_view fallback) {
  for (const auto& m : table)
    if (m.key == key) return m.name;
  return fallback;
}

std::string with_revision(std::string_view model, std::uint32_t major, std::uint32_t minor) {
  return std::string(model) + " (revision v" + std::to_string(major) + "." + std::to_string(minor) + ")";
}

// Bytes come out most significant first: low 0x33445566 and high 0xAABB1122 give 11 22 33 44 55
// 66. The upper half of `high` is dropped here; read_mac takes the extension bytes from it.
Bytes mac_from_words(std::uint32_t low, std::uint32_t high) {
  return {static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high),     static_cast<uint8_t>(low >> 24),
          static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low)};
}

bool encrypted_download_disabled(VYNLoader& l) {
  const ChipDef& d = l.def();
  return (l.read_reg(d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG) & d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT) != 0;
}

bool flash_encryption_enabled(VYNLoader& l) {
  const ChipDef& d = l.def();
  const uint32_t cnt = l.read_reg(d.EFUSE_SPI_BOOT_CRYPT_CNT_REG) & d.EFUSE_SPI_BOOT_CRYPT_CNT_MASK;
  // The count is kept as a number of set bits, and an odd number means enabled. eFuse bits only go
  // from 0 to 1, so each change of state sets one more: with a three-bit mask, 0 is off, 1 on, 2
  // off and 3 on.
  return std::popcount(cnt) % 2 == 1;
}

std::array<std::uint32_t, 5> spi_pads_from_efuse(VYNLoader& l) {
  const ChipDef& d = l.def();
  const uint32_t w5 = l.read_reg(d.EFUSE_BLK0_RDATA5_REG_OFFS);
  const uint32_t w3 = l.read_reg(d.EFUSE_BLK0_RDATA3_REG_OFFS);
  // The result is positional. The fourth pad comes from word 3 while the other four are packed in
  // word 5, so the reads cannot be merged into one.
  return {bits(w5, 0, 4), bits(w5, 5, 9), bits(w5, 10, 14), bits(w3, 4, 8), bits(w5, 15, 19)};
}

void override_vddsdio(VYNLoader& l, std::string_view voltage) {
  const ChipDef& d = l.def();
  if (!d.VDDSDIO_REFUSED_AS.empty())
    throw NotImplementedInROMError("VDD_SDIO overrides are not supported for " + std::string(d.VDDSDIO_REFUSED_AS));
  // The choices are stored in upper case, so "off" and "1.8v" are accepted too. The lambda takes
  // unsigned char because toupper is undefined for negative char values.
  std::string v(voltage);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
  if (std::find(d.OVERRIDE_VDDSDIO_CHOICES.begin(), d.OVERRIDE_VDDSDIO_CHOICES.end(), v) ==
      d.OVERRIDE_VDDSDIO_CHOICES.end())
    throw FatalError("The only accepted VDDSDIO overrides are '1.8V', '1.9V' and 'OFF'");
  // The register value is built from nothing, not merged with the old contents, so bits not named
  // here are written as 0. With the VYN71 row, OFF gives 0x00600000, 1.8V gives 0x80600000 and
  // 1.9V gives 0xFE600000.
  uint32_t value = d.RTC_CNTL_SDIO_FORCE | d.RTC_CNTL_SDIO_PD_EN;
  if (v != "OFF") value |= d.RTC_CNTL_XPD_SDIO_REG;
  if (v == "1.9V") value |= d.RTC_CNTL_DREFH_SDIO_M | d.RTC_CNTL_DREFM_SDIO_M | d.RTC_CNTL_DREFL_SDIO_M;
  l.write_reg(d.RTC_CNTL_SDIO_CONF_REG, value);
  l.events().stage("vddsdio_set", {{"voltage", v}});
}

void check_spi_connection(VYNLoader& l, std::span<const std::uint32_t> pins) {
  const ChipDef::SpiPinRule& rule = l.def().SPI_PIN_RULE;
  // An empty list means the row has no pin rule, and this return skips the max_hd and USB pin
  // checks as well.
  if (rule.allowed.empty()) return;
  for (uint32_t pin : pins) {
    const bool ok = std::any_of(rule.allowed.begin(), rule.allowed.end(),
                                [pin](const ChipDef::PinRange& r) { return pin >= r.first && pin <= r.last; });
    if (!ok) throw FatalError(std::string(rule.message));
  }
  // Only the fourth pin has this extra upper limit, and the size test keeps shorter pin lists from
  // being indexed past their end.
  if (pins.size() > 3 && pins[3] > rule.max_hd) throw FatalError(std::string(rule.hd_message));
  // reported once, however many of the pins are USB pins
  if (!rule.usb_pins_warning.empty() &&
      std::any_of(pins.begin(), pins.end(), [&](uint32_t p) { return p == rule.usb_pins[0] || p == rule.usb_pins[1]; }))
    l.events().warning("usb_pins_in_spi_connection",
                       {{"pins", {rule.usb_pins[0], rule.usb_pins[1]}}, {"text", rule.usb_pins_warning}});
}

Bytes read_flash_slow(VYNLoader& l, std::uint32_t offset, std::uint32_t length,
                      const VYNLoader::ProgressFn& progress_fn) {
  constexpr uint32_t BLOCK_LEN = 64;
  Bytes data;
  data.reserve(length);
  // data.size() doubles as the read position: it sets the next flash address, the bytes still
  // missing and the reported progress. A length of 0 sends no command and returns an empty buffer.
  while (data.size() < length) {
    // The last block shrinks to what is left: a length of 100 is read as 64 and then 36 bytes.
    const uint32_t block_len = std::min<uint32_t>(BLOCK_LEN, length - static_cast<uint32_t>(data.size()));
    Bytes req;
    put_le32(req, offset + static_cast<uint32_t>(data.size()));
    put_le32(req, block_len);
    CheckResult r;
    try {
      r = l.check_command("read flash block", VYNLoader::VYN_READ_FLASH_SLOW, req);
    } catch (const FatalError&) {
      // The warning only adds context; the original exception goes on to the caller, and the bytes
      // read so far are discarded.
      l.events().warning("read_flash_slow_failed");
      throw;
    }
    const Bytes payload = r.payload.value_or(Bytes{});
    if (payload.size() < block_len) {
      throw FatalError(strfmt("Expected %u byte block, got %zu bytes. Serial errors?", block_len, payload.size()));
    }
    // A payload may be longer than requested. Copying just block_len bytes keeps the position
    // exact, so the loop ends with data.size() equal to length.
    data.insert(data.end(), payload.begin(), payload.begin() + block_len);
    // 1024 is a multiple of the block length, so full blocks land on it exactly. A length of 1500
    // reports at 1024 and at 1500.
    if (progress_fn && (data.size() % 1024 == 0 || data.size() == length)) progress_fn(data.size(), length);
  }
  return data;
}

}  // namespace vyn71

namespace {

// Values of the 4-bit key purpose field that is_flash_encryption_key_valid looks for. A 256-bit
// key takes two key blocks, hence two purposes for it.
constexpr uint32_t PURPOSE_VAL_XTS_AES256_KEY_1 = 2;
constexpr uint32_t PURPOSE_VAL_XTS_AES256_KEY_2 = 3;
constexpr uint32_t PURPOSE_VAL_XTS_AES128_KEY = 4;

// Console number of the row's kind (none: the chip has no such console); false in
// Secure Download Mode.
bool console_is(VYNLoader& l, const OptU32& number) {
  if (!number || l.secure_download_mode) return false;
  return l.get_uart_no() == *number;
}

// "<size text> (<vendor>)" when the part's size code is not 0.
void add_embedded_part(VYNLoader& l, const EmbeddedPart& part, std::vector<std::string>& features) {
  // Block 0 means the row describes no such part; a size code of 0, tested below, means this
  // particular chip carries none.
  if (part.size.block == 0) return;
  const uint32_t size = vyn71::read_field(l, part.size);
  if (size == 0) return;
  const std::string_view text = vyn71::model_name(part.sizes, size, part.unknown_size);
  const std::string_view vendor = vyn71::model_name(part.vendors, vyn71::read_field(l, part.vendor), "");
  features.push_back(std::string(text) + " (" + std::string(vendor) + ")");
}

// The minor version as its fields give it, before the chip's own rule.
uint32_t raw_minor_version(VYNLoader& l) {
  const EfuseIdentity& id = l.def().IDENTITY;
  const uint32_t hi = vyn71::read_field(l, id.MINOR_VERSION_HI);
  const uint32_t lo = vyn71::read_field(l, id.MINOR_VERSION);
  // The high part is shifted by the width of the low field. With a low field at bits 0 to 2, high
  // 1 and low 2 give 1 << 3 | 2 = 10. A row without a high field reads it as 0, which leaves the
  // low part alone.
  return hi << (id.MINOR_VERSION.hi - id.MINOR_VERSION.lo + 1) | lo;
}

}  // namespace

// ---- identity ----

std::string Vyn71FamilyOps::get_chip_description(VYNLoader& l) const {
  const EfuseIdentity& id = l.def().IDENTITY;
  // A chip's model_key hook, when set, replaces the package version as the key into the row's
  // model table.
  const uint32_t key = code_.model_key ? code_.model_key(l) : get_pkg_version(l);
  const std::string_view model = vyn71::model_name(id.MODELS, key, id.UNKNOWN_MODEL);
  const uint32_t major = get_major_chip_version(l);
  const uint32_t minor = get_minor_chip_version(l);
  return vyn71::with_revision(model, major, minor);
}

std::vector<std::string> Vyn71FamilyOps::get_chip_features(VYNLoader& l) const {
  // The hook replaces the whole list, including the row's fixed features and the embedded parts.
  if (code_.features) return code_.features(l);
  const EfuseIdentity& id = l.def().IDENTITY;
  std::vector<std::string> features(id.FEATURES.begin(), id.FEATURES.end());
  add_embedded_part(l, id.EMBEDDED_FLASH, features);
  add_embedded_part(l, id.EMBEDDED_PSRAM, features);
  return features;
}

uint32_t Vyn71FamilyOps::get_pkg_version(VYNLoader& l) const {
  return vyn71::read_field(l, l.def().IDENTITY.PKG_VERSION);
}

uint32_t Vyn71FamilyOps::get_minor_chip_version(VYNLoader& l) const {
  const uint32_t raw = raw_minor_version(l);
  // revision_unset judges the raw minor version. When it says the revision is unset, this method
  // and get_major_chip_version both return 0, so the chip reports v0.0.
  return code_.revision_unset && code_.revision_unset(l, raw) ? 0 : raw;
}

uint32_t Vyn71FamilyOps::get_major_chip_version(VYNLoader& l) const {
  // The hook must get the raw minor version here too; get_minor_chip_version may already have
  // turned it into 0.
  if (code_.revision_unset && code_.revision_unset(l, raw_minor_version(l))) return 0;
  return vyn71::read_field(l, l.def().IDENTITY.MAJOR_VERSION);
}

uint32_t Vyn71FamilyOps::get_chip_revision(VYNLoader& l) const {
  return get_major_chip_version(l) * 100 + get_minor_chip_version(l);
}

std::optional<Bytes> Vyn71FamilyOps::read_mac(VYNLoader& l, std::string_view kind) const {
  const ChipDef& d = l.def();
  // Without an extension, other kinds are answered before any register is read.
  if (!d.MAC_HAS_EXTENSION && kind != "BASE_MAC") return std::nullopt;
  const uint32_t mac0 = l.read_reg(*d.MAC_EFUSE_REG);
  const uint32_t mac1 = l.read_reg(*d.MAC_EFUSE_REG + 4);
  const Bytes base = vyn71::mac_from_words(mac0, mac1);
  if (!d.MAC_HAS_EXTENSION) return base;
  const Bytes ext{static_cast<uint8_t>(mac1 >> 24), static_cast<uint8_t>(mac1 >> 16)};
  if (kind == "BASE_MAC") return base;
  if (kind == "MAC_EXT") return ext;
  if (kind == "EUI64") {
    // The extension goes in the middle: base 11 22 33 44 55 66 with extension AA BB gives 11 22 33
    // AA BB 44 55 66.
    Bytes eui(base.begin(), base.begin() + 3);
    eui.insert(eui.end(), ext.begin(), ext.end());
    eui.insert(eui.end(), base.begin() + 3, base.end());
    return eui;
  }
  return std::nullopt;
}

std::optional<uint32_t> Vyn71FamilyOps::flash_type(VYNLoader& l) const {
  const ChipDef& d = l.def();
  if (!d.EFUSE_RD_REPEAT_DATA3_REG) return std::nullopt;
  return (l.read_reg(*d.EFUSE_RD_REPEAT_DATA3_REG) & d.EFUSE_RD_REPEAT_DATA3_REG_FLASH_TYPE_MASK) ? 1 : 0;
}

// ---- security configuration ----

// no such field behind an eFuse controller
std::optional<uint32_t> Vyn71FamilyOps::get_flash_crypt_config(VYNLoader&) const { return std::nullopt; }

bool Vyn71FamilyOps::get_encrypted_download_disabled(VYNLoader& l) const {
  return vyn71::encrypted_download_disabled(l);
}

bool Vyn71FamilyOps::get_flash_encryption_enabled(VYNLoader& l) const { return vyn71::flash_encryption_enabled(l); }

bool Vyn71FamilyOps::get_secure_boot_enabled(VYNLoader& l) const {
  const ChipDef& d = l.def();
  return (l.read_reg(d.EFUSE_SECURE_BOOT_EN_REG) & d.EFUSE_SECURE_BOOT_EN_MASK) != 0;
}

uint32_t Vyn71FamilyOps::get_key_block_purpose(VYNLoader& l, int key_block) const {
  // The check has to come first, because key_block directly indexes the register and shift tables.
  // In the layout from set_efuse_controller, block 1 is bits 28 to 31 at base + 0x34 and block 2
  // is bits 0 to 3 at base + 0x38.
  if (key_block < 0 || key_block > 5) throw FatalError("Valid key block numbers must be in range 0-5");
  const ChipDef& d = l.def();
  const auto i = static_cast<std::size_t>(key_block);
  return (l.read_reg(d.EFUSE_PURPOSE_KEY_REG[i]) >> d.EFUSE_PURPOSE_KEY_SHIFT[i]) & 0xF;
}

// Judges by the purposes of the six key blocks, not by key contents. One AES-128 key is enough; an
// AES-256 key needs both halves, in whichever blocks, and a row that allows such pairs.
bool Vyn71FamilyOps::is_flash_encryption_key_valid(VYNLoader& l) const {
  if (code_.key_valid) return code_.key_valid(l);
  bool aes128 = false, half1 = false, half2 = false;
  for (int b = 0; b < 6; ++b) {
    const uint32_t p = get_key_block_purpose(l, b);
    aes128 |= p == PURPOSE_VAL_XTS_AES128_KEY;
    half1 |= p == PURPOSE_VAL_XTS_AES256_KEY_1;
    half2 |= p == PURPOSE_VAL_XTS_AES256_KEY_2;
  }
  return aes128 || (l.def().XTS_AES256_KEY_PAIRS && half1 && half2);
}

// ---- link behaviour ----

bool Vyn71FamilyOps::uses_usb_otg(VYNLoader& l) const { return console_is(l, l.def().UARTDEV_BUF_NO_USB_OTG); }

bool Vyn71FamilyOps::uses_usb_jtag_serial(VYNLoader& l) const {
  return console_is(l, l.def().UARTDEV_BUF_NO_USB_JTAG_SERIAL);
}

void Vyn71FamilyOps::disable_watchdogs(VYNLoader& l) const {
  if (!uses_usb_jtag_serial(l)) return;
  const ChipDef& d = l.def();
  // Each watchdog's registers are unlocked by writing its key, changed, then locked again by
  // writing 0, so the order of the writes matters.
  l.write_reg(d.RTC_CNTL_WDTWPROTECT_REG, d.RTC_CNTL_WDT_WKEY);
  l.write_reg(d.RTC_CNTL_WDTCONFIG0_REG, 0);
  l.write_reg(d.RTC_CNTL_WDTWPROTECT_REG, 0);
  l.write_reg(d.RTC_CNTL_SWD_WPROTECT_REG, d.RTC_CNTL_SWD_WKEY);
  // This register is read first so that its other bits survive; only the auto-feed bit is added.
  const uint32_t conf = l.read_reg(d.RTC_CNTL_SWD_CONF_REG);
  l.write_reg(d.RTC_CNTL_SWD_CONF_REG, conf | d.RTC_CNTL_SWD_AUTO_FEED_EN);
  l.write_reg(d.RTC_CNTL_SWD_WPROTECT_REG, 0);
}

// Runs at connect and again from stub_started, because the limits depend on whether the ROM or the
// stub is answering. The stub gets both a RAM block and a flash write size, the ROM only a RAM
// block.
void Vyn71FamilyOps::apply_usb_otg_block_sizes(VYNLoader& l) const {
  const ChipDef& d = l.def();
  if (l.is_stub()) {
    if (d.STUB_USB_OTG_BLOCK != 0 && uses_usb_otg(l)) {
      l.set_vyn_ram_block(d.STUB_USB_OTG_BLOCK);
      l.set_flash_write_size(d.STUB_USB_OTG_BLOCK);
    }
  } else if (d.USB_RAM_BLOCK && uses_usb_otg(l)) {
    l.set_vyn_ram_block(*d.USB_RAM_BLOCK);
  }
}

void Vyn71FamilyOps::post_connect(VYNLoader& l) const {
  apply_usb_otg_block_sizes(l);
  // Watchdogs are left alone when sync found a stub already running. The chip's own hook comes
  // last and so sees the block sizes and watchdogs already set.
  if (l.def().DISABLE_WATCHDOGS_AT_CONNECT && !l.sync_stub_detected) disable_watchdogs(l);
  if (code_.post_connect) code_.post_connect(l);
}

void Vyn71FamilyOps::stub_started(VYNLoader& l) const { apply_usb_otg_block_sizes(l); }

// Only a chip that can sit in download mode over USB-OTG has the strapping to check.
void Vyn71FamilyOps::check_if_can_reset(VYNLoader& l) const {
  const ChipDef& d = l.def();
  if (d.GPIO_STRAP_REG == 0) return;
  // Only the variable's presence counts; an empty value skips the check too.
  if (std::getenv("QUARVEL_TESTING") != nullptr) {
    l.events().stage("strapping_check_skipped");
    return;
  }
  const uint32_t strap = l.read_reg(d.GPIO_STRAP_REG);
  const uint32_t option1 = l.read_reg(d.RTC_CNTL_OPTION1_REG);
  // Either bit being set is enough to pass. With both clear, the exception ends the operation
  // before hard_reset reaches its reset.
  if ((strap & d.GPIO_STRAP_SPI_BOOT_MASK) == 0 && (option1 & d.RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK) == 0) {
    l.events().warning("cannot_leave_download_mode", {{"chip", get_chip_description(l)}});
    throw ExitRequest(1);
  }
}

void Vyn71FamilyOps::hard_reset(VYNLoader& l) const {
  // The console is looked up once, before the reset, and the answer serves both the strapping
  // check and the kind of reset.
  const bool usb_otg = uses_usb_otg(l);
  if (usb_otg) check_if_can_reset(l);
  l.rts_hard_reset(usb_otg);
}

void Vyn71FamilyOps::override_vddsdio(VYNLoader& l, std::string_view voltage) const {
  vyn71::override_vddsdio(l, voltage);
}

void Vyn71FamilyOps::check_spi_connection(VYNLoader& l, std::span<const uint32_t> pins) const {
  vyn71::check_spi_connection(l, pins);
}

std::array<uint32_t, 5> Vyn71FamilyOps::get_chip_spi_pads(VYNLoader& l) const { return vyn71::spi_pads_from_efuse(l); }

void Vyn71FamilyOps::change_baud(VYNLoader& l, uint32_t baud) const {
  const RomBaudCorrection& c = l.def().ROM_BAUD_CORRECTION;
  // The crystal is measured only when the row has a correction and the ROM is answering; otherwise
  // the plain rate is sent.
  if (c.crystal_mhz == 0 || l.is_stub() || get_crystal_freq(l) != c.crystal_mhz) return l.send_change_baud(baud);
  // With a 26 MHz crystal and an assumed 40 MHz, 115200 is sent as 177230, the fraction being cut
  // off. The product is formed in 64 bits so that a high rate does not wrap.
  l.send_change_baud_corrected(baud, static_cast<uint32_t>(uint64_t{baud} * c.assumed_mhz / c.crystal_mhz));
}

Bytes Vyn71FamilyOps::read_flash_slow(VYNLoader& l, uint32_t offset, uint32_t length,
                                      const VYNLoader::ProgressFn& progress_fn) const {
  return vyn71::read_flash_slow(l, offset, length, progress_fn);
}

const ChipOps& vyn71_family_ops() {
  static const Vyn71FamilyOps ops;
  return ops;
}

}  // namespace quarvel
