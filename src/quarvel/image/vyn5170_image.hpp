// The three VYN5170 image versions: version 1 (read by the ROM, flash segment in a file
// of its own), version 2 (flash segment and ROM image in one file, for a second-stage
// bootloader) and version 3 (the VYN71-family layout without extended header).
#pragma once

#include "quarvel/image/vyn71_image.hpp"

namespace quarvel::image {

class VYN5170ROMFirmwareImage : public BaseFirmwareImage {
 public:
  VYN5170ROMFirmwareImage() : BaseFirmwareImage(chip_constants("vyn5170")) {}
  std::string class_name() const override { return "VYN5170ROMFirmwareImage"; }
  void load(std::istream& in) override;
  // `name` is a prefix: prefix + "0x00000.bin" and, for a flash segment,
  // prefix + "0x%05x.bin".
  void save(const std::string& name) override;
  std::string default_output_name(const std::string& input) const override { return input + "-"; }
};

class VYN5170V2FirmwareImage : public BaseFirmwareImage {
 public:
  static constexpr uint8_t IMAGE_V2_MAGIC = 0xEA;
  static constexpr uint8_t IMAGE_V2_SEGMENT = 4;

  VYN5170V2FirmwareImage() : BaseFirmwareImage(chip_constants("vyn5170")) { version = 2; }
  std::string class_name() const override { return "VYN5170V2FirmwareImage"; }
  void load(std::istream& in) override;
  void save(const std::string& name) override;
  std::string default_output_name(const std::string& input) const override;
  ImageWriter assemble() const;
  Bytes build() const { return assemble().to_bytes(); }
};

class VYN5170V3FirmwareImage : public VYN71FirmwareImage {
 public:
  VYN5170V3FirmwareImage() = default;
  std::string class_name() const override { return "VYN5170V3FirmwareImage"; }
  bool is_flash_addr(uint32_t addr) const override { return addr > 0x40200000; }
  void save(const std::string& name) override;
  ImageWriter assemble_v3() const;
  Bytes build_v3() const { return assemble_v3().to_bytes(); }
};

// The CRC that closes a version-2 image.
uint32_t vyn5170_crc32(const uint8_t* data, size_t len);

}  // namespace quarvel::image
