#pragma once
// Builds the ROM loader object of a catalogue chip.
#include <memory>
#include <string>
#include <string_view>

#include "quarvel/loader/loader.hpp"
#include "quarvel/targets/catalogue.hpp"

namespace quarvel {

// Opens `port` by name (FatalError "Could not open ..." when that fails).
std::unique_ptr<VYNLoader> make_rom_loader(const CatalogueEntry& chip, const std::string& port,
                                           uint32_t baud = VYNLoader::VYN_ROM_BAUD, bool trace_enabled = false);
// Takes a port that is already open (detection hands its port over this way).
std::unique_ptr<VYNLoader> make_rom_loader(const CatalogueEntry& chip, std::shared_ptr<Transport> port,
                                           uint32_t baud = VYNLoader::VYN_ROM_BAUD, bool trace_enabled = false);

// By normalized name; nullptr when the name is not in the catalogue.
std::unique_ptr<VYNLoader> make_rom_loader(std::string_view normalized, const std::string& port,
                                           uint32_t baud = VYNLoader::VYN_ROM_BAUD, bool trace_enabled = false);
std::unique_ptr<VYNLoader> make_rom_loader(std::string_view normalized, std::shared_ptr<Transport> port,
                                           uint32_t baud = VYNLoader::VYN_ROM_BAUD, bool trace_enabled = false);

// Whether `loader` is an object of the chip's ROM loader class or of a class derived from
// it (its own stub loader class is; VYN71-M7(beta)'s VYN71-M5 stub loader is not).
bool is_of_rom_class(const CatalogueEntry& chip, const VYNLoader& loader);

}  // namespace quarvel
