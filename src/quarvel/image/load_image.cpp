/*
 * Picks the image class that fits a chip and fills it from a stream, a file or a buffer. The path
 * and buffer variants only make a stream and pass it on to the stream variant, which chooses the
 * class, attaches the event sink and calls load(). VYN71-family chips share one class set up from
 * their catalogue entry; for other chips the first byte of the image decides the version.
 */
#include "quarvel/image/load_image.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "quarvel/image/byte_io.hpp"
#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::image {

namespace {
const ChipDef& image_chip(std::string_view chip) {
  const ChipDef* d = find_chip(strip_chip_name(chip));
  if (!d) throw FatalError("No firmware image format is known for chip '" + std::string(chip) + "'");
  return *d;
}
}  // namespace

std::unique_ptr<BaseFirmwareImage> new_bootloader_image(std::string_view chip) {
  const ChipDef& d = image_chip(chip);
  if (!d.IS_VYN71_FAMILY) return std::make_unique<VYN5170ROMFirmwareImage>();
  return std::make_unique<VYN71FirmwareImage>(d);
}

std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, std::istream& in, EventSink& events) {
  std::unique_ptr<BaseFirmwareImage> img;
  if (!image_chip(chip).IS_VYN71_FAMILY) {
    Bytes magic = read_up_to(in, 1);
    if (magic.empty()) throw FatalError("Invalid image: the file is empty, there is no image magic number");
    // load() reads the magic number again as part of the common header, so the byte taken for the
    // test must be given back.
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
  // Set before load(), which reports its warnings through this pointer. The image does not own the
  // sink, so the sink must outlive it.
  img->events = &events;
  img->load(in);
  return img;
}

std::unique_ptr<BaseFirmwareImage> LoadFirmwareImage(std::string_view chip, const std::string& path,
                                                     EventSink& events) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw FatalError("Cannot open image file '" + path + "': " + std::strerror(errno));
  return LoadFirmwareImage(chip, f, events);
}

std::unique_ptr<BaseFirmwareImage> load_firmware_image_from_bytes(std::string_view chip, const Bytes& data,
                                                                  EventSink& events) {
  MemoryIStream s(data.data(), data.size());
  return LoadFirmwareImage(chip, s, events);
}

}  // namespace quarvel::image
