// The VYN71-M1 strategy: VYN71-M5's, with identity in eFuse block 2, one word of
// security flags, a 26 MHz crystal option and a first revision that cannot run the stub.
#include "quarvel/targets/vyn71m1.hpp"

namespace quarvel {

namespace {

constexpr ModelName VYN71M1_MODELS[] = {{0, "VYN71-M1"}, {1, "VYN71-M1"}};

class Vyn71M1Ops final : public Vyn71M5Ops {
 public:
  uint32_t get_pkg_version(VYNLoader& l) const override { return bits(efuse_block2(l, 1), 22, 24); }
  uint32_t get_major_chip_version(VYNLoader& l) const override { return bits(efuse_block2(l, 1), 20, 21); }
  uint32_t get_minor_chip_version(VYNLoader& l) const override { return bits(efuse_block2(l, 1), 16, 19); }
  std::string get_chip_description(VYNLoader& l) const override {
    return with_revision(l, model_name(VYN71M1_MODELS, get_pkg_version(l), "unknown VYN71-M1"));
  }
  // no embedded flash fields
  uint32_t get_flash_cap(VYNLoader&) const override { return 0; }
  std::string_view get_flash_vendor(VYNLoader&) const override { return ""; }
  void change_baud(VYNLoader& l, uint32_t baud) const override {
    // The ROM assumes a 40 MHz crystal when it computes its divider.
    if (l.is_stub() || get_crystal_freq(l) != 26) return ChipOps::change_baud(l, baud);
    l.send_change_baud_corrected(baud, static_cast<uint32_t>(uint64_t{baud} * 40 / 26));
  }
  void post_connect(VYNLoader& l) const override {
    // revision v0.0 cannot run the stub
    if (!l.secure_download_mode && get_chip_revision(l) == 0) l.stub_is_disabled = true;
  }
  bool is_flash_encryption_key_valid(VYNLoader& l) const override {
    const ChipDef& d = l.def();
    const bool key_256 = (l.read_reg(d.EFUSE_XTS_KEY_LENGTH_256_REG) & d.EFUSE_XTS_KEY_LENGTH_256) != 0;
    const uint32_t rd_dis = l.read_reg(d.EFUSE_RD_DIS_REG) & d.EFUSE_RD_DIS;
    // a read-protected key cannot be checked: take it as programmed
    if (rd_dis == (key_256 ? 3u : 1u)) return true;
    const unsigned words = key_256 ? 7 : 3;
    for (unsigned i = 0; i < words; ++i)
      if (l.read_reg(d.EFUSE_BLOCK_KEY0_REG + 4 * i) != 0) return true;
    return false;
  }
};

}  // namespace

const ChipOps& vyn71m1_ops() {
  static const Vyn71M1Ops ops;
  return ops;
}

}  // namespace quarvel
