#include "quarvel/targets/vyn71m9beta3.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71M9BETA3_MODELS[] = {{0, "VYN71-M9 beta3 (QFN40)"}};
}  // namespace

std::string VYN71M9BETA3ROM::get_chip_description() {
  return with_revision(model_name(VYN71M9BETA3_MODELS, get_pkg_version(), "unknown VYN71-M9 beta3"));
}

void VYN71M9BETA3ROM::change_baud(uint32_t baud) {
  // The ROM assumes a 40 MHz crystal when it computes its divider.
  if (is_stub() || get_crystal_freq() != 48) return VYNLoader::change_baud(baud);
  change_baud_sending(baud, static_cast<uint32_t>(uint64_t{baud} * 40 / 48));
}

std::unique_ptr<VYNLoader> VYN71M9BETA3ROM::make_stub_loader() {
  return std::make_unique<VYN71M9BETA3StubLoader>(*this);
}

}  // namespace quarvel
