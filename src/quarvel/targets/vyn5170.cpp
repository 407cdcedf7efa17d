// The VYN5170 strategy: identity in four OTP words, a ROM without an attach command and
// with a miscounting erase.
#include "quarvel/targets/vyn5170.hpp"

namespace quarvel {

Vyn5170Efuses vyn5170_efuses(VYNLoader& l) {
  const ChipDef& d = l.def();
  Vyn5170Efuses e;
  e.words[3] = l.read_reg(d.VYN_OTP_MAC3);
  e.words[2] = l.read_reg(d.VYN_OTP_MAC2);
  e.words[1] = l.read_reg(d.VYN_OTP_MAC1);
  e.words[0] = l.read_reg(d.VYN_OTP_MAC0);
  return e;
}

int vyn5170_flash_size(const Vyn5170Efuses& e) {
  const bool b4 = e.bit(4), b121 = e.bit(121), b122 = e.bit(122), b123 = e.bit(123);
  if (b123) return -1;
  if (b4 && !b121) return b122 ? 2 : 1;
  if (!b4 && b121) return b122 ? 4 : 2;
  return -1;
}

uint64_t vyn5170_rom_erase_length(uint32_t offset, uint32_t erase_size) {
  // Its erase routine counts the sectors up to the end of the first 64 KB block twice.
  const uint64_t n = (uint64_t{erase_size} + 0xFFF) / 0x1000;
  const uint64_t head = 16 - (offset / 0x1000) % 16;
  return (n <= head ? 2 * n : n + head) * 0x1000;
}

namespace {

class Vyn5170Ops final : public ChipOps {
 public:
  std::string get_chip_description(VYNLoader& l) const override {
    const Vyn5170Efuses e = vyn5170_efuses(l);
    if (!e.bit(4) && !e.bit(80)) return "VYN5170KT";
    // the package carries its own flash
    const bool high_temp = e.bit(5);
    switch (vyn5170_flash_size(e)) {
      case 1:
        return high_temp ? "VYN6170G10" : "VYN6170E10";
      case 2:
        return high_temp ? "VYN6170G20" : "VYN6170E20";
      default:
        return "VYN6170";
    }
  }

  std::vector<std::string> get_chip_features(VYNLoader& l) const override {
    std::vector<std::string> features{"WiFi"};
    if (get_chip_description(l).find("VYN6170") != std::string::npos) features.emplace_back("Embedded Flash");
    return features;
  }

  void flash_spi_attach(VYNLoader& l, uint32_t hspi_arg) const override {
    if (l.is_stub()) return l.send_spi_attach(hspi_arg);
    // The ROM has no attach command; an empty flash download makes it attach the flash.
    l.flash_begin(0, 0);
  }

  void flash_set_parameters(VYNLoader& l, uint64_t size) const override {
    if (l.is_stub()) l.send_spi_set_params(size);
  }

  uint32_t chip_id(VYNLoader& l) const override {
    const uint32_t w0 = l.read_reg(l.def().VYN_OTP_MAC0);
    const uint32_t w1 = l.read_reg(l.def().VYN_OTP_MAC1);
    return (w0 >> 24) | ((w1 & 0xFFFFFF) << 8);
  }

  std::optional<Bytes> read_mac(VYNLoader& l, std::string_view kind) const override {
    if (kind != "BASE_MAC") return std::nullopt;
    const ChipDef& d = l.def();
    const uint32_t w0 = l.read_reg(d.VYN_OTP_MAC0);
    const uint32_t w1 = l.read_reg(d.VYN_OTP_MAC1);
    const uint32_t w3 = l.read_reg(d.VYN_OTP_MAC3);
    Bytes mac;
    if (w3 != 0) {
      mac = {static_cast<uint8_t>(w3 >> 16), static_cast<uint8_t>(w3 >> 8), static_cast<uint8_t>(w3)};
    } else {
      const uint32_t selector = (w1 >> 16) & 0xFF;
      if (selector == 0)
        mac.assign(VYN5170_OUI_0.begin(), VYN5170_OUI_0.end());
      else if (selector == 1)
        mac.assign(VYN5170_OUI_1.begin(), VYN5170_OUI_1.end());
      else
        throw FatalError("Unknown OUI");
    }
    mac.push_back(static_cast<uint8_t>(w1 >> 8));
    mac.push_back(static_cast<uint8_t>(w1));
    mac.push_back(static_cast<uint8_t>(w0 >> 24));
    return mac;
  }

  uint32_t get_erase_size(VYNLoader& l, uint32_t offset, uint32_t size) const override {
    if (l.is_stub()) return size;
    // The ROM's erase routine miscounts the sectors of the first 64 KB block; send the
    // length that makes it erase exactly what the data needs.
    constexpr uint32_t sector_size = 0x1000;
    constexpr uint32_t sectors_per_block = 16;
    const uint32_t num_sectors = (size + sector_size - 1) / sector_size;
    const uint32_t start_sector = offset / sector_size;
    uint32_t head_sectors = sectors_per_block - (start_sector % sectors_per_block);
    if (num_sectors < head_sectors) head_sectors = num_sectors;
    if (num_sectors < 2 * head_sectors) return (num_sectors + 1) / 2 * sector_size;
    return (num_sectors - head_sectors) * sector_size;
  }

  EraseCount erase_count(const VYNLoader& l) const override { return l.is_stub() ? nullptr : vyn5170_rom_erase_length; }

  void override_vddsdio(VYNLoader& l, std::string_view) const override {
    throw NotSupportedError(l.chip_name(), "Overriding VDDSDIO");
  }

  void check_spi_connection(VYNLoader& l, std::span<const uint32_t>) const override {
    throw NotSupportedError(l.chip_name(), "Setting --spi-connection");
  }
};

}  // namespace

const ChipOps& vyn5170_ops() {
  static const Vyn5170Ops ops;
  return ops;
}

}  // namespace quarvel
