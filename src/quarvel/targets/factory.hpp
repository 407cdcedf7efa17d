#pragma once
// Builds a loader for a catalogue chip, talking to its ROM, with the settings and
// clock it is handed.
#include <memory>
#include <string>
#include <string_view>

#include "quarvel/loader/loader.hpp"
#include "quarvel/targets/catalogue.hpp"

namespace quarvel {

// Opens `port` by name (FatalError "Could not open ..." when that fails).
std::unique_ptr<VYNLoader> make_rom_loader(const CatalogueEntry& chip, const std::string& port,
                                           uint32_t baud = VYNLoader::VYN_ROM_BAUD, bool trace_enabled = false,
                                           const LinkContext& link = {});
// Takes a port that is already open (detection hands its port over this way).
std::unique_ptr<VYNLoader> make_rom_loader(const CatalogueEntry& chip, std::shared_ptr<Transport> port,
                                           uint32_t baud = VYNLoader::VYN_ROM_BAUD, bool trace_enabled = false,
                                           const LinkContext& link = {});

// By normalized name; nullptr when the name is not in the catalogue.
std::unique_ptr<VYNLoader> make_rom_loader(std::string_view normalized, const std::string& port,
                                           uint32_t baud = VYNLoader::VYN_ROM_BAUD, bool trace_enabled = false,
                                           const LinkContext& link = {});
std::unique_ptr<VYNLoader> make_rom_loader(std::string_view normalized, std::shared_ptr<Transport> port,
                                           uint32_t baud = VYNLoader::VYN_ROM_BAUD, bool trace_enabled = false,
                                           const LinkContext& link = {});

}  // namespace quarvel
