// The VYN71-M9(beta3) strategy: VYN71-M7's, with a 48 MHz crystal option.
#include "quarvel/targets/vyn71m9beta3.hpp"

namespace quarvel {

namespace {

constexpr ModelName VYN71M9BETA3_MODELS[] = {{0, "VYN71-M9 beta3 (QFN40)"}};

class Vyn71M9Beta3Ops final : public Vyn71M7Ops {
 public:
  std::string get_chip_description(VYNLoader& l) const override {
    return with_revision(l, model_name(VYN71M9BETA3_MODELS, get_pkg_version(l), "unknown VYN71-M9 beta3"));
  }
  void change_baud(VYNLoader& l, uint32_t baud) const override {
    // The ROM assumes a 40 MHz crystal when it computes its divider.
    if (l.is_stub() || get_crystal_freq(l) != 48) return ChipOps::change_baud(l, baud);
    l.send_change_baud_corrected(baud, static_cast<uint32_t>(uint64_t{baud} * 40 / 48));
  }
};

}  // namespace

const ChipOps& vyn71m9beta3_ops() {
  static const Vyn71M9Beta3Ops ops;
  return ops;
}

}  // namespace quarvel
