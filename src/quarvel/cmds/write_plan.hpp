// The write plan of one write_flash run: for every file, the bytes it holds, the bytes
// written once padded, the sectors announced and the range the chip really erases on
// the path chosen, and the sizes to send in each begin request so that both agree.
// It is computed, and every check on it made, before the first erase, so that a run
// that would wipe a neighbour stops before anything is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::cmds {

// A half-open byte range [start, end) of flash.
struct FlashRange {
  uint64_t start = 0;
  uint64_t end = 0;

  bool empty() const { return end <= start; }
  bool overlaps(const FlashRange& o) const { return !empty() && !o.empty() && start < o.end && o.start < end; }
  bool contains(const FlashRange& o) const { return o.empty() || (start <= o.start && o.end <= end); }
};

// What the loader and the command chose for this run.
struct WritePath {
  bool stub = true;
  bool compress = true;  // the command's setting; an encrypted file is never compressed
  uint32_t write_size = 0x4000;
  uint32_t sector_size = 0x1000;
  uint32_t encrypted_align = 16;
  // How the loader counts what a begin erases (the chip's, VYNLoader::erase_count);
  // nullptr: the sectors covering the begin's offset and size.
  uint64_t (*erase_count)(uint32_t offset, uint32_t erase_size) = nullptr;
  std::optional<uint64_t> flash_end;  // unknown: fit checks are skipped
  bool erase_all = false;             // the whole flash is erased first
};

// One file of the run, in write order.
struct PlanFile {
  std::string name;
  uint32_t address = 0;
  uint64_t length = 0;
  bool encrypted = false;
};

struct PlannedWrite {
  PlanFile file;
  bool compress = false;
  FlashRange data;        // the file's bytes
  FlashRange padded;      // after padding to 4 bytes or to the encryption alignment
  FlashRange announced;   // the sectors the padded data touches
  FlashRange erased;      // what the chip erases on this path (may run past the flash end)
  FlashRange programmed;  // what the blocks program, the last block's 0xFF padding included
  uint32_t block_size = 0;
  // Size word of a compressed begin, and erase word of a plain begin, when they differ
  // from what the loader would send on its own.
  std::optional<uint32_t> defl_write_size;
  std::optional<uint32_t> erase_size;

  bool skipped() const { return file.length == 0; }  // an empty file writes nothing
};

struct WritePlan {
  std::vector<PlannedWrite> writes;
};

// The plan of `files` (in write order) on `path`, checked: files sharing a sector,
// files or erases that do not fit the flash, and erases that reach past a file's
// sectors into flash that no later file of the run erases, raise FatalError.
WritePlan plan_writes(const std::vector<PlanFile>& files, const WritePath& path);

// The write of `part` alone, a stretch of the padded bytes of the unencrypted write `w` that
// starts and ends on a sector boundary or at w's own ends, on the same path: announced and
// erased as the sectors it covers (the begin sized for that, as for a whole file).
PlannedWrite plan_part(const PlannedWrite& w, const FlashRange& part, const WritePath& path);

}  // namespace quarvel::cmds
