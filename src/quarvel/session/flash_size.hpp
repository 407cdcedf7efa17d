// Flash size from the JEDEC ID's capacity code, used by the session's flash sizing,
// flash_id and write_flash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {
class VYNLoader;

// Capacity code (bits 16-23 of the JEDEC ID) to flash size text.
const std::map<uint8_t, std::string_view>& DETECTED_FLASH_SIZES();
std::optional<std::string> detected_flash_size(uint32_t capacity_code);

// The flash size text of the attached flash, or none. With `detect` (a flash size of
// "detect" was asked for) it reports what it found, falling back to "4MB" with a warning;
// in Secure Download Mode that case is a FatalError.
std::optional<std::string> detect_flash_size(VYNLoader& loader, bool detect = false);

}  // namespace quarvel
