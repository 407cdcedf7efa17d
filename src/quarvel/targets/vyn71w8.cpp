// The VYN71-W8 strategy: VYN71-M7's, with identity in eFuse block 1 words 3 and 4 and a
// 32 MHz crystal.
#include "quarvel/targets/vyn71w8.hpp"

namespace quarvel {

namespace {

constexpr ModelName VYN71W8_MODELS[] = {{0, "VYN71-W8"}};

class Vyn71W8Ops final : public Vyn71M7Ops {
 public:
  uint32_t get_pkg_version(VYNLoader& l) const override { return bits(efuse_block1(l, 4), 0, 2); }
  uint32_t get_major_chip_version(VYNLoader& l) const override { return bits(efuse_block1(l, 3), 21, 22); }
  uint32_t get_minor_chip_version(VYNLoader& l) const override { return bits(efuse_block1(l, 3), 18, 20); }
  std::string get_chip_description(VYNLoader& l) const override {
    return with_revision(l, model_name(VYN71W8_MODELS, get_pkg_version(l), "unknown VYN71-W8"));
  }
  std::vector<std::string> get_chip_features(VYNLoader&) const override { return {"BLE", "IEEE802.15.4"}; }
};

}  // namespace

const ChipOps& vyn71w8_ops() {
  static const Vyn71W8Ops ops;
  return ops;
}

}  // namespace quarvel
