/*
 * Works out which flash ranges a write run will fill and erase, and refuses the run while flash is
 * still untouched. plan_writes first derives the ranges, block size and erase request of one file
 * after another, then checks the finished list against the flash end and the files against each
 * other, throwing FatalError on a conflict. Plans keep the order of the input, so writes[i]
 * belongs to files[i], and the last check relies on that order being the order of writing.
 * plan_part derives a narrower plan from a finished one, for rewriting a single stretch of a file.
 * Ranges are half-open: `end` is the first address not included.
 */
#include "quarvel/cmds/write_plan.hpp"

#include <algorithm>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::cmds {

namespace {

uint64_t round_down(uint64_t v, uint64_t unit) { return v / unit * unit; }
uint64_t round_up(uint64_t v, uint64_t unit) { return div_roundup(v, unit) * unit; }

// Widens a byte range to whole sectors: 0x1100 to 0x2100 with 0x1000 sectors becomes 0x1000 to
// 0x3000. An empty range stays empty instead of claiming a sector.
FlashRange covering(uint64_t start, uint64_t end, uint32_t sector) {
  if (end <= start) return {};
  return {round_down(start, sector), round_up(end, sector)};
}

using ull = unsigned long long;

// Shows the last address included, hence the minus one; the range must not be empty.
std::string range_text(const FlashRange& r) {
  return strf("0x%08llx to 0x%08llx", static_cast<ull>(r.start), static_cast<ull>(r.end - 1));
}

// The largest block (a power of two no larger than the loader's) whose last one ends
// inside the file's sectors: an encrypted 0xFF pad is not 0xFF on the flash, so it
// must not land on bytes that were not erased for this file.
uint32_t encrypted_block_size(uint64_t address, uint64_t padded_len, uint64_t sectors_end, uint32_t write_size,
                              uint32_t align) {
  // For 0x110 bytes at 0x1E00 with sectors ending at 0x2000, a 0x400 block would reach 0x2200, so
  // the size is halved to 0x200, which ends exactly at 0x2000.
  for (uint32_t b = write_size; b > align; b /= 2) {
    if ((b & (b - 1)) != 0) break;
    if (address + round_up(padded_len, b) <= sectors_end) return b;
  }
  // The alignment itself fits, since the padded length is a multiple of it and ends within the
  // sectors.
  return align;
}

// The erase word that makes a loader counting erases its own way erase exactly `want`,
// or else the smallest one whose erase holds it; the erased range comes back in `erased`.
uint32_t own_count_erase_word(uint64_t (*erase_count)(uint32_t, uint32_t), uint32_t address, const FlashRange& want,
                              uint32_t sector, FlashRange& erased) {
  const uint64_t sectors = (want.end - want.start) / sector;
  std::optional<uint32_t> best;
  // Tries erase words one sector apart, starting at zero, because the loader may erase more or
  // less than the word says. The search goes 16 sectors beyond the wanted count.
  for (uint64_t n = 0; n <= sectors + 16; ++n) {
    const auto word = static_cast<uint32_t>(n * sector);
    const FlashRange r = covering(address, address + erase_count(address, word), sector);
    if (!r.contains(want)) continue;
    // Both ranges start at the sector holding `address`, so an equal end means an exact match.
    if (r.end == want.end) {
      erased = r;
      return word;
    }
    if (!best) {
      best = word;
      erased = r;
    }
  }
  return best.value_or(0);
}

}  // namespace

PlannedWrite plan_part(const PlannedWrite& w, const FlashRange& part, const WritePath& path) {
  const uint32_t sector = path.sector_size;
  PlannedWrite p = w;
  p.file.address = static_cast<uint32_t>(part.start);
  p.file.length = part.end - part.start;
  // The part is cut from data that is already padded, so it gets no padding of its own.
  p.data = p.padded = part;
  p.announced = p.erased = covering(part.start, part.end, sector);
  p.block_size = path.write_size;
  p.programmed = p.compress ? p.padded : FlashRange{part.start, part.start + round_up(p.file.length, p.block_size)};
  // The values copied from the whole file's plan were computed for its full length and must not be
  // used for a part.
  p.defl_write_size.reset();
  p.erase_size.reset();
  if (!path.stub) {
    if (p.compress) {
      const uint64_t blocks_len = round_up(p.file.length, path.write_size);
      const uint64_t sectors_len = p.announced.end - part.start;
      if (blocks_len > sectors_len) p.defl_write_size = static_cast<uint32_t>(sectors_len);
    } else if (path.erase_count) {
      p.erase_size = own_count_erase_word(path.erase_count, p.file.address, p.announced, sector, p.erased);
    }
  }
  return p;
}

