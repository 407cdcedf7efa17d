#pragma once
// Chip detection for --chip auto: connects through the generic loader, asks the chip who
// it is and returns a connected loader of the matching catalogue chip.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/loader/loader.hpp"

namespace quarvel {

// FatalError when the chip cannot be reached or is not recognised. The returned object
// is marked for Secure Download Mode where that applies, and is in stub state when a
// stub flasher was found already running.
std::unique_ptr<VYNLoader> detect_chip(const std::string& port = std::string(VYNLoader::DEFAULT_PORT),
                                       uint32_t baud = VYNLoader::VYN_ROM_BAUD,
                                       std::string_view connect_mode = "default_reset", bool trace_enabled = false,
                                       std::optional<int> connect_attempts = std::nullopt, const LinkContext& link = {},
                                       EventSink& events = null_events());
// The same on a port that is already open (library callers, tests). The loaders made on
// the way report to `events`, and so does the one returned.
std::unique_ptr<VYNLoader> detect_chip(std::shared_ptr<Transport> port, uint32_t baud = VYNLoader::VYN_ROM_BAUD,
                                       std::string_view connect_mode = "default_reset", bool trace_enabled = false,
                                       std::optional<int> connect_attempts = std::nullopt, const LinkContext& link = {},
                                       EventSink& events = null_events());

}  // namespace quarvel
