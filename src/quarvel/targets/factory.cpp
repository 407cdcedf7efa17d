/*
 * Builds loaders from catalogue rows, on a port opened by name or on a transport that is already
 * open. The overloads that take a chip name only find the row and forward to the row overloads.
 */
#include "quarvel/targets/factory.hpp"

namespace quarvel {

std::unique_ptr<VYNLoader> make_rom_loader(const CatalogueEntry& chip, const std::string& port, uint32_t baud,
                                           bool trace_enabled, const LinkContext& link) {
  return std::make_unique<VYNLoader>(port, chip_of(chip), baud, trace_enabled, link);
}

std::unique_ptr<VYNLoader> make_rom_loader(const CatalogueEntry& chip, std::shared_ptr<Transport> port, uint32_t baud,
                                           bool trace_enabled, const LinkContext& link) {
  return std::make_unique<VYNLoader>(std::move(port), chip_of(chip), baud, trace_enabled, link);
}

std::unique_ptr<VYNLoader> make_rom_loader(std::string_view normalized, const std::string& port, uint32_t baud,
                                           bool trace_enabled, const LinkContext& link) {
  const CatalogueEntry* e = find_chip_entry(normalized);
  // An unknown name returns before the port is opened, so nullptr speaks only of the name.
  return e ? make_rom_loader(*e, port, baud, trace_enabled, link) : nullptr;
}

std::unique_ptr<VYNLoader> make_rom_loader(std::string_view normalized, std::shared_ptr<Transport> port, uint32_t baud,
                                           bool trace_enabled, const LinkContext& link) {
  const CatalogueEntry* e = find_chip_entry(normalized);
  // With an unknown name the transport is not passed on, and this function's reference to it is
  // dropped on return.
  return e ? make_rom_loader(*e, std::move(port), baud, trace_enabled, link) : nullptr;
}

}  // namespace quarvel
