#include "quarvel/targets/vyn71w8beta2.hpp"

namespace quarvel {

namespace {
constexpr ModelName VYN71W8BETA2_MODELS[] = {{1, "VYN71-W8(beta2)"}};
}  // namespace

std::string VYN71W8BETA2ROM::get_chip_description() {
  return with_revision(model_name(VYN71W8BETA2_MODELS, get_pkg_version(), "unknown VYN71-W8"));
}

std::unique_ptr<VYNLoader> VYN71W8BETA2ROM::make_stub_loader() {
  return std::make_unique<VYN71W8BETA2StubLoader>(*this);
}

}  // namespace quarvel
