// Rewrites the flash mode and size/frequency bytes of a bootloader image that is about
// to be written at the chip's bootloader offset, so one bootloader binary serves boards
// with different flash chips. Shared by flash writing, verification and merge_bin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarvel/loader/chip.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel::image {

// The flash settings a bootloader header is rewritten to; "keep" leaves one as it is.
struct FlashHeaderSettings {
  std::string mode = "keep";
  std::string freq = "keep";
  std::string size = "keep";
};

// Returns `data`, with bytes 2 and 3 replaced when the patch applies. What it changed or
// refused to change is reported to `events`.
Bytes update_image_flash_params(const ChipDef& chip, uint32_t address, const FlashHeaderSettings& flash, Bytes data,
                                EventSink& events = null_events());

// False when update_image_flash_params would return data at this address unchanged
// without looking at it (not the bootloader offset, or every setting "keep").
bool header_patch_may_apply(const ChipDef& chip, uint32_t address, const FlashHeaderSettings& flash);

}  // namespace quarvel::image
