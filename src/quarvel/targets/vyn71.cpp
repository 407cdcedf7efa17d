// The VYN71 strategy: identity and security from its eFuse words, and the link
// behaviour of the family (console detection, watchdogs, reset checks, crystal-corrected
// baud changes, SPI pin checks, VDD_SDIO and the ROM's slow flash read).
#include "quarvel/targets/vyn71.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>

#include "quarvel/targets/efuse_fields.hpp"
#include "quarvel/util/byte_order.hpp"
#include "quarvel/util/printf_format.hpp"

namespace quarvel {

uint32_t Vyn71Ops::read_efuse(VYNLoader& l, unsigned n) { return l.read_reg(*l.def().EFUSE_RD_REG_BASE + 4 * n); }

uint32_t Vyn71Ops::efuse_block1(VYNLoader& l, unsigned word) {
  return l.read_reg(*l.def().EFUSE_BLOCK1_ADDR + 4 * word);
}
uint32_t Vyn71Ops::efuse_block2(VYNLoader& l, unsigned word) {
  return l.read_reg(*l.def().EFUSE_BLOCK2_ADDR + 4 * word);
}

std::string Vyn71Ops::with_revision(VYNLoader& l, std::string_view model) const {
  const uint32_t major = get_major_chip_version(l);
  const uint32_t minor = get_minor_chip_version(l);
  return std::string(model) + " (revision v" + std::to_string(major) + "." + std::to_string(minor) + ")";
}

std::string_view Vyn71Ops::model_name(std::span<const ModelName> table, uint32_t key, std::string_view fallback) {
  for (const auto& m : table)
    if (m.key == key) return m.name;
  return fallback;
}

Bytes Vyn71Ops::base_mac_from_efuse(uint32_t mac0, uint32_t mac1) {
  return {static_cast<uint8_t>(mac1 >> 8),  static_cast<uint8_t>(mac1),      static_cast<uint8_t>(mac0 >> 24),
          static_cast<uint8_t>(mac0 >> 16), static_cast<uint8_t>(mac0 >> 8), static_cast<uint8_t>(mac0)};
}

// ---- identity ----

uint32_t Vyn71Ops::get_pkg_version(VYNLoader& l) const {
  const uint32_t w3 = read_efuse(l, 3);
  return bits(w3, 9, 11) | (bit(w3, 2) << 3);
}

uint32_t Vyn71Ops::get_major_chip_version(VYNLoader& l) const {
  const uint32_t b0 = bit(read_efuse(l, 3), 15);
  const uint32_t b1 = bit(read_efuse(l, 5), 20);
  const ChipDef& d = l.def();
  const uint32_t b2 = (l.read_reg(d.APB_CTL_DATE_ADDR) >> d.APB_CTL_DATE_S) & d.APB_CTL_DATE_V;
  switch (b2 << 2 | b1 << 1 | b0) {
    case 1:
      return 1;
    case 3:
      return 2;
    case 7:
      return 3;
    default:
      return 0;
  }
}

uint32_t Vyn71Ops::get_minor_chip_version(VYNLoader& l) const { return bits(read_efuse(l, 5), 24, 25); }

uint32_t Vyn71Ops::get_chip_revision(VYNLoader& l) const {
  return get_major_chip_version(l) * 100 + get_minor_chip_version(l);
}

std::string Vyn71Ops::get_chip_description(VYNLoader& l) const {
  const uint32_t pkg = get_pkg_version(l);
  const uint32_t major = get_major_chip_version(l);
  const uint32_t minor = get_minor_chip_version(l);
  const bool rev3 = major == 3;
  const bool single_core = bit(read_efuse(l, 3), 0);
  std::string name;
  switch (pkg) {
    case 0:
      name = single_core ? "VYN71-J0LMQ6" : "VYN71-K0LMQ6";
      break;
    case 1:
      name = single_core ? "VYN71-J0LM" : "VYN71-K0LM";
      break;
    case 2:
      name = "VYN71-K2LM";
      break;
    case 4:
      name = "VYN71-R4LMP";
      break;
    case 5:
      name = rev3 ? "VYN71-TAVO-V3" : "VYN71-TAVO-K4";
      break;
    case 6:
      name = "VYN71-TAVO-V3-02";
      break;
    case 7:
      name = "VYN71-K0LMK2-V3";
      break;
    default:
      name = "unknown VYN71";
      break;
  }
  if (name.starts_with("VYN71-K0LM") && rev3) name += "-V3";
  return name + " (revision v" + std::to_string(major) + "." + std::to_string(minor) + ")";
}

std::vector<std::string> Vyn71Ops::get_chip_features(VYNLoader& l) const {
  std::vector<std::string> features{"WiFi"};
  const uint32_t w3 = read_efuse(l, 3);
  if (!bit(w3, 1)) features.emplace_back("BT");
  features.emplace_back(bit(w3, 0) ? "Single Core" : "Dual Core");
  if (bit(w3, 13)) features.emplace_back(bit(w3, 12) ? "160MHz" : "240MHz");
  const uint32_t pkg = get_pkg_version(l);
  if (pkg == 2 || pkg == 4 || pkg == 5 || pkg == 6) features.emplace_back("Embedded Flash");
  if (pkg == 6) features.emplace_back("Embedded PSRAM");
  if (bits(read_efuse(l, 4), 8, 12) != 0) features.emplace_back("VRef calibration in efuse");
  if (bit(w3, 14)) features.emplace_back("BLK3 partially reserved");
  static constexpr std::string_view schemes[] = {"None", "3/4", "Repeat (UNSUPPORTED)",
                                                 "None (may contain encoding data)"};
  features.emplace_back("Coding Scheme " + std::string(schemes[bits(read_efuse(l, 6), 0, 1)]));
  return features;
}

uint32_t Vyn71Ops::chip_id(VYNLoader& l) const { throw NotSupportedError(l.chip_name(), "Function chip_id"); }

std::optional<Bytes> Vyn71Ops::read_mac(VYNLoader& l, std::string_view kind) const {
  if (kind != "BASE_MAC") return std::nullopt;
  if (l.def().MAC_EFUSE_REG) return base_mac(l);
  const uint32_t w1 = read_efuse(l, 1);
  const uint32_t w2 = read_efuse(l, 2);
  return Bytes{static_cast<uint8_t>(w2 >> 8),  static_cast<uint8_t>(w2),      static_cast<uint8_t>(w1 >> 24),
               static_cast<uint8_t>(w1 >> 16), static_cast<uint8_t>(w1 >> 8), static_cast<uint8_t>(w1)};
}

// ---- security configuration ----

std::optional<uint32_t> Vyn71Ops::get_flash_crypt_config(VYNLoader& l) const {
  if (l.def().EFUSE_BASE) return std::nullopt;  // no such field behind an eFuse controller
  // bit 19 read-protects the configuration field: report it as fully set
  if (bit(read_efuse(l, 0), 19)) return 0xF;
  return bits(read_efuse(l, 5), 28, 31);
}

bool Vyn71Ops::get_encrypted_download_disabled(VYNLoader& l) const {
  const ChipDef& d = l.def();
  return (l.read_reg(d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG) & d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT) != 0;
}

bool Vyn71Ops::get_flash_encryption_enabled(VYNLoader& l) const {
  const ChipDef& d = l.def();
  const uint32_t cnt = l.read_reg(d.EFUSE_SPI_BOOT_CRYPT_CNT_REG) & d.EFUSE_SPI_BOOT_CRYPT_CNT_MASK;
  return std::popcount(cnt) % 2 == 1;
}

bool Vyn71Ops::get_secure_boot_enabled(VYNLoader& l) const {
  const ChipDef& d = l.def();
  if (d.EFUSE_BASE) return secure_boot_from_mask(l);
  const uint32_t w6 = l.read_reg(d.EFUSE_RD_ABS_DONE_REG);
  const uint32_t revision = get_chip_revision(l);
  return (w6 & d.EFUSE_RD_ABS_DONE_0_MASK) != 0 || (revision >= 300 && (w6 & d.EFUSE_RD_ABS_DONE_1_MASK) != 0);
}

bool Vyn71Ops::is_flash_encryption_key_valid(VYNLoader& l) const {
  if (l.def().EFUSE_BASE)
    return l.def().XTS_AES256_KEY_PAIRS ? key_valid_aes128_or_aes256_pair(l) : key_valid_aes128(l);
  if (bit(read_efuse(l, 0), 16)) return true;  // block 1 read-protected: assume programmed
  for (unsigned n = 14; n <= 20; ++n)
    if (read_efuse(l, n) != 0) return true;
  return false;
}

Bytes Vyn71Ops::base_mac(VYNLoader& l) {
  const uint32_t mac0 = l.read_reg(*l.def().MAC_EFUSE_REG);
  const uint32_t mac1 = l.read_reg(*l.def().MAC_EFUSE_REG + 4);
  return base_mac_from_efuse(mac0, mac1);
}

uint32_t Vyn71Ops::get_key_block_purpose(VYNLoader& l, int key_block) const {
  if (!l.def().EFUSE_BASE) return ChipOps::get_key_block_purpose(l, key_block);
  return key_purpose_from_fields(l, key_block);
}

std::optional<uint32_t> Vyn71Ops::flash_type(VYNLoader& l) const {
  const ChipDef& d = l.def();
  if (!d.EFUSE_RD_REPEAT_DATA3_REG) return std::nullopt;
  return (l.read_reg(*d.EFUSE_RD_REPEAT_DATA3_REG) & d.EFUSE_RD_REPEAT_DATA3_REG_FLASH_TYPE_MASK) ? 1 : 0;
}

bool Vyn71Ops::secure_boot_from_mask(VYNLoader& l) {
  const ChipDef& d = l.def();
  return (l.read_reg(d.EFUSE_SECURE_BOOT_EN_REG) & d.EFUSE_SECURE_BOOT_EN_MASK) != 0;
}

uint32_t Vyn71Ops::key_purpose_from_fields(VYNLoader& l, int key_block) {
  if (key_block < 0 || key_block > 5) throw FatalError("Valid key block numbers must be in range 0-5");
  const ChipDef& d = l.def();
  const auto i = static_cast<std::size_t>(key_block);
  return (l.read_reg(d.EFUSE_PURPOSE_KEY_REG[i]) >> d.EFUSE_PURPOSE_KEY_SHIFT[i]) & 0xF;
}

namespace {
constexpr uint32_t PURPOSE_VAL_XTS_AES256_KEY_1 = 2;
constexpr uint32_t PURPOSE_VAL_XTS_AES256_KEY_2 = 3;
constexpr uint32_t PURPOSE_VAL_XTS_AES128_KEY = 4;
}  // namespace

bool Vyn71Ops::key_valid_aes128(VYNLoader& l) const {
  bool found = false;
  for (int b = 0; b < 6; ++b)
    if (get_key_block_purpose(l, b) == PURPOSE_VAL_XTS_AES128_KEY) found = true;
  return found;
}

bool Vyn71Ops::key_valid_aes128_or_aes256_pair(VYNLoader& l) const {
  bool aes128 = false, half1 = false, half2 = false;
  for (int b = 0; b < 6; ++b) {
    const uint32_t p = get_key_block_purpose(l, b);
    aes128 |= p == PURPOSE_VAL_XTS_AES128_KEY;
    half1 |= p == PURPOSE_VAL_XTS_AES256_KEY_1;
    half2 |= p == PURPOSE_VAL_XTS_AES256_KEY_2;
  }
  return aes128 || (half1 && half2);
}

// ---- shared pieces ----

bool Vyn71Ops::console_is(VYNLoader& l, const OptU32& number) {
  if (l.secure_download_mode) return false;
  return l.get_uart_no() == *number;
}

void Vyn71Ops::disable_watchdogs_over_usb_jtag_serial(VYNLoader& l) const {
  if (!uses_usb_jtag_serial(l)) return;
  const ChipDef& d = l.def();
  l.write_reg(d.RTC_CNTL_WDTWPROTECT_REG, d.RTC_CNTL_WDT_WKEY);
  l.write_reg(d.RTC_CNTL_WDTCONFIG0_REG, 0);
  l.write_reg(d.RTC_CNTL_WDTWPROTECT_REG, 0);
  l.write_reg(d.RTC_CNTL_SWD_WPROTECT_REG, d.RTC_CNTL_SWD_WKEY);
  const uint32_t conf = l.read_reg(d.RTC_CNTL_SWD_CONF_REG);
  l.write_reg(d.RTC_CNTL_SWD_CONF_REG, conf | d.RTC_CNTL_SWD_AUTO_FEED_EN);
  l.write_reg(d.RTC_CNTL_SWD_WPROTECT_REG, 0);
}

void Vyn71Ops::check_strapping_for_reset(VYNLoader& l) const {
  if (std::getenv("QUARVEL_TESTING") != nullptr) {
    l.events().stage("strapping_check_skipped");
    return;
  }
  const ChipDef& d = l.def();
  const uint32_t strap = l.read_reg(d.GPIO_STRAP_REG);
  const uint32_t option1 = l.read_reg(d.RTC_CNTL_OPTION1_REG);
  if ((strap & d.GPIO_STRAP_SPI_BOOT_MASK) == 0 && (option1 & d.RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK) == 0) {
    l.events().warning("cannot_leave_download_mode", {{"chip", get_chip_description(l)}});
    throw ExitRequest(1);
  }
}

void Vyn71Ops::hard_reset_with_usb_otg_check(VYNLoader& l) const {
  const bool usb_otg = uses_usb_otg(l);
  if (usb_otg) check_if_can_reset(l);
  l.rts_hard_reset(usb_otg);
}

void Vyn71Ops::apply_usb_otg_block_sizes(VYNLoader& l) const {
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

// ---- VYN71 ----

double Vyn71Ops::get_rom_cal_crystal_freq(VYNLoader& l) {
  const ChipDef& d = l.def();
  const uint32_t cali = (l.read_reg(d.RTCCALICFG1) >> d.TIMERS_RTC_CALI_VALUE_S) & d.TIMERS_RTC_CALI_VALUE;
  const uint32_t clk_8m = bits(read_efuse(l, 4), 0, 7);
  return static_cast<double>(cali) * 15625.0 * clk_8m / 40.0;
}

void Vyn71Ops::change_baud(VYNLoader& l, uint32_t baud) const {
  if (l.is_stub()) return ChipOps::change_baud(l, baud);
  // The ROM derives its divider from its calibrated crystal: send a rate that comes
  // out right on the wire.
  const double rom_xtal = get_rom_cal_crystal_freq(l);
  const double valid_xtal = rom_xtal > 33e6 ? 40e6 : 26e6;
  const double corrected = static_cast<double>(baud) * rom_xtal / valid_xtal;
  // The calibration comes from the chip; a value read wrong must not wrap the rate.
  if (!(corrected < 4294967296.0)) {
    throw FatalError(
        strfmt("Cannot change baud rate to %u: the ROM's calibrated crystal frequency %.0f Hz gives a rate that does "
               "not fit in 32 bits",
               baud, rom_xtal));
  }
  l.send_change_baud_corrected(baud, static_cast<uint32_t>(corrected));
}

void Vyn71Ops::check_spi_connection(VYNLoader& l, std::span<const uint32_t> pins) const {
  const ChipDef::SpiPinRule& rule = l.def().SPI_PIN_RULE;
  if (rule.allowed.empty()) return;
  for (uint32_t pin : pins) {
    const bool ok = std::any_of(rule.allowed.begin(), rule.allowed.end(),
                                [pin](const ChipDef::PinRange& r) { return pin >= r.first && pin <= r.last; });
    if (!ok) throw FatalError(std::string(rule.message));
  }
  if (pins.size() > 3 && pins[3] > rule.max_hd) throw FatalError(std::string(rule.hd_message));
  // reported once, however many of the pins are USB pins
  if (!rule.usb_pins_warning.empty() &&
      std::any_of(pins.begin(), pins.end(), [&](uint32_t p) { return p == rule.usb_pins[0] || p == rule.usb_pins[1]; }))
    l.events().warning("usb_pins_in_spi_connection",
                       {{"pins", {rule.usb_pins[0], rule.usb_pins[1]}}, {"text", rule.usb_pins_warning}});
}

std::array<uint32_t, 5> Vyn71Ops::get_chip_spi_pads(VYNLoader& l) const {
  const ChipDef& d = l.def();
  const uint32_t w5 = l.read_reg(d.EFUSE_BLK0_RDATA5_REG_OFFS);
  const uint32_t w3 = l.read_reg(d.EFUSE_BLK0_RDATA3_REG_OFFS);
  return {bits(w5, 0, 4), bits(w5, 5, 9), bits(w5, 10, 14), bits(w3, 4, 8), bits(w5, 15, 19)};
}

void Vyn71Ops::override_vddsdio(VYNLoader& l, std::string_view voltage) const {
  if (!l.def().VDDSDIO_REFUSED_AS.empty())
    throw NotImplementedInROMError("VDD_SDIO overrides are not supported for " +
                                   std::string(l.def().VDDSDIO_REFUSED_AS));
  std::string v(voltage);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
  const ChipDef& d = l.def();
  if (std::find(d.OVERRIDE_VDDSDIO_CHOICES.begin(), d.OVERRIDE_VDDSDIO_CHOICES.end(), v) ==
      d.OVERRIDE_VDDSDIO_CHOICES.end())
    throw FatalError("The only accepted VDDSDIO overrides are '1.8V', '1.9V' and 'OFF'");
  uint32_t value = d.RTC_CNTL_SDIO_FORCE | d.RTC_CNTL_SDIO_PD_EN;
  if (v != "OFF") value |= d.RTC_CNTL_XPD_SDIO_REG;
  if (v == "1.9V") value |= d.RTC_CNTL_DREFH_SDIO_M | d.RTC_CNTL_DREFM_SDIO_M | d.RTC_CNTL_DREFL_SDIO_M;
  l.write_reg(d.RTC_CNTL_SDIO_CONF_REG, value);
  l.events().stage("vddsdio_set", {{"voltage", v}});
}

Bytes Vyn71Ops::read_flash_slow(VYNLoader& l, uint32_t offset, uint32_t length,
                                const VYNLoader::ProgressFn& progress_fn) const {
  constexpr uint32_t BLOCK_LEN = 64;
  Bytes data;
  data.reserve(length);
  while (data.size() < length) {
    const uint32_t block_len = std::min<uint32_t>(BLOCK_LEN, length - static_cast<uint32_t>(data.size()));
    Bytes req;
    put_le32(req, offset + static_cast<uint32_t>(data.size()));
    put_le32(req, block_len);
    CheckResult r;
    try {
      r = l.check_command("read flash block", VYNLoader::VYN_READ_FLASH_SLOW, req);
    } catch (const FatalError&) {
      l.events().warning("read_flash_slow_failed");
      throw;
    }
    const Bytes payload = r.payload.value_or(Bytes{});
    if (payload.size() < block_len) {
      throw FatalError(strfmt("Expected %u byte block, got %zu bytes. Serial errors?", block_len, payload.size()));
    }
    data.insert(data.end(), payload.begin(), payload.begin() + block_len);
    if (progress_fn && (data.size() % 1024 == 0 || data.size() == length)) progress_fn(data.size(), length);
  }
  return data;
}

const ChipOps& vyn71_ops() {
  static const Vyn71Ops ops;
  return ops;
}

}  // namespace quarvel
