#include "quarvel/image/load_image.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "quarvel/image/byte_io.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::image {

std::unique_ptr<BaseFirmwareImage> new_bootloader_image(std::string_view chip) {
  std::string n = strip_chip_name(chip);
  if (n == "vyn5170") return std::make_unique<VYN5170ROMFirmwareImage>();
  if (n == "vyn71") return std::make_unique<VYN71FirmwareImage>();
  if (n == "vyn71t4") return std::make_unique<VYN71T4FirmwareImage>();
  if (n == "vyn71t6beta2") return std::make_unique<VYN71T6BETA2FirmwareImage>();
  if (n == "vyn71t6") return std::make_unique<VYN71T6FirmwareImage>();
  if (n == "vyn71m5") return std::make_unique<VYN71M5FirmwareImage>();
  if (n == "vyn71m7beta") return std::make_unique<VYN71M7BETAFirmwareImage>();
  if (n == "vyn71w8beta1") return std::make_unique<VYN71W8BETA1FirmwareImage>();
  if (n == "vyn71w8beta2") return std::make_unique<VYN71W8BETA2FirmwareImage>();
  if (n == "vyn71m1") return std::make_unique<VYN71M1FirmwareImage>();
  if (n == "vyn71m7") return std::make_unique<VYN71M7FirmwareImage>();
  if (n == "vyn71m9beta3") return std::make_unique<VYN71M9BETA3FirmwareImage>();
  if (n == "vyn71w8") return std::make_unique<VYN71W8FirmwareImage>();
  if (n == "vyn71q7") return std::make_unique<VYN71Q7FirmwareImage>();
  throw FatalError("No firmware image format is known for chip '" + std::string(chip) + "'");
}

std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, std::istream& in) {
  std::unique_ptr<BaseFirmwareImage> img;
  if (strip_chip_name(chip) == "vyn5170") {
    Bytes magic = read_up_to(in, 1);
    if (magic.empty()) throw FatalError("Invalid image: the file is empty, there is no image magic number");
    seek(in, 0);
    if (magic[0] == VYN_IMAGE_MAGIC)
      img = std::make_unique<VYN5170ROMFirmwareImage>();
    else if (magic[0] == VYN5170V2FirmwareImage::IMAGE_V2_MAGIC)
      img = std::make_unique<VYN5170V2FirmwareImage>();
    else
      throw FatalError("Invalid image magic number: " + std::to_string(magic[0]));
  } else {
    img = new_bootloader_image(chip);
  }
  img->load(in);
  return img;
}

std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw FatalError("Cannot open image file '" + path + "': " + std::strerror(errno));
  return LoadFirmwareImage(chip, f);
}

std::unique_ptr<BaseFirmwareImage> load_firmware_image_from_bytes(std::string_view chip, const Bytes& data) {
  MemoryIStream s(data.data(), data.size());
  return LoadFirmwareImage(chip, s);
}

}  // namespace quarvel::image
