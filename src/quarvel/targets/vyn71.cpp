#include "quarvel/targets/vyn71.hpp"

#include <bit>

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

uint32_t VYN71ROM::read_efuse(unsigned n) { return read_reg(*def().EFUSE_RD_REG_BASE + 4 * n); }

uint32_t VYN71ROM::efuse_block1(unsigned word) { return read_reg(*def().EFUSE_BLOCK1_ADDR + 4 * word); }
uint32_t VYN71ROM::efuse_block2(unsigned word) { return read_reg(*def().EFUSE_BLOCK2_ADDR + 4 * word); }

std::string VYN71ROM::with_revision(std::string_view model) {
  const uint32_t major = get_major_chip_version();
  const uint32_t minor = get_minor_chip_version();
  return std::string(model) + " (revision v" + std::to_string(major) + "." + std::to_string(minor) + ")";
}

std::string_view VYN71ROM::model_name(std::span<const ModelName> table, uint32_t key, std::string_view fallback) {
  for (const auto& m : table)
    if (m.key == key) return m.name;
  return fallback;
}

Bytes VYN71ROM::base_mac_from_efuse(uint32_t mac0, uint32_t mac1) {
  return {static_cast<uint8_t>(mac1 >> 8),  static_cast<uint8_t>(mac1),      static_cast<uint8_t>(mac0 >> 24),
          static_cast<uint8_t>(mac0 >> 16), static_cast<uint8_t>(mac0 >> 8), static_cast<uint8_t>(mac0)};
}

// ---- identity ----

uint32_t VYN71ROM::get_pkg_version() {
  const uint32_t w3 = read_efuse(3);
  return bits(w3, 9, 11) | (bit(w3, 2) << 3);
}

