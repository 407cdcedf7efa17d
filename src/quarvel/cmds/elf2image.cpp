// elf2image: converts a linked ELF executable into the chosen chip's image format.
#include "quarvel/cmds/operations.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/elf_file.hpp"
#include "quarvel/image/flash_params.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::cmds {

using namespace quarvel::image;

namespace {
// The largest flash size any chip of the catalogue knows.
const FlashParam& largest_flash_size() {
  // The result refers into the catalogue and is not a copy; among equal sizes the first one met
  // wins. At least one chip must list a flash size for there to be a result.
  const FlashParam* most = nullptr;
  for (const ChipDef* chip : ROM_LIST)
    for (const FlashParam& size : chip->FLASH_SIZES)
      if (!most || flash_size_bytes(size.name) > flash_size_bytes(most->name)) most = &size;
  return *most;
}
}  // namespace

// The image object is made first because the page size, flash tables, merging and default output
// name all come from it. Options and segments are then laid on it, and the file is written only
// after merge_adjacent_segments and verify.
void elf2image(const Elf2ImageOptions& options, EventSink& events) {
  const std::string& input = options.input;
  ELFFile elf(input, events);
  std::string chip = options.chip;
  if (chip == "auto") chip = "vyn5170";
  events.stage("creating_image", {{"chip", chip}});
  const bool ram_only = options.ram_only_header;
  if (ram_only) events.stage("rom_segments_hidden");

  std::unique_ptr<BaseFirmwareImage> image;
  const ChipDef* row = find_chip(strip_chip_name(chip));
  // A null row takes this branch too. The row->quirks access below relies on new_bootloader_image
  // having thrown for such a name.
  if (!row || row->IS_VYN71_FAMILY) {
    image = new_bootloader_image(chip);  // refuses a chip outside the catalogue
    auto& v = dynamic_cast<VYN71FirmwareImage&>(*image);
    if (row->quirks.IMAGE_SECURE_PAD_V1 && options.secure_pad) v.secure_pad = "1";
    // Tested second, so version 2 wins when both padding options are set.
    if (options.secure_pad_v2) v.secure_pad = "2";
    v.min_rev = uint8_t(options.min_rev);
    v.min_rev_full = uint16_t(options.min_rev_full);
    v.max_rev_full = uint16_t(options.max_rev_full);
    v.ram_only_header = ram_only;
    v.append_digest = options.append_digest;
  } else {
    const int64_t version = options.version;
    if (version == 1)
      image = std::make_unique<VYN5170ROMFirmwareImage>();
    else if (version == 2)
      image = std::make_unique<VYN5170V2FirmwareImage>();
    else if (version == 3)
      image = std::make_unique<VYN5170V3FirmwareImage>();
    else
      throw FatalError("Unknown image version " + std::to_string(version) + " (choose from 1, 2, 3)");
  }

  image->events = &events;
  image->entrypoint = elf.entrypoint;
  const std::string& mode = options.flash_mode;
  auto mode_code = flash_mode_code(mode);
  if (!mode_code) throw FatalError("Unknown flash mode '" + mode + "'");
  image->flash_mode = *mode_code;

  if (const auto& page = options.flash_mmu_page_size) image->set_mmu_page_size(uint32_t(flash_size_bytes(*page)));

  image->segments.clear();
  // Sections are used unless segments are asked for. The entries are moved, not copied, so the
  // list they came from must not be read for its contents afterwards.
  for (auto& s : options.use_segments ? elf.segments() : elf.sections()) image->segments.push_back(std::move(s));

  if (const auto& pad = options.pad_to_size) {
    image->pad_to_size = flash_size_bytes(*pad);
    // Padding is meant for a flash: a block larger than any flash only fills the disk.
    const FlashParam& largest = largest_flash_size();
    if (image->pad_to_size > flash_size_bytes(largest.name))
      throw FatalError("--pad-to-size " + *pad + " is larger than the largest flash size, " +
                       std::string(largest.name));
  }

  const ChipDef& tables = image->rom_loader();
  // The two codes share one byte, size in the upper four bits and frequency in the lower four, so
  // adding them joins them: 0x20 and 0x0F give 0x2F.
  image->flash_size_freq =
      uint8_t(parse_flash_size_arg(tables, options.flash_size) + parse_flash_freq_arg(tables, options.flash_freq));

  // A missing offset and an offset of zero both leave the image without an ELF hash.
  if (const auto& off = options.elf_sha256_offset; off && *off != 0) {
    // Tested before the cast below, which would turn -1 into a huge unsigned offset.
    if (*off < 0) throw FatalError("--elf-sha256-offset must not be negative");
    image->elf_sha256 = elf.sha256();
    image->elf_sha256_offset = uint64_t(*off);
  }

  // The count is kept so that the drop can be reported: 7 segments before and 5 after give a count
  // of 2.
  const size_t before = image->segments.size();
  image->merge_adjacent_segments();
  if (image->segments.size() < before) {
    size_t n = before - image->segments.size();
    events.stage("sections_merged", {{"count", n}});
  }
  image->verify();

  const std::string output = options.output.value_or(image->default_output_name(input));
  image->save(output);
  events.result("image_created", {{"chip", chip}, {"output", output}});
}

}  // namespace quarvel::cmds
