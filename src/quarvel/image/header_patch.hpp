// Rewrites the flash mode and size/frequency bytes of a bootloader image that is about
// to be written at the chip's bootloader offset, so one bootloader binary serves boards
// with different flash chips. Shared by flash writing, verification and merge_bin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarvel/cli/options.hpp"
#include "quarvel/loader/chip.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel::image {

// Returns `data`, with bytes 2 and 3 replaced when the patch applies. Reads the
// options flash_mode, flash_freq and flash_size ("keep", or absent, leaves a setting).
Bytes update_image_flash_params(const ChipDef& chip, uint32_t address, const Options& args, Bytes data);

// False when update_image_flash_params would return data at this address unchanged
// without looking at it (not the bootloader offset, or every setting "keep").
bool header_patch_may_apply(const ChipDef& chip, uint32_t address, const Options& args);

void print_keep_warning(uint32_t address, std::string_view setting, std::string_view option, std::string_view value);

}  // namespace quarvel::image