uint32_t VYN71ROM::get_major_chip_version() {
  const uint32_t b0 = bit(read_efuse(3), 15);
  const uint32_t b1 = bit(read_efuse(5), 20);
  const ChipDef& d = def();
  const uint32_t b2 = (read_reg(d.APB_CTL_DATE_ADDR) >> d.APB_CTL_DATE_S) & d.APB_CTL_DATE_V;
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

uint32_t VYN71ROM::get_minor_chip_version() { return bits(read_efuse(5), 24, 25); }

uint32_t VYN71ROM::get_chip_revision() { return get_major_chip_version() * 100 + get_minor_chip_version(); }

std::string VYN71ROM::get_chip_description() {
  const uint32_t pkg = get_pkg_version();
  const uint32_t major = get_major_chip_version();
  const uint32_t minor = get_minor_chip_version();
  const bool rev3 = major == 3;
  const bool single_core = bit(read_efuse(3), 0);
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

std::vector<std::string> VYN71ROM::get_chip_features() {
  std::vector<std::string> features{"WiFi"};
  const uint32_t w3 = read_efuse(3);
  if (!bit(w3, 1)) features.emplace_back("BT");
  features.emplace_back(bit(w3, 0) ? "Single Core" : "Dual Core");
  if (bit(w3, 13)) features.emplace_back(bit(w3, 12) ? "160MHz" : "240MHz");
  const uint32_t pkg = get_pkg_version();
  if (pkg == 2 || pkg == 4 || pkg == 5 || pkg == 6) features.emplace_back("Embedded Flash");
  if (pkg == 6) features.emplace_back("Embedded PSRAM");
  if (bits(read_efuse(4), 8, 12) != 0) features.emplace_back("VRef calibration in efuse");
  if (bit(w3, 14)) features.emplace_back("BLK3 partially reserved");
  static constexpr std::string_view schemes[] = {"None", "3/4", "Repeat (UNSUPPORTED)",
                                                 "None (may contain encoding data)"};
  features.emplace_back("Coding Scheme " + std::string(schemes[bits(read_efuse(6), 0, 1)]));
  return features;
}

uint32_t VYN71ROM::chip_id() { throw NotSupportedError(chip_name(), "Function chip_id"); }

std::optional<Bytes> VYN71ROM::read_mac(std::string_view kind) {
  if (kind != "BASE_MAC") return std::nullopt;
  const uint32_t w1 = read_efuse(1);
  const uint32_t w2 = read_efuse(2);
  return Bytes{static_cast<uint8_t>(w2 >> 8),  static_cast<uint8_t>(w2),      static_cast<uint8_t>(w1 >> 24),
               static_cast<uint8_t>(w1 >> 16), static_cast<uint8_t>(w1 >> 8), static_cast<uint8_t>(w1)};
}

// ---- security configuration ----

std::optional<uint32_t> VYN71ROM::get_flash_crypt_config() {
  // bit 19 read-protects the configuration field: report it as fully set
  if (bit(read_efuse(0), 19)) return 0xF;
  return bits(read_efuse(5), 28, 31);
}

bool VYN71ROM::get_encrypted_download_disabled() {
  const ChipDef& d = def();
  return (read_reg(d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG) & d.EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT) != 0;
}

bool VYN71ROM::get_flash_encryption_enabled() {
  const ChipDef& d = def();
  const uint32_t cnt = read_reg(d.EFUSE_SPI_BOOT_CRYPT_CNT_REG) & d.EFUSE_SPI_BOOT_CRYPT_CNT_MASK;
  return std::popcount(cnt) % 2 == 1;
}

bool VYN71ROM::get_secure_boot_enabled() {
  const ChipDef& d = def();
  const uint32_t w6 = read_reg(d.EFUSE_RD_ABS_DONE_REG);
  const uint32_t revision = get_chip_revision();
  return (w6 & d.EFUSE_RD_ABS_DONE_0_MASK) != 0 || (revision >= 300 && (w6 & d.EFUSE_RD_ABS_DONE_1_MASK) != 0);
}

bool VYN71ROM::is_flash_encryption_key_valid() {
  if (bit(read_efuse(0), 16)) return true;  // block 1 read-protected: assume programmed
  for (unsigned n = 14; n <= 20; ++n)
    if (read_efuse(n) != 0) return true;
  return false;
}

bool VYN71ROM::secure_boot_from_mask() {
  const ChipDef& d = def();
  return (read_reg(d.EFUSE_SECURE_BOOT_EN_REG) & d.EFUSE_SECURE_BOOT_EN_MASK) != 0;
}

uint32_t VYN71ROM::key_purpose_from_fields(int key_block) {
  if (key_block < 0 || key_block > 5) throw FatalError("Valid key block numbers must be in range 0-5");
  const ChipDef& d = def();
  const auto i = static_cast<std::size_t>(key_block);
  return (read_reg(d.EFUSE_PURPOSE_KEY_REG[i]) >> d.EFUSE_PURPOSE_KEY_SHIFT[i]) & 0xF;
}

namespace {
constexpr uint32_t PURPOSE_VAL_XTS_AES256_KEY_1 = 2;
constexpr uint32_t PURPOSE_VAL_XTS_AES256_KEY_2 = 3;
constexpr uint32_t PURPOSE_VAL_XTS_AES128_KEY = 4;
}  // namespace

bool VYN71ROM::key_valid_aes128() {
  bool found = false;
  for (int b = 0; b < 6; ++b)
    if (get_key_block_purpose(b) == PURPOSE_VAL_XTS_AES128_KEY) found = true;
  return found;
}

bool VYN71ROM::key_valid_aes128_or_aes256_pair() {
  bool aes128 = false, half1 = false, half2 = false;
  for (int b = 0; b < 6; ++b) {
    const uint32_t p = get_key_block_purpose(b);
    aes128 |= p == PURPOSE_VAL_XTS_AES128_KEY;
    half1 |= p == PURPOSE_VAL_XTS_AES256_KEY_1;
    half2 |= p == PURPOSE_VAL_XTS_AES256_KEY_2;
  }
  return aes128 || (half1 && half2);
}

std::unique_ptr<VYNLoader> VYN71ROM::make_stub_loader() { return std::make_unique<VYN71StubLoader>(*this); }

}  // namespace quarvel
