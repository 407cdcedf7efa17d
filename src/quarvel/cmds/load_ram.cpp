/*
 * Loads an image file for the attached chip, sends its segments to RAM block by block and finishes
 * with the entry point. Each segment needs its own mem_begin before its blocks, whose numbers
 * restart at 0.
 */
#include <algorithm>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::cmds {

void load_ram(VYNLoader& loader, const LoadRamOptions& options) {
  EventSink& ev = loader.events();
  std::unique_ptr<image::BaseFirmwareImage> img = image::LoadFirmwareImage(loader.chip_name(), options.filename, ev);

  ev.stage("ram_boot");
  const uint32_t block = loader.vyn_ram_block();
  for (const image::ImageSegment& seg : img->segments) {
    const auto size = static_cast<uint32_t>(seg.data.size());
    ev.stage("downloading_segment", {{"address", seg.addr}, {"size", size}});
    const auto blocks = static_cast<uint32_t>(div_roundup(size, block));
    loader.mem_begin(size, blocks, block, seg.addr);
    for (uint32_t seq = 0; seq < blocks; ++seq) {
      const size_t from = static_cast<size_t>(seq) * block;
      // The last block may be short: with a block of 0x1800, a segment of 0x1801 bytes goes out as
      // 0x1800 bytes and then 1.
      const size_t to = std::min<size_t>(seg.data.size(), from + block);
      loader.mem_block(std::span<const uint8_t>(seg.data).subspan(from, to - from), seq);
    }
    ev.stage("segment_downloaded", {{"address", seg.addr}, {"size", size}});
  }
  // Sent before mem_finish, so it tells that the segments are loaded, not that the final call
  // succeeded.
  ev.result("load_ram", {{"entry_point", img->entrypoint}, {"segments", img->segments.size()}});
  loader.mem_finish(img->entrypoint);
}

}  // namespace quarvel::cmds
