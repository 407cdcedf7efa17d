// Flash size from the JEDEC ID's capacity code, used by the device set-up, flash_id and
// write_flash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/cli/options.hpp"

namespace quarvel {
class VYNLoader;

namespace cmds {

// Capacity code (bits 16-23 of the JEDEC ID) to flash size text.
const std::map<uint8_t, std::string_view>& DETECTED_FLASH_SIZES();
std::optional<std::string> detected_flash_size(uint32_t capacity_code);

// The flash size text of the attached flash, or none. With an options record whose
// flash_size is "detect" it prints what it found (falling back to "4MB" with a warning)
// and stores the result there; in Secure Download Mode that case is a FatalError.
std::optional<std::string> detect_flash_size(VYNLoader& loader, Options* args = nullptr);

}  // namespace cmds
}  // namespace quarvel
