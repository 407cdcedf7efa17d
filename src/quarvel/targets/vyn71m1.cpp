#include "quarvel/targets/vyn71m1.hpp"

#include "quarvel/targets/efuse_fields.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71M1_MODELS[] = {{0, "VYN71-M1"}, {1, "VYN71-M1"}};
}  // namespace

uint32_t VYN71M1ROM::get_pkg_version() { return bits(efuse_block2(1), 22, 24); }
uint32_t VYN71M1ROM::get_major_chip_version() { return bits(efuse_block2(1), 20, 21); }
uint32_t VYN71M1ROM::get_minor_chip_version() { return bits(efuse_block2(1), 16, 19); }

std::string VYN71M1ROM::get_chip_description() {
  return with_revision(model_name(VYN71M1_MODELS, get_pkg_version(), "unknown VYN71-M1"));
}

bool VYN71M1ROM::is_flash_encryption_key_valid() {
  const ChipDef& d = def();
  const bool key_256 = (read_reg(d.EFUSE_XTS_KEY_LENGTH_256_REG) & d.EFUSE_XTS_KEY_LENGTH_256) != 0;
  const uint32_t rd_dis = read_reg(d.EFUSE_RD_DIS_REG) & d.EFUSE_RD_DIS;
  // a read-protected key cannot be checked: take it as programmed
  if (rd_dis == (key_256 ? 3u : 1u)) return true;
  const unsigned words = key_256 ? 7 : 3;
  for (unsigned i = 0; i < words; ++i)
    if (read_reg(d.EFUSE_BLOCK_KEY0_REG + 4 * i) != 0) return true;
  return false;
}

std::unique_ptr<VYNLoader> VYN71M1ROM::make_stub_loader() { return std::make_unique<VYN71M1StubLoader>(*this); }

}  // namespace quarvel
