#include "quarvel/targets/vyn71t4.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71T4_MODELS[] = {
    {0, "VYN71-T4"}, {1, "VYN71-T4LP2"}, {2, "VYN71-T4LP4"}, {102, "VYN71-T4LGK2"}, {100, "VYN71-T4K2"},
};
}  // namespace

uint32_t VYN71T4ROM::get_pkg_version() { return bits(efuse_block1(4), 0, 3); }
uint32_t VYN71T4ROM::get_major_chip_version() { return bits(efuse_block1(3), 18, 19); }
uint32_t VYN71T4ROM::get_minor_chip_version() {
  const uint32_t hi = bit(efuse_block1(3), 20);
  const uint32_t lo = bits(efuse_block1(4), 4, 6);
  return hi * 8 + lo;
}
uint32_t VYN71T4ROM::get_flash_version() { return bits(efuse_block1(3), 21, 24); }
uint32_t VYN71T4ROM::get_flash_cap() { return get_flash_version(); }
uint32_t VYN71T4ROM::get_psram_version() { return bits(efuse_block1(3), 28, 31); }
uint32_t VYN71T4ROM::get_psram_cap() { return get_psram_version(); }
uint32_t VYN71T4ROM::get_block2_version() { return bits(efuse_block2(4), 4, 6); }

std::string VYN71T4ROM::get_chip_description() {
  const uint32_t key = get_flash_cap() + 100 * get_psram_cap();
  return with_revision(model_name(VYN71T4_MODELS, key, "unknown VYN71-T4"));
}

std::vector<std::string> VYN71T4ROM::get_chip_features() {
  std::vector<std::string> features{"WiFi"};
  switch (get_flash_version()) {
    case 0:
      features.emplace_back("No Embedded Flash");
      break;
    case 1:
      features.emplace_back("Embedded Flash 2MB");
      break;
    case 2:
      features.emplace_back("Embedded Flash 4MB");
      break;
    default:
      features.emplace_back("Unknown Embedded Flash");
      break;
  }
  switch (get_psram_version()) {
    case 0:
      features.emplace_back("No Embedded PSRAM");
      break;
    case 1:
      features.emplace_back("Embedded PSRAM 2MB");
      break;
    case 2:
      features.emplace_back("Embedded PSRAM 4MB");
      break;
    default:
      features.emplace_back("Unknown Embedded PSRAM");
      break;
  }
  switch (get_block2_version()) {
    case 0:
      features.emplace_back("No calibration in BLK2 of efuse");
      break;
    case 1:
      features.emplace_back("ADC and temperature sensor calibration in BLK2 of efuse V1");
      break;
    case 2:
      features.emplace_back("ADC and temperature sensor calibration in BLK2 of efuse V2");
      break;
    default:
      features.emplace_back("Unknown Calibration in BLK2");
      break;
  }
  return features;
}

std::optional<Bytes> VYN71T4ROM::read_mac(std::string_view kind) {
  if (kind != "BASE_MAC") return std::nullopt;
  const uint32_t mac0 = read_reg(*def().MAC_EFUSE_REG);
  const uint32_t mac1 = read_reg(*def().MAC_EFUSE_REG + 4);
  return base_mac_from_efuse(mac0, mac1);
}

std::optional<uint32_t> VYN71T4ROM::flash_type() {
  const ChipDef& d = def();
  return (read_reg(*d.EFUSE_RD_REPEAT_DATA3_REG) & d.EFUSE_RD_REPEAT_DATA3_REG_FLASH_TYPE_MASK) ? 1 : 0;
}

std::unique_ptr<VYNLoader> VYN71T4ROM::make_stub_loader() { return std::make_unique<VYN71T4StubLoader>(*this); }

VYN71T4StubLoader::VYN71T4StubLoader(VYNLoader& rom) : VYN71T4ROM(rom, TakeOver{}) {
  // The console number is normally cached by now (shared cache); when it is not, it is
  // read through this object, since the stub is what answers.
  if (uses_usb_otg()) {
    set_vyn_ram_block(*def().USB_RAM_BLOCK);
    set_flash_write_size(*def().USB_RAM_BLOCK);
  }
}

}  // namespace quarvel
