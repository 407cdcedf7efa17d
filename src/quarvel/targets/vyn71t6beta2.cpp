/*
 * Builds this chip's own stub loader from the ROM loader and gives the caller ownership.
 */
#include "quarvel/targets/vyn71t6beta2.hpp"

namespace quarvel {

std::unique_ptr<VYNLoader> VYN71T6BETA2ROM::make_stub_loader() {
  return std::make_unique<VYN71T6BETA2StubLoader>(*this);
}

}  // namespace quarvel
