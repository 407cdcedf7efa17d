// The VYN71-W8(beta1) strategy: VYN71-M5's, with identity in eFuse block 1 words 3 and 4
// and a 32 MHz crystal.
#include "quarvel/targets/vyn71w8beta1.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71W8_MODELS[] = {{0, "VYN71-W8"}};
}  // namespace

std::string Vyn71W8Beta1Ops::get_chip_description(VYNLoader& l) const {
  return with_revision(l, model_name(VYN71W8_MODELS, get_pkg_version(l), "unknown VYN71-W8"));
}

const ChipOps& vyn71w8beta1_ops() {
  static const Vyn71W8Beta1Ops ops;
  return ops;
}

}  // namespace quarvel
