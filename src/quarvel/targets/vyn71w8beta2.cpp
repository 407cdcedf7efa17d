// The VYN71-W8(beta2) strategy: VYN71-W8(beta1)'s with its own package name.
#include "quarvel/targets/vyn71w8beta2.hpp"

namespace quarvel {

namespace {

constexpr ModelName VYN71W8BETA2_MODELS[] = {{1, "VYN71-W8(beta2)"}};

class Vyn71W8Beta2Ops final : public Vyn71W8Beta1Ops {
 public:
  std::string get_chip_description(VYNLoader& l) const override {
    return with_revision(l, model_name(VYN71W8BETA2_MODELS, get_pkg_version(l), "unknown VYN71-W8"));
  }
};

}  // namespace

const ChipOps& vyn71w8beta2_ops() {
  static const Vyn71W8Beta2Ops ops;
  return ops;
}

}  // namespace quarvel
