// The VYN71-T6's own code, run by the family strategy: first silicon, which carries no
// revision of its own.
#include "quarvel/targets/vyn71t6.hpp"

#include "quarvel/targets/vyn71_family.hpp"

namespace quarvel {

namespace {

constexpr EfuseField BLOCK_VERSION{2, 4, 0, 1};
constexpr EfuseField FIRST_SILICON_MARK{1, 3, 24, 26};  // 1 on first silicon

// first silicon: both parts of the revision read as 0
bool revision_unset(VYNLoader& l, uint32_t raw_minor) {
  return (raw_minor & 0x7) == 0 && vyn71::read_field(l, BLOCK_VERSION) == 1 &&
         vyn71::read_field(l, FIRST_SILICON_MARK) == 1;
}

}  // namespace

const ChipOps& vyn71t6_ops() {
  static const Vyn71FamilyOps ops{{.revision_unset = revision_unset}};
  return ops;
}

}  // namespace quarvel