WritePlan plan_writes(const std::vector<PlanFile>& files, const WritePath& path) {
  WritePlan plan;
  const uint32_t sector = path.sector_size;
  for (const PlanFile& f : files) {
    PlannedWrite w;
    w.file = f;
    w.compress = path.compress && !f.encrypted;
    w.block_size = path.write_size;
    // An empty file still gets an entry, with no ranges set, so that indexes keep matching the
    // caller's list.
    if (f.length == 0) {
      plan.writes.push_back(std::move(w));
      continue;
    }
    const uint64_t align = f.encrypted ? path.encrypted_align : 4;
    const uint64_t padded_len = round_up(f.length, align);
    w.data = {f.address, f.address + f.length};
    w.padded = {f.address, f.address + padded_len};
    w.announced = covering(w.padded.start, w.padded.end, sector);
    w.erased = w.announced;
    if (f.encrypted)
      w.block_size =
          encrypted_block_size(f.address, padded_len, w.announced.end, path.write_size, static_cast<uint32_t>(align));
    // Uncompressed data goes out in whole blocks, so the last one can run beyond the padded end:
    // 0x110 bytes in 0x400 blocks program 0x400.
    w.programmed = w.compress ? w.padded : FlashRange{f.address, f.address + round_up(padded_len, w.block_size)};

    if (!path.stub) {
      if (w.compress) {
        // The ROM erases what the begin's size covers, which is whole blocks by
        // default: ask for no more than the file's own sectors.
        const uint64_t blocks_len = round_up(padded_len, path.write_size);
        const uint64_t sectors_len = w.announced.end - f.address;
        // With 0x110 bytes at 0x1E00 and 0x400 blocks, the default would cover 0x400 bytes, but
        // the file's sector ends after 0x200, so 0x200 is requested.
        if (blocks_len > sectors_len) w.defl_write_size = static_cast<uint32_t>(sectors_len);
      } else if (path.erase_count) {
        // Also replaces `erased` with what this loader will really erase, which the checks below
        // compare with `announced`.
        w.erase_size = own_count_erase_word(path.erase_count, f.address, w.announced, sector, w.erased);
      }
    }
    plan.writes.push_back(std::move(w));
  }

  // Every check runs before anything is erased.
  const std::vector<PlannedWrite>& ws = plan.writes;
  // When the flash size is unknown, the fit checks are skipped.
  if (path.flash_end) {
    const uint64_t end = *path.flash_end;
    for (const PlannedWrite& w : ws) {
      if (w.skipped()) continue;
      const PlanFile& f = w.file;
      if (w.data.end > end) {
        throw FatalError(
            strf("File %s (length %llu) at offset %u will not fit in %llu bytes of flash. Use --flash_size "
                 "argument, or change flashing address.",
                 f.name.c_str(), static_cast<ull>(f.length), f.address, static_cast<ull>(end)));
      }
      // A file whose data fits can still reach too far through its padding, its erase or, when
      // encrypted, the tail of its last block.
      const uint64_t reach = std::max({w.padded.end, w.erased.end, f.encrypted ? w.programmed.end : 0});
      if (reach > end) {
        throw FatalError(strf(
            "File %s (length %llu) at offset %u would be written or erased up to 0x%llx, past the end of the "
            "%llu bytes of flash (where addresses wrap to its start). Use --flash_size argument, or change "
            "flashing address.",
            f.name.c_str(), static_cast<ull>(f.length), f.address, static_cast<ull>(reach - 1), static_cast<ull>(end)));
      }
    }
  }
  for (size_t i = 0; i < ws.size(); ++i) {
    for (size_t j = i + 1; j < ws.size(); ++j) {
      // Compares whole sectors, not bytes: 0x100 bytes at 0x1000 and a file at 0x1800 don't touch,
      // yet both need the sector at 0x1000.
      if (!ws[i].announced.overlaps(ws[j].announced)) continue;
      const PlannedWrite& a = ws[i].file.address <= ws[j].file.address ? ws[i] : ws[j];
      const PlannedWrite& b = &a == &ws[i] ? ws[j] : ws[i];
      throw FatalError(
          strf("Files %s at 0x%x and %s at 0x%x share the flash sector at 0x%llx: writing one would "
               "erase the other.",
               a.file.name.c_str(), a.file.address, b.file.name.c_str(), b.file.address,
               static_cast<ull>(std::max(a.announced.start, b.announced.start))));
    }
  }
  // An erase that runs past the file's own sectors is harmless only over sectors that a
  // later file of this run erases and writes anyway.
  for (size_t i = 0; i < ws.size(); ++i) {
    const PlannedWrite& w = ws[i];
    if (w.skipped() || w.erased.end <= w.announced.end) continue;
    const FlashRange extra{w.announced.end, w.erased.end};
    // Files earlier in the list are already on the flash by then, so this holds even after a full
    // erase.
    for (size_t j = 0; j < i; ++j) {
      if (!ws[j].announced.overlaps(extra)) continue;
      throw FatalError(
          strf("Writing %s at 0x%x makes this loader erase %s, over %s at 0x%x written before it. Write the files in "
               "another order or at other addresses, or write through the stub.",
               w.file.name.c_str(), w.file.address, range_text(w.erased).c_str(), ws[j].file.name.c_str(),
               ws[j].file.address));
    }
    // After a full erase, the extra sectors hold nothing that this run has to keep.
    if (path.erase_all) continue;
    uint64_t covered = extra.start;
    // Later files may come in any address order, so passes repeat until one adds nothing. For
    // extra sectors 0x3000 to 0x5000, with later files at 0x4000 and then 0x3000 of one sector
    // each, the first pass reaches 0x4000 and the second 0x5000.
    for (bool grew = true; grew && covered < extra.end;) {
      grew = false;
      for (size_t j = i + 1; j < ws.size(); ++j) {
        if (ws[j].announced.start <= covered && covered < ws[j].announced.end) {
          covered = ws[j].announced.end;
          grew = true;
        }
      }
    }
    // A gap here means a sector would be erased that no later file fills again.
    if (covered < extra.end) {
      throw FatalError(
          strf("Writing %s at 0x%x makes this loader erase %s, past the sectors the file needs (%s), and no begin "
               "request avoids it. Pad the file to an even number of sectors, give --erase-all, or write through "
               "the stub.",
               w.file.name.c_str(), w.file.address, range_text(w.erased).c_str(), range_text(w.announced).c_str()));
    }
  }
  return plan;
}

}  // namespace quarvel::cmds
