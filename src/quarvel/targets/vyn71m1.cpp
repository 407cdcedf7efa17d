// The VYN71-M1's own code, run by the family strategy: a first revision that cannot run
// the stub, and a flash encryption key whose length and read protection it checks.
#include "quarvel/targets/vyn71m1.hpp"

#include "quarvel/targets/vyn71_family.hpp"

namespace quarvel {

namespace {

void post_connect(VYNLoader& l) {
  // revision v0.0 cannot run the stub
  if (!l.secure_download_mode && l.get_chip_revision() == 0) l.stub_is_disabled = true;
}

bool key_valid(VYNLoader& l) {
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

}  // namespace

const ChipOps& vyn71m1_ops() {
  static const Vyn71FamilyOps ops{{.post_connect = post_connect, .key_valid = key_valid}};
  return ops;
}

}  // namespace quarvel
