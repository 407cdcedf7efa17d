/*
 * Turns the capacity byte of the flash chip's JEDEC ID into a size text by table lookup. A code
 * without an entry gives no size, and detect_flash_size replaces that by a default only when
 * detection was asked for.
 */
#include "quarvel/session/flash_size.hpp"

#include <string>

#include "quarvel/loader/loader.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel {

const std::map<uint8_t, std::string_view>& DETECTED_FLASH_SIZES() {
  static const std::map<uint8_t, std::string_view> table{
      {0x12, "256KB"}, {0x13, "512KB"}, {0x14, "1MB"},   {0x15, "2MB"},   {0x16, "4MB"},   {0x17, "8MB"},
      {0x18, "16MB"},  {0x19, "32MB"},  {0x1A, "64MB"},  {0x1B, "128MB"}, {0x1C, "256MB"}, {0x20, "64MB"},
      {0x21, "128MB"}, {0x22, "256MB"}, {0x32, "256KB"}, {0x33, "512KB"}, {0x34, "1MB"},   {0x35, "2MB"},
      {0x36, "4MB"},   {0x37, "8MB"},   {0x38, "16MB"},  {0x39, "32MB"},  {0x3A, "64MB"},
  };
  return table;
}

std::optional<std::string> detected_flash_size(uint32_t capacity_code) {
  // Checked before the cast, which would cut 0x116 to 0x16 and so report 4MB.
  if (capacity_code > 0xFF) return std::nullopt;
  const auto& t = DETECTED_FLASH_SIZES();
  auto it = t.find(static_cast<uint8_t>(capacity_code));
  if (it == t.end()) return std::nullopt;
  return std::string(it->second);
}

std::optional<std::string> detect_flash_size(VYNLoader& loader, bool detect) {
  if (loader.secure_download_mode) {
    if (detect) {
      throw FatalError(
          "Detecting flash size is not supported in secure download mode. Need to manually specify flash size.");
    }
    // A size that was not asked for is simply left unknown, so callers must be ready for none.
    return std::nullopt;
  }
  const uint32_t id = loader.flash_id();
  // Not masked to one byte: any bits above 23 stay in and make the lookup fail. An ID whose third
  // byte is 0x16 gives "4MB".
  const uint32_t size_id = id >> 16;
  std::optional<std::string> size = detected_flash_size(size_id);
  if (detect) {
    if (!size) {
      loader.events().warning("flash_size_not_detected",
                              {{"flash_id", id}, {"size_id", size_id}, {"flash_size", "4MB"}});
      size = "4MB";
    } else {
      loader.events().stage("flash_size_detected", {{"flash_size", *size}});
    }
  }
  return size;
}

}  // namespace quarvel
