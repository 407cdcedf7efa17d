#include "quarvel/targets/vyn5170.hpp"

namespace quarvel {

Vyn5170Efuses VYN5170ROM::get_efuses() {
  const ChipDef& d = def();
  Vyn5170Efuses e;
  e.words[3] = read_reg(d.VYN_OTP_MAC3);
  e.words[2] = read_reg(d.VYN_OTP_MAC2);
  e.words[1] = read_reg(d.VYN_OTP_MAC1);
  e.words[0] = read_reg(d.VYN_OTP_MAC0);
  return e;
}

int VYN5170ROM::_get_flash_size(const Vyn5170Efuses& e) {
  const bool b4 = e.bit(4), b121 = e.bit(121), b122 = e.bit(122), b123 = e.bit(123);
  if (b123) return -1;
  if (b4 && !b121) return b122 ? 2 : 1;
  if (!b4 && b121) return b122 ? 4 : 2;
  return -1;
}

std::string VYN5170ROM::get_chip_description() {
  const Vyn5170Efuses e = get_efuses();
  if (!e.bit(4) && !e.bit(80)) return "VYN5170KT";
  // the package carries its own flash
  const bool high_temp = e.bit(5);
  switch (_get_flash_size(e)) {
    case 1:
      return high_temp ? "VYN6170G10" : "VYN6170E10";
    case 2:
      return high_temp ? "VYN6170G20" : "VYN6170E20";
    default:
      return "VYN6170";
  }
}

std::vector<std::string> VYN5170ROM::get_chip_features() {
  std::vector<std::string> features{"WiFi"};
  if (get_chip_description().find("VYN6170") != std::string::npos) features.emplace_back("Embedded Flash");
  return features;
}

void VYN5170ROM::flash_spi_attach(uint32_t) {
  // The ROM has no attach command; an empty flash download makes it attach the flash.
  flash_begin(0, 0);
}

void VYN5170ROM::flash_set_parameters(uint64_t) {}

uint32_t VYN5170ROM::chip_id() {
  const uint32_t w0 = read_reg(def().VYN_OTP_MAC0);
  const uint32_t w1 = read_reg(def().VYN_OTP_MAC1);
  return (w0 >> 24) | ((w1 & 0xFFFFFF) << 8);
}

std::optional<Bytes> VYN5170ROM::read_mac(std::string_view kind) {
  if (kind != "BASE_MAC") return std::nullopt;
  const ChipDef& d = def();
  const uint32_t w0 = read_reg(d.VYN_OTP_MAC0);
  const uint32_t w1 = read_reg(d.VYN_OTP_MAC1);
  const uint32_t w3 = read_reg(d.VYN_OTP_MAC3);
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

uint32_t VYN5170ROM::get_erase_size(uint32_t offset, uint32_t size) {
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

void VYN5170ROM::override_vddsdio(std::string_view) { throw NotSupportedError(chip_name(), "Overriding VDDSDIO"); }

void VYN5170ROM::check_spi_connection(std::span<const uint32_t>) {
  throw NotSupportedError(chip_name(), "Setting --spi-connection");
}

std::unique_ptr<VYNLoader> VYN5170ROM::make_stub_loader() { return std::make_unique<VYN5170StubLoader>(*this); }

}  // namespace quarvel
