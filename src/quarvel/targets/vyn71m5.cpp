// The VYN71-M5 strategy: identity in eFuse block 1, a USB-JTAG-serial console.
#include "quarvel/targets/vyn71m5.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71M5_MODELS[] = {
    {0, "VYN71-M5 (QFN32)"},
    {1, "VYN6352 (QFN28)"},
    {2, "VYN71-M5 KQ (QFN32)"},
    {3, "VYN6354 (QFN24)"},
};
constexpr ModelName FLASH_VENDORS[] = {{1, "XMC"}, {2, "GD"}, {3, "FM"}, {4, "TT"}, {5, "ZBIT"}};
}  // namespace

uint32_t Vyn71M5Ops::get_pkg_version(VYNLoader& l) const { return bits(efuse_block1(l, 3), 21, 23); }
uint32_t Vyn71M5Ops::get_major_chip_version(VYNLoader& l) const { return bits(efuse_block1(l, 5), 24, 25); }
// The four-bit minor version is split: its top bit sits in word 5, the lower three in word 3. A
// top bit of 1 with a low part of 2 gives 1 * 8 + 2 = 10.
uint32_t Vyn71M5Ops::get_minor_chip_version(VYNLoader& l) const {
  const uint32_t hi = bit(efuse_block1(l, 5), 23);
  const uint32_t lo = bits(efuse_block1(l, 3), 18, 20);
  return hi * 8 + lo;
}
uint32_t Vyn71M5Ops::get_flash_cap(VYNLoader& l) const { return bits(efuse_block1(l, 3), 27, 29); }
std::string_view Vyn71M5Ops::get_flash_vendor(VYNLoader& l) const {
  // A vendor code outside the table gives an empty name, not an error.
  return model_name(FLASH_VENDORS, bits(efuse_block1(l, 4), 0, 2), "");
}

std::string Vyn71M5Ops::get_chip_description(VYNLoader& l) const {
  return with_revision(l, model_name(VYN71M5_MODELS, get_pkg_version(l), "unknown VYN71-M5"));
}

std::vector<std::string> Vyn71M5Ops::get_chip_features(VYNLoader& l) const {
  std::vector<std::string> features{"WiFi", "BLE"};
  const uint32_t flash = get_flash_cap(l);
  // Size code 0 adds no flash entry. Size 1 with vendor 1 adds "Embedded Flash 4MB (XMC)", and a
  // size code missing from the table still adds an entry, under the fallback name.
  if (flash != 0) {
    static constexpr ModelName sizes[] = {
        {1, "Embedded Flash 4MB"}, {2, "Embedded Flash 2MB"}, {3, "Embedded Flash 1MB"}, {4, "Embedded Flash 8MB"}};
    features.push_back(std::string(model_name(sizes, flash, "Unknown Embedded Flash")) + " (" +
                       std::string(get_flash_vendor(l)) + ")");
  }
  return features;
}

bool Vyn71M5Ops::uses_usb_jtag_serial(VYNLoader& l) const {
  return console_is(l, l.def().UARTDEV_BUF_NO_USB_JTAG_SERIAL);
}

void Vyn71M5Ops::post_connect(VYNLoader& l) const {
  // When the sync was answered by a stub that was already running, the watchdogs are left as they
  // are.
  if (!l.sync_stub_detected) disable_watchdogs(l);
}

const ChipOps& vyn71m5_ops() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers to hold.
  static const Vyn71M5Ops ops;
  return ops;
}

}  // namespace quarvel
