// image_info on any file: every image format loader (VYN5170 versions 1 to 3, each
// VYN71-family chip, detection) and the report with its description records. A damaged
// image is reported or refused with a message, never read past its end.
#include "fuzz_support.hpp"
#include "quarvel/cli/entry.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/targets/catalogue.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string path = fuzz::write_scratch("image.bin", data + 1, size - 1);
  // 0..13 a named chip, the rest detection.
  const unsigned pick = mode % 16;
  const std::string chip = pick < CHIP_COUNT ? std::string(CHIP_LIST[pick]) : "auto";
  const std::string version = (mode & 0x80) ? "2" : "1";
  fuzz::expect_handled([&] { quarvel::main({"--chip", chip, "image_info", "--version", version, path}); });
  // The loader as the flash commands use it, on bytes in memory.
  if (pick < CHIP_COUNT)
    fuzz::expect_handled([&] { image::load_firmware_image_from_bytes(chip, Bytes(data + 1, data + size)); });
  return 0;
}
