// Finding the sectors of a flash range that differ from the data meant for it, by asking
// the chip for digests of ever smaller regions, so that a write can leave the rest alone.
// It works on plain ranges (an address and the bytes for it), whatever decides them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/util/errors.hpp"

namespace quarvel {
class VYNLoader;

namespace cmds {

// Flash bytes [begin, end).
struct FlashSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool operator==(const FlashSpan&) const = default;
};

// The digests the search asks for, as flash ranges; for tests and the cost rule below.
struct DigestProbe {
  // The chip's digest of flash [begin, end), lower-case hex or raw text as it came.
  virtual std::string flash_digest(uint64_t begin, uint64_t end) = 0;
  virtual ~DigestProbe() = default;
};

// The parts of [address, address + data.size()) whose sectors (of `sector` bytes, counted
// from flash address 0) hold other bytes than `data`, each clipped to the range, in
// address order, touching runs merged into one. Empty when the whole range is unchanged.
//
// Four sectors spread over the range are compared first (in a range of at least eight
// sectors): when all four differ, changes are taken to be everywhere and the whole range
// as changed, since then looking costs more than it saves. Otherwise the whole range is
// compared, and when it differs it is split into 64 KiB regions and a region that differs into
// sectors (a sector's digest costs little beside writing it). Looking keeps to a budget: a
// quarter of the range (at least 128 KiB) in digests below the whole range, plus eight
// times what it has found unchanged; what it cannot afford to look at is taken as changed. The last part of a differing
// range is taken as changed without a digest when all parts before it were unchanged. `whole_md5`, when given, is the
// MD5 of `data` (lower-case hex), already at hand.
std::vector<FlashSpan> changed_spans(DigestProbe& probe, uint64_t address, const Bytes& data, uint32_t sector = 4096,
                                     const std::string& whole_md5 = {});

// changed_spans through the loader's flash digest command; none when the loader has no
// such command.
std::optional<std::vector<FlashSpan>> find_changed_sectors(VYNLoader& loader, uint32_t address, const Bytes& data,
                                                           const std::string& whole_md5 = {});

}  // namespace cmds
}  // namespace quarvel
