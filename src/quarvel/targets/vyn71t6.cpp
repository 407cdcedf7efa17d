#include "quarvel/targets/vyn71t6.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71T6_MODELS[] = {{0, "VYN71-T6 (QFN56)"}, {1, "VYN71-T6-TAVO-1 (LGA56)"}};
constexpr ModelName FLASH_VENDORS[] = {{1, "XMC"}, {2, "GD"}, {3, "FM"}, {4, "TT"}, {5, "BY"}};
constexpr ModelName PSRAM_VENDORS[] = {{1, "AP_3v3"}, {2, "AP_1v8"}};
}  // namespace

uint32_t VYN71T6ROM::get_pkg_version() { return bits(efuse_block1(3), 21, 23); }

uint32_t VYN71T6ROM::get_raw_minor_chip_version() {
  const uint32_t hi = bit(efuse_block1(5), 23);
  const uint32_t lo = bits(efuse_block1(3), 18, 20);
  return hi * 8 + lo;
}
uint32_t VYN71T6ROM::get_raw_major_chip_version() { return bits(efuse_block1(5), 24, 25); }
uint32_t VYN71T6ROM::get_blk_version_major() { return bits(efuse_block2(4), 0, 1); }
uint32_t VYN71T6ROM::get_blk_version_minor() { return bits(efuse_block1(3), 24, 26); }

bool VYN71T6ROM::is_eco0(uint32_t minor_raw) {
  // first silicon carries no revision of its own
  return (minor_raw & 0x7) == 0 && get_blk_version_major() == 1 && get_blk_version_minor() == 1;
}

uint32_t VYN71T6ROM::get_minor_chip_version() {
  const uint32_t minor_raw = get_raw_minor_chip_version();
  return is_eco0(minor_raw) ? 0 : minor_raw;
}

uint32_t VYN71T6ROM::get_major_chip_version() {
  const uint32_t minor_raw = get_raw_minor_chip_version();
  return is_eco0(minor_raw) ? 0 : get_raw_major_chip_version();
}

std::string VYN71T6ROM::get_chip_description() {
  return with_revision(model_name(VYN71T6_MODELS, get_pkg_version(), "unknown VYN71-T6"));
}

uint32_t VYN71T6ROM::get_flash_cap() { return bits(efuse_block1(3), 27, 29); }
std::string_view VYN71T6ROM::get_flash_vendor() { return model_name(FLASH_VENDORS, bits(efuse_block1(4), 0, 2), ""); }
uint32_t VYN71T6ROM::get_psram_cap() { return bits(efuse_block1(4), 3, 4); }
std::string_view VYN71T6ROM::get_psram_vendor() { return model_name(PSRAM_VENDORS, bits(efuse_block1(4), 7, 8), ""); }

std::vector<std::string> VYN71T6ROM::get_chip_features() {
  std::vector<std::string> features{"WiFi", "BLE"};
  const uint32_t flash = get_flash_cap();
  if (flash != 0) {
    const char* text = flash == 1 ? "Embedded Flash 8MB" : flash == 2 ? "Embedded Flash 4MB" : "Unknown Embedded Flash";
    features.push_back(std::string(text) + " (" + std::string(get_flash_vendor()) + ")");
  }
  const uint32_t psram = get_psram_cap();
  if (psram != 0) {
    const char* text = psram == 1 ? "Embedded PSRAM 8MB" : psram == 2 ? "Embedded PSRAM 2MB" : "Unknown Embedded PSRAM";
    features.push_back(std::string(text) + " (" + std::string(get_psram_vendor()) + ")");
  }
  return features;
}

std::optional<Bytes> VYN71T6ROM::read_mac(std::string_view kind) {
  if (kind != "BASE_MAC") return std::nullopt;
  const uint32_t mac0 = read_reg(*def().MAC_EFUSE_REG);
  const uint32_t mac1 = read_reg(*def().MAC_EFUSE_REG + 4);
  return base_mac_from_efuse(mac0, mac1);
}

std::optional<uint32_t> VYN71T6ROM::flash_type() {
  const ChipDef& d = def();
  return (read_reg(*d.EFUSE_RD_REPEAT_DATA3_REG) & d.EFUSE_RD_REPEAT_DATA3_REG_FLASH_TYPE_MASK) ? 1 : 0;
}

std::unique_ptr<VYNLoader> VYN71T6ROM::make_stub_loader() { return std::make_unique<VYN71T6StubLoader>(*this); }

VYN71T6StubLoader::VYN71T6StubLoader(VYNLoader& rom) : VYN71T6ROM(rom, TakeOver{}) {
  // The console number is normally cached by now (shared cache); when it is not, it is
  // read through this object, since the stub is what answers.
  if (uses_usb_otg()) {
    set_vyn_ram_block(*def().USB_RAM_BLOCK);
    set_flash_write_size(*def().USB_RAM_BLOCK);
  }
}

}  // namespace quarvel
