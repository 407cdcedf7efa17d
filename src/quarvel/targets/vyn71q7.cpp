// The VYN71-Q7 strategy: fixed identity, no console number.
#include "quarvel/targets/vyn71q7.hpp"

namespace quarvel {

namespace {

class Vyn71Q7Ops final : public Vyn71Ops {
 public:
  // no identity fields: package and revision are always 0
  uint32_t get_pkg_version(VYNLoader&) const override { return 0; }
  uint32_t get_minor_chip_version(VYNLoader&) const override { return 0; }
  uint32_t get_major_chip_version(VYNLoader&) const override { return 0; }
  std::string get_chip_description(VYNLoader& l) const override {
    static constexpr ModelName models[] = {{0, "VYN71-Q7"}};
    return with_revision(l, model_name(models, get_pkg_version(l), "unknown VYN71-Q7"));
  }
  std::vector<std::string> get_chip_features(VYNLoader&) const override { return {"High-Performance MCU"}; }
  void change_baud(VYNLoader& l, uint32_t baud) const override { ChipOps::change_baud(l, baud); }
  void post_connect(VYNLoader&) const override {}
};

}  // namespace

const ChipOps& vyn71q7_ops() {
  static const Vyn71Q7Ops ops;
  return ops;
}

}  // namespace quarvel
