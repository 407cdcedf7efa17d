// merge_bin: combines binaries meant for several flash addresses into one raw, UF2 or
// Intel HEX file, with the bootloader header patch applied on the way.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "quarvel/cmds/operations.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/header_patch.hpp"
#include "quarvel/image/intel_hex.hpp"
#include "quarvel/image/uf2_writer.hpp"
#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::cmds {

using namespace quarvel::image;

namespace {

std::string chip_choices() {
  std::string s;
  for (auto n : CHIP_LIST) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return s;
}

// The path is preferred and the name is the fallback; this text is also what the file is opened by
// when the pair has no handle.
const std::string& shown_name(const AddrFilename& p) { return p.path.empty() ? p.name : p.path; }

// Copies an input that the header patch leaves alone straight into the output.
void copy_input(const AddrFilename& p, AtomicOutputFile& out) {
  // Shares the pair's handle when there is one. A file opened here gets a deleter that closes it
  // on every way out, including a throw.
  std::shared_ptr<std::FILE> owned = p.file;
  if (!owned) {
    owned.reset(std::fopen(shown_name(p).c_str(), "rb"), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    if (!owned) throw_open_error(shown_name(p));
  }
  std::FILE* f = owned.get();
  // The handle may have been read before, so its position cannot be relied on.
  std::rewind(f);
  // Copying in 1 MiB blocks keeps a large input from being held in memory whole.
  Bytes block(1 << 20);
  size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) out.write(block.data(), n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  if (std::ferror(f)) throw FatalError("Cannot read " + shown_name(p));
}

uint64_t file_length(std::FILE* f) {
  struct stat st {};
  return ::fstat(::fileno(f), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

Bytes read_input(const AddrFilename& p) {
  if (!p.file) return read_file(shown_name(p));
  std::FILE* f = p.file.get();
  // The length is found by seeking to the end, so a handle that cannot seek is refused here.
  if (std::fseek(f, 0, SEEK_END) != 0) throw FatalError("Cannot read " + shown_name(p));
  long size = std::ftell(f);
  std::rewind(f);
  Bytes data(size > 0 ? size_t(size) : 0);
  size_t got = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), f);
  // A short read is an error, so a partly read input is never merged.
  if (got != data.size()) throw FatalError("Cannot read " + shown_name(p));
  return data;
}

}  // namespace

// All formats share the checks on chip, order and range, which come before any output is opened.
// The format then decides how the sorted inputs are written.
void merge_bin(const MergeBinOptions& options, EventSink& events) {
  const std::string& chip_name = options.chip;
  // There is no connected device to detect the chip from, so "auto" cannot be resolved.
  if (chip_name == "auto") throw FatalError("Please specify the chip argument (choose from " + chip_choices() + ")");
  const ChipDef* chip = find_chip(chip_name);
  if (!chip) throw FatalError("Invalid chip choice: '" + chip_name + "' (choose from " + chip_choices() + ")");

  std::vector<AddrFilename> pairs = options.files;
  // The sort works on a copy of the options' list. Being stable, it keeps inputs with equal
  // addresses in the order given.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  if (pairs.empty()) throw FatalError("No input files specified");
  const uint64_t target_offset = options.target_offset;
  // After sorting, testing the first address covers them all, which keeps the subtraction in the
  // raw branch from wrapping below zero.
  if (pairs.front().address < target_offset)
    throw FatalError(strfmt("Output file target offset is 0x%llx. Input file offset 0x%x is before this.",
                            (unsigned long long)target_offset, pairs.front().address));

  // Flash addresses are 32-bit: an input that runs past 4 GiB would wrap in a UF2 block
  // address and make a raw file larger than any flash.
  for (const auto& p : pairs) {
    uint64_t length = p.file ? file_length(p.file.get()) : get_file_size(shown_name(p));
    // The sum is taken in 64 bits. An input may end exactly at the limit: 0xFFFFF000 with length
    // 0x1000 passes, and one byte more is refused.
    if (p.address + length > 0x100000000ull)
      throw FatalError(strfmt("File %s (length %llu) at offset 0x%x reaches past the 32-bit address space.",
                              shown_name(p).c_str(), (unsigned long long)length, p.address));
  }

  const std::string& output = options.output;
  const std::string& format = options.format;
  // Reads the whole input into memory and returns it with the header patch applied where it is
  // due; every format uses it.
  auto patched = [&](const AddrFilename& p) {
    return update_image_flash_params(*chip, p.address, options.flash, read_input(p), events);
  };

  if (format == "uf2") {
    const std::optional<int64_t>& chunk = options.chunk_size;
    UF2Writer writer(chip->UF2_FAMILY_ID, output, chunk, !options.md5_disable);
    for (const auto& p : pairs) {
      events.stage("adding_file", {{"file", shown_name(p)}, {"address", p.address}});
      writer.add_file(p.address, patched(p));
    }
    writer.close();
    events.result("merged", {{"format", "uf2"}, {"bytes", writer.size()}, {"output", output}});
  } else if (format == "hex") {
    // Blocks keep their absolute flash addresses, as in UF2. The target offset shifts positions
    // only in a raw file; here it is just the lower bound and a reported value.
    std::vector<HexBlock> blocks;
    for (const auto& p : pairs) blocks.push_back({p.address, patched(p)});
    const std::string text = intel_hex_text(blocks);
    write_file_atomic(output, Bytes(text.begin(), text.end()));
    events.result("merged",
                  {{"format", "hex"}, {"bytes", text.size()}, {"output", output}, {"target_offset", target_offset}});
  } else if (format == "raw") {
    AtomicOutputFile out(output);
    for (const auto& p : pairs) {
      // Position in the file, counted from the target offset. With an offset of 0x1000 and 0x5000
      // bytes written, an input for 0x8000 belongs at 0x7000, so 0x2000 bytes of 0xFF, the value
      // of erased flash, go in first.
      uint64_t at = p.address - target_offset;
      if (out.size() < at) out.fill(0xFF, at - out.size());
      // Only an input that the patch may change is read whole; the others are streamed.
      if (header_patch_may_apply(*chip, p.address, options.flash))
        out.write(patched(p));
      else
        copy_input(p, out);
    }
    if (const auto& fill = options.fill_flash_size) {
      // The fill stops where the flash ends, not at the full flash size: 4 MiB with an offset of
      // 0x1000 gives 0x3FF000. The minimum keeps an offset beyond the flash from wrapping and
      // makes the end 0.
      uint64_t end = flash_size_bytes(*fill) - std::min<uint64_t>(target_offset, flash_size_bytes(*fill));
      if (out.size() < end) out.fill(0xFF, end - out.size());
    }
    uint64_t written = out.size();
    out.commit();
    events.result("merged",
                  {{"format", "raw"}, {"bytes", written}, {"output", output}, {"target_offset", target_offset}});
  } else {
    throw FatalError("Unknown output format '" + format + "' (choose from raw, uf2, hex)");
  }
}

}  // namespace quarvel::cmds
