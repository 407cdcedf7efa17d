// Any catalogue chip's ROM loader on a fake chip.
#pragma once

#include "printing_events.hpp"
#include "quarvel/targets/factory.hpp"
#include "unit_targets/fake_chip.hpp"

namespace quarvel::targets_test {

// VYN71 eFuse word n
constexpr uint32_t W(unsigned n) { return 0x3FF5A000 + 4 * n; }

struct ChipRig {
  explicit ChipRig(std::string_view name, const LinkContext& link = {})
      : port(std::make_shared<MemoryTransport>()),
        chip(port),
        loader(make_rom_loader(name, port, VYNLoader::VYN_ROM_BAUD, false, link)) {
    chip.status_bytes = loader->def().STATUS_BYTES_LENGTH;
    loader->set_events(quarvel::printed_events());
  }
  std::shared_ptr<MemoryTransport> port;
  FakeChip chip;
  std::unique_ptr<VYNLoader> loader;
};

}  // namespace quarvel::targets_test
