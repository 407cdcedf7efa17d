#pragma once
// The chip catalogue: fourteen chips in a fixed order, one row each (its constants and its
// strategy). Readable without any connection, so the command line (--chip) and the image
// commands use it as well as the device path.
#include <array>
#include <cstddef>
#include <string_view>

#include "quarvel/loader/chip.hpp"

namespace quarvel {

inline constexpr std::size_t CHIP_COUNT = 14;

struct CatalogueEntry {
  std::string_view name;    // normalized name (the --chip value)
  const ChipDef* def;       // constants, the same whether the ROM or the stub answers
  const ChipOps& (*ops)();  // operations whose code differs between chips
};

// Ordered; every search over the chips walks it from the top and stops at the first match.
extern const std::array<CatalogueEntry, CHIP_COUNT> CHIP_DEFS;
extern const std::array<std::string_view, CHIP_COUNT> CHIP_LIST;
extern const std::array<const ChipDef*, CHIP_COUNT> ROM_LIST;

// Lookup by normalized name; nullptr when the name is not in the catalogue.
const CatalogueEntry* find_chip_entry(std::string_view normalized);
const ChipDef* find_chip(std::string_view normalized);

// First chip whose CHIP_DETECT_MAGIC_VALUE list holds `magic`; nullptr when none does.
const CatalogueEntry* find_chip_by_magic(std::uint32_t magic);
// First chip whose IMAGE_CHIP_ID equals `chip_id` (chips without one are passed over);
// nullptr when none does. This is the image header's chip ID.
const CatalogueEntry* find_chip_by_image_id(std::uint32_t chip_id);
// The same for a chip ID that a connected chip reported: chips that report none are
// passed over as well (they are told apart by their magic value).
const CatalogueEntry* find_chip_by_reported_id(std::uint32_t chip_id);

// Chip IDs that are known but not supported: (chip ID, name).
struct UnsupportedChip {
  std::uint32_t chip_id;
  std::string_view name;
};
extern const std::array<UnsupportedChip, 1> UNSUPPORTED_CHIPS;

// The catalogue as the directory a loader asks about other chips.
const ChipDirectory& catalogue_directory();

// The chip as a value a loader takes: row, strategy and the catalogue as directory.
Chip chip_of(const CatalogueEntry& entry);

}  // namespace quarvel
