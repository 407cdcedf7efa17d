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
  std::optional<Bytes> read_mac(VYNLoader& l, std::string_view kind) const override {
    if (kind != "BASE_MAC") return std::nullopt;
    return base_mac(l);
  }
  std::optional<uint32_t> get_flash_crypt_config(VYNLoader&) const override { return std::nullopt; }
  bool get_secure_boot_enabled(VYNLoader& l) const override { return secure_boot_from_mask(l); }
  uint32_t get_key_block_purpose(VYNLoader& l, int key_block) const override {
    return key_purpose_from_fields(l, key_block);
  }
  bool is_flash_encryption_key_valid(VYNLoader& l) const override { return key_valid_aes128_or_aes256_pair(l); }
  void change_baud(VYNLoader& l, uint32_t baud) const override { ChipOps::change_baud(l, baud); }
  void post_connect(VYNLoader&) const override {}
};

}  // namespace

const ChipOps& vyn71q7_ops() {
  static const Vyn71Q7Ops ops;
  return ops;
}

}  // namespace quarvel
