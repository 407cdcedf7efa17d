/*
 * Decides which parts of a flash range need writing by comparing digests from the chip with
 * digests of the data. One search goes from sampled sectors to the whole range, then to regions,
 * then to the sectors of regions that differ. These steps share the sampled answers, the running
 * cost and the list of changed spans, which is filled in address order. The loader entry point
 * adapts the loader to the probe interface and gives no answer when the digest command is not
 * implemented.
 */
#include "quarvel/cmds/skip_unchanged.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <string>

#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/digest.hpp"

namespace quarvel::cmds {

namespace {

constexpr uint64_t REGION = 0x10000;
// A digest request costs its round trip besides the hashing; counted as this many bytes.
constexpr uint64_t REQUEST_COST = 4096;
constexpr uint64_t MIN_BUDGET = 128 * 1024;
// A matching 64 KiB region costs 65536 + 4096 = 69632 and earns 8 * 65536 = 524288 of further
// looking.
constexpr uint64_t UNCHANGED_CREDIT = 8;
constexpr size_t SAMPLES = 4;

class Search {
 public:
  // Keeps references to the probe, the data and the digest text, so all three must outlive the
  // search.
  Search(DigestProbe& probe, uint64_t address, const Bytes& data, uint32_t sector, const std::string& whole_md5)
      : probe_(probe), base_(address), data_(data), sector_(sector), whole_md5_(whole_md5) {}

  std::vector<FlashSpan> run() {
    const uint64_t end = base_ + data_.size();
    if (data_.empty()) return {};
    // For 1 MiB of data this is 262144; below 512 KiB the minimum applies.
    budget_ = std::max<uint64_t>(data_.size() / 4, MIN_BUDGET);

    // A few sectors first: when they all differ, the whole range's digest would only
    // confirm what the write then costs anyway.
    const std::vector<FlashSpan> sectors = split(base_, end, sector_);
    if (sectors.size() >= 2 * SAMPLES) {
      size_t differ = 0;
      for (size_t k = 0; k < SAMPLES; ++k) {
        // Takes the middle of four equal parts: 16 sectors give indexes 2, 6, 10 and 14.
        const FlashSpan& s = sectors[sectors.size() * (2 * k + 1) / (2 * SAMPLES)];
        const bool unchanged = same(s);
        known_[s.begin] = unchanged;
        if (unchanged)
          unchanged_ += s.end - s.begin;
        else
          ++differ;
      }
      if (differ == SAMPLES) return {{base_, end}};
    }
    if (!differ_from_flash(base_, end, whole_md5_.empty() ? md5_hex(data_) : whole_md5_)) return {};

    const std::vector<FlashSpan> regions = split(base_, end, REGION);
    bool all_same = true;
    for (size_t i = 0; i < regions.size(); ++i) {
      const FlashSpan& r = regions[i];
      // No digest is needed where a difference is already certain: the last region after only
      // matching ones, a lone region, or one with a sampled sector that differed.
      const bool inferred = (i + 1 == regions.size() && all_same) || regions.size() == 1 || holds_known_change(r);
      if (!inferred) {
        if (stopped_ || !affordable(r)) {
          // Stopping is final, so later regions are marked without asking. Regions with a known
          // change still go to refine, which can leave out sectors sampled as unchanged.
          stopped_ = true;
          mark(r);
          continue;
        }
        if (same(r)) {
          unchanged_ += r.end - r.begin;
          continue;
        }
      }
      all_same = false;
      refine(r);
    }
    // Moves the list out, so a Search object is good for one run.
    return std::move(changed_);
  }

