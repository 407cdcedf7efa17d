// The VYN71-M7(beta) strategy: VYN71-M5's, with VYN71-M7's package names and no
// post-connect work.
#include "quarvel/targets/vyn71m7beta.hpp"

#include "quarvel/targets/vyn71m7.hpp"

namespace quarvel {

namespace {

class Vyn71M7BetaOps final : public Vyn71M5Ops {
 public:
  // VYN71-M7 names, with this chip's (VYN71-M5 layout) package and revision fields.
  std::string get_chip_description(VYNLoader& l) const override {
    return with_revision(l, model_name(VYN71M7_MODELS, get_pkg_version(l), "unknown VYN71-M7"));
  }
  void post_connect(VYNLoader&) const override {}
};

}  // namespace

const ChipOps& vyn71m7beta_ops() {
  static const Vyn71M7BetaOps ops;
  return ops;
}

}  // namespace quarvel
