#include "quarvel/targets/vyn71m7beta.hpp"

#include "quarvel/targets/vyn71m7.hpp"

namespace quarvel {

// VYN71-M7 names, with this chip's (VYN71-M5 layout) package and revision fields.
std::string VYN71M7BETAROM::get_chip_description() {
  return with_revision(model_name(VYN71M7_MODELS, get_pkg_version(), "unknown VYN71-M7"));
}

}  // namespace quarvel
