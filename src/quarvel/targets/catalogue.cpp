#include "quarvel/targets/catalogue.hpp"

#include <algorithm>

#include "quarvel/targets/catalogue_data.hpp"

namespace quarvel {

// constexpr, not only constinit: the lists below read it while being initialised.
constexpr std::array<CatalogueEntry, CHIP_COUNT> CHIP_DEFS{{
    {"vyn5170", &VYN5170_ROM_DEF, &VYN5170_STUB_DEF},
    {"vyn71", &VYN71_ROM_DEF, &VYN71_STUB_DEF},
    {"vyn71t4", &VYN71T4_ROM_DEF, &VYN71T4_STUB_DEF},
    {"vyn71t6beta2", &VYN71T6BETA2_ROM_DEF, &VYN71T6BETA2_STUB_DEF},
    {"vyn71t6", &VYN71T6_ROM_DEF, &VYN71T6_STUB_DEF},
    {"vyn71m5", &VYN71M5_ROM_DEF, &VYN71M5_STUB_DEF},
    // no stub loader class of its own: it switches to VYN71-M5's
    {"vyn71m7beta", &VYN71M7BETA_ROM_DEF, &VYN71M5_STUB_DEF},
    {"vyn71w8beta1", &VYN71W8BETA1_ROM_DEF, &VYN71W8BETA1_STUB_DEF},
    {"vyn71w8beta2", &VYN71W8BETA2_ROM_DEF, &VYN71W8BETA2_STUB_DEF},
    {"vyn71m1", &VYN71M1_ROM_DEF, &VYN71M1_STUB_DEF},
    {"vyn71m7", &VYN71M7_ROM_DEF, &VYN71M7_STUB_DEF},
    {"vyn71m9beta3", &VYN71M9BETA3_ROM_DEF, &VYN71M9BETA3_STUB_DEF},
    {"vyn71w8", &VYN71W8_ROM_DEF, &VYN71W8_STUB_DEF},
    {"vyn71q7", &VYN71Q7_ROM_DEF, &VYN71Q7_STUB_DEF},
}};

constinit const std::array<std::string_view, CHIP_COUNT> CHIP_LIST = [] {
  std::array<std::string_view, CHIP_COUNT> names{};
  for (std::size_t i = 0; i < CHIP_COUNT; ++i) names[i] = CHIP_DEFS[i].name;
  return names;
}();

constinit const std::array<const ChipDef*, CHIP_COUNT> ROM_LIST = [] {
  std::array<const ChipDef*, CHIP_COUNT> roms{};
  for (std::size_t i = 0; i < CHIP_COUNT; ++i) roms[i] = CHIP_DEFS[i].rom;
  return roms;
}();

const CatalogueEntry* find_chip_entry(std::string_view normalized) {
  for (const auto& e : CHIP_DEFS)
    if (e.name == normalized) return &e;
  return nullptr;
}

const ChipDef* find_chip(std::string_view normalized) {
  const CatalogueEntry* e = find_chip_entry(normalized);
  return e ? e->rom : nullptr;
}

const CatalogueEntry* find_chip_by_magic(std::uint32_t magic) {
  for (const auto& e : CHIP_DEFS) {
    const auto& values = e.rom->CHIP_DETECT_MAGIC_VALUE;
    if (std::find(values.begin(), values.end(), magic) != values.end()) return &e;
  }
  return nullptr;
}

const CatalogueEntry* find_chip_by_image_id(std::uint32_t chip_id) {
  for (const auto& e : CHIP_DEFS)
    if (e.rom->IMAGE_CHIP_ID && *e.rom->IMAGE_CHIP_ID == chip_id) return &e;
  return nullptr;
}

const CatalogueEntry* find_chip_by_reported_id(std::uint32_t chip_id) {
  for (const auto& e : CHIP_DEFS) {
    // these three answer no chip ID; they are told apart by their magic value
    if (e.rom->CHIP_NAME == "VYN5170" || e.rom->CHIP_NAME == "VYN71" || e.rom->CHIP_NAME == "VYN71-T4") continue;
    if (e.rom->IMAGE_CHIP_ID && *e.rom->IMAGE_CHIP_ID == chip_id) return &e;
  }
  return nullptr;
}

const ChipDef& stub_def_for(const ChipDef& rom) {
  for (const auto& e : CHIP_DEFS)
    if (e.rom == &rom || e.rom->CHIP_NAME == rom.CHIP_NAME) return *e.stub;
  return rom;  // not a catalogue chip (the generic loader has no stub)
}

}  // namespace quarvel
