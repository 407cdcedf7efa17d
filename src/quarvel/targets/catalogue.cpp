/*
 * Joins each chip's constants to the function that yields its operations and answers the lookups
 * by name, magic value or ID from that one table. A hit is a pointer to static data, so callers
 * test it for nullptr and must not free it. chip_of turns a row into the value a loader is built
 * from and adds a directory of two plain functions, through which the loader can put names to
 * chips other than its own.
 */
#include "quarvel/targets/catalogue.hpp"

#include <algorithm>

#include "quarvel/targets/catalogue_data.hpp"
#include "quarvel/targets/vyn71_family.hpp"

namespace quarvel {

// The table: one row per chip, in catalogue order, with the strategy it runs. A later
// VYN71-family chip without code of its own runs the family strategy as it is; one that
// differs from another only in data names that chip's (VYN71-T6(beta2) runs VYN71-T6's).
// constexpr, not only constinit: the lists below read it while being initialised.
constexpr std::array<CatalogueEntry, CHIP_COUNT> CHIP_DEFS{{
    {"vyn5170", &VYN5170_DEF, vyn5170_ops},
    {"vyn71", &VYN71_DEF, vyn71_ops},
    {"vyn71t4", &VYN71T4_DEF, vyn71t4_ops},
    {"vyn71t6beta2", &VYN71T6BETA2_DEF, vyn71t6_ops},
    {"vyn71t6", &VYN71T6_DEF, vyn71t6_ops},
    {"vyn71m5", &VYN71M5_DEF, vyn71_family_ops},
    {"vyn71m7beta", &VYN71M7BETA_DEF, vyn71_family_ops},
    {"vyn71w8beta1", &VYN71W8BETA1_DEF, vyn71_family_ops},
    {"vyn71w8beta2", &VYN71W8BETA2_DEF, vyn71_family_ops},
    {"vyn71m1", &VYN71M1_DEF, vyn71m1_ops},
    {"vyn71m7", &VYN71M7_DEF, vyn71_family_ops},
    {"vyn71m9beta3", &VYN71M9BETA3_DEF, vyn71_family_ops},
    {"vyn71w8", &VYN71W8_DEF, vyn71_family_ops},
    {"vyn71q7", &VYN71Q7_DEF, vyn71_family_ops},
}};

// Both lists are filled from the table, so one index means the same chip in all three: index 4 is
// "vyn71t6" here, and &VYN71T6_DEF in ROM_LIST. constinit makes the compiler build them, so
// initialisers in other source files can read them in any order.
constinit const std::array<std::string_view, CHIP_COUNT> CHIP_LIST = [] {
  std::array<std::string_view, CHIP_COUNT> names{};
  for (std::size_t i = 0; i < CHIP_COUNT; ++i) names[i] = CHIP_DEFS[i].name;
  return names;
}();

constinit const std::array<const ChipDef*, CHIP_COUNT> ROM_LIST = [] {
  std::array<const ChipDef*, CHIP_COUNT> defs{};
  for (std::size_t i = 0; i < CHIP_COUNT; ++i) defs[i] = CHIP_DEFS[i].def;
  return defs;
}();

// The match is exact, case and punctuation included: "vyn71t6" finds its row, "VYN71-T6" does not,
// so callers normalize first.
const CatalogueEntry* find_chip_entry(std::string_view normalized) {
  for (const auto& e : CHIP_DEFS)
    if (e.name == normalized) return &e;
  return nullptr;
}

const ChipDef* find_chip(std::string_view normalized) {
  const CatalogueEntry* e = find_chip_entry(normalized);
  return e ? e->def : nullptr;
}

const CatalogueEntry* find_chip_by_magic(std::uint32_t magic) {
  for (const auto& e : CHIP_DEFS) {
    const auto& values = e.def->CHIP_DETECT_MAGIC_VALUE;
    if (std::find(values.begin(), values.end(), magic) != values.end()) return &e;
  }
  return nullptr;
}

const CatalogueEntry* find_chip_by_image_id(std::uint32_t chip_id) {
  // The ID is tested for presence before it is compared, so an ID of 0 matches only a chip that
  // really has 0, not one without an ID.
  for (const auto& e : CHIP_DEFS)
    if (e.def->IMAGE_CHIP_ID && *e.def->IMAGE_CHIP_ID == chip_id) return &e;
  return nullptr;
}

const CatalogueEntry* find_chip_by_reported_id(std::uint32_t chip_id) {
  for (const auto& e : CHIP_DEFS) {
    if (!e.def->REPORTS_CHIP_ID) continue;
    if (e.def->IMAGE_CHIP_ID && *e.def->IMAGE_CHIP_ID == chip_id) return &e;
  }
  return nullptr;
}

// Kept apart from the table, so 6 can be given a name while no lookup by name returns a row for
// it.
const std::array<UnsupportedChip, 1> UNSUPPORTED_CHIPS{{{6, "VYN71-T6(beta 3)"}}};

namespace {
const ChipDef* def_by_magic(std::uint32_t magic) {
  const CatalogueEntry* e = find_chip_by_magic(magic);
  return e ? e->def : nullptr;
}
// An empty name means the ID is not listed here.
std::string_view unsupported_name(std::uint32_t chip_id) {
  for (const UnsupportedChip& u : UNSUPPORTED_CHIPS)
    if (u.chip_id == chip_id) return u.name;
  return {};
}
}  // namespace

const ChipDirectory& catalogue_directory() {
  // Static, so the address chip_of hands out stays valid until the program ends.
  static constexpr ChipDirectory directory{def_by_magic, unsupported_name};
  return directory;
}

// Keeps the address of what ops() returns, so a strategy function must return a long-lived object,
// not one built for the call.
Chip chip_of(const CatalogueEntry& entry) { return Chip{entry.def, &entry.ops(), &catalogue_directory()}; }

}  // namespace quarvel
