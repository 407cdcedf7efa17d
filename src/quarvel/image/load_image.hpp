// Picking the image format class for a chip, to read an image or to build a new one.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "quarvel/image/firmware_image.hpp"
#include "quarvel/image/vyn5170_image.hpp"
#include "quarvel/image/vyn71_image.hpp"

namespace quarvel::image {

// A new, empty instance of the chip's bootloader image class (BOOTLOADER_IMAGE); the
// chip name may be in any form. FatalError for a chip outside the catalogue.
std::unique_ptr<BaseFirmwareImage> new_bootloader_image(std::string_view chip);

// Loads an image for the chip from a path (opened and closed here) or from a stream
// (read from its current position; for the VYN5170 from position 0 after the magic test).
// Warnings met while reading go to `events`, which the image keeps for later saving.
std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, const std::string& path,
                                                     EventSink& events = null_events());
std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, std::istream& in,
                                                     EventSink& events = null_events());
// Convenience for callers holding the image in memory.
std::unique_ptr<BaseFirmwareImage> load_firmware_image_from_bytes(std::string_view chip, const Bytes& data,
                                                                  EventSink& events = null_events());

}  // namespace quarvel::image