 private:
  // Compares the sectors of a region known to differ.
  void refine(const FlashSpan& region) {
    const std::vector<FlashSpan> sectors = split(region.begin, region.end, sector_);
    bool all_same = true;
    for (size_t i = 0; i < sectors.size(); ++i) {
      const FlashSpan& s = sectors[i];
      // Sampled sectors are not asked for again, and an unchanged one was credited when it was
      // sampled.
      if (auto k = known_.find(s.begin); k != known_.end()) {
        if (!k->second) {
          all_same = false;
          mark(s);
        }
        continue;
      }
      if (i + 1 == sectors.size() && all_same) {
        mark(s);  // the region differs, and nothing before this sector did
        break;
      }
      if (stopped_ || !affordable(s)) {
        stopped_ = true;
        mark(s);
        continue;
      }
      if (same(s)) {
        unchanged_ += s.end - s.begin;
      } else {
        all_same = false;
        mark(s);
      }
    }
  }

  bool holds_known_change(const FlashSpan& r) const {
    for (auto k = known_.lower_bound(r.begin); k != known_.end() && k->first < r.end; ++k)
      if (!k->second) return true;
    return false;
  }

  // [begin, end) cut at multiples of `unit`.
  static std::vector<FlashSpan> split(uint64_t begin, uint64_t end, uint64_t unit) {
    std::vector<FlashSpan> out;
    for (uint64_t b = begin; b < end;) {
      // Only the first and last pieces can be short: 0x1800 to 0x3800 in units of 0x1000 gives
      // cuts at 0x2000 and 0x3000.
      const uint64_t e = std::min(end, (b / unit + 1) * unit);
      out.push_back({b, e});
      b = e;
    }
    return out;
  }

  bool affordable(const FlashSpan& s) const {
    return spent_ + (s.end - s.begin) + REQUEST_COST <= budget_ + UNCHANGED_CREDIT * unchanged_;
  }

  bool same(const FlashSpan& s) {
    // Charged whatever the answer. The samples are charged too, though they are taken without
    // asking affordable first.
    spent_ += s.end - s.begin + REQUEST_COST;
    const std::span<const uint8_t> part(data_.data() + (s.begin - base_), s.end - s.begin);
    return same_digest(probe_.flash_digest(s.begin, s.end), md5_hex(part));
  }

  // The whole range, whose digest is not charged to the budget.
  bool differ_from_flash(uint64_t begin, uint64_t end, const std::string& local) {
    return !same_digest(probe_.flash_digest(begin, end), local);
  }

  // Merging looks only at the last span, so calls must come in ascending order: 0-4096 followed by
  // 4096-8192 becomes 0-8192.
  void mark(const FlashSpan& s) {
    if (!changed_.empty() && changed_.back().end == s.begin)
      changed_.back().end = s.end;
    else
      changed_.push_back(s);
  }

  DigestProbe& probe_;
  uint64_t base_;
  const Bytes& data_;
  uint32_t sector_;
  const std::string& whole_md5_;
  uint64_t budget_ = 0;
  uint64_t spent_ = 0;
  uint64_t unchanged_ = 0;
  bool stopped_ = false;
  std::map<uint64_t, bool> known_;  // sampled sectors by start: unchanged or not
  std::vector<FlashSpan> changed_;
};

class LoaderProbe : public DigestProbe {
 public:
  explicit LoaderProbe(VYNLoader& loader) : loader_(loader) {}
  std::string flash_digest(uint64_t begin, uint64_t end) override {
    // The probe speaks in begin and end, the loader in address and length.
    return loader_.flash_md5sum(static_cast<uint32_t>(begin), static_cast<uint32_t>(end - begin));
  }

 private:
  VYNLoader& loader_;
};

}  // namespace

std::vector<FlashSpan> changed_spans(DigestProbe& probe, uint64_t address, const Bytes& data, uint32_t sector,
                                     const std::string& whole_md5) {
  return Search(probe, address, data, sector, whole_md5).run();
}

std::optional<std::vector<FlashSpan>> find_changed_sectors(VYNLoader& loader, uint32_t address, const Bytes& data,
                                                           const std::string& whole_md5) {
  LoaderProbe probe(loader);
  try {
    // If the command turns out to be missing, the search is dropped whole and no partial list gets
    // out.
    return changed_spans(probe, address, data, loader.def().FLASH_SECTOR_SIZE, whole_md5);
  } catch (const NotImplementedInROMError&) {
    return std::nullopt;
  }
}

}  // namespace quarvel::cmds
