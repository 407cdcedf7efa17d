// The image format every VYN71-family chip boots: common header, 16-byte extended
// header, segments placed so that flash-mapped data sits at MMU-page-congruent file
// positions, checksum block and an optional SHA-256 digest.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quarvel/image/firmware_image.hpp"

namespace quarvel::image {

class VYN71FirmwareImage : public BaseFirmwareImage {
 public:
  static constexpr uint8_t WP_PIN_DISABLED = 0xEE;

  VYN71FirmwareImage() : VYN71FirmwareImage(chip_constants("vyn71")) {}
  std::string class_name() const override { return "VYN71FirmwareImage"; }

  std::optional<std::string> secure_pad;  // "1" or "2"
  uint8_t wp_pin = WP_PIN_DISABLED;
  uint8_t clk_drv = 0, q_drv = 0, d_drv = 0, cs_drv = 0, hd_drv = 0, wp_drv = 0;
  uint16_t chip_id = 0;
  uint8_t min_rev = 0;
  uint16_t min_rev_full = 0;
  uint16_t max_rev_full = 0;
  bool ram_only_header = false;
  bool append_digest = true;
  Bytes stored_digest;
  Bytes calc_digest;

  void load(std::istream& in) override;
  void save(const std::string& name) override;
  std::string default_output_name(const std::string& input) const override;
  void warn_if_unusual_segment(uint32_t, uint64_t, bool) override {}

  virtual bool is_flash_addr(uint32_t addr) const;
  void load_extended_header(std::istream& in);
  void save_extended_header(ImageWriter& out) const;

  // The whole file as save() writes it (views onto the segments' data).
  ImageWriter assemble() const;
  Bytes build() const { return assemble().to_bytes(); }

 protected:
  explicit VYN71FirmwareImage(const ChipDef& rom) : BaseFirmwareImage(rom) {}
  // Accepts one of `allowed` page sizes or refuses with the chip's message.
  void choose_page_size(uint32_t size, std::initializer_list<uint32_t> allowed, const char* chip, const char* choices);

 private:
  ImageWriter build_normal() const;
  ImageWriter build_ram_only() const;
};

#define QUARVEL_VYN71_IMAGE_CLASS(CLASS, BASE, CHIP)           \
  class CLASS : public BASE {                                  \
   public:                                                     \
    CLASS() : BASE(chip_constants(CHIP)) {}                    \
    std::string class_name() const override { return #CLASS; } \
                                                               \
   protected:                                                  \
    explicit CLASS(const ChipDef& rom) : BASE(rom) {}          \
  };

QUARVEL_VYN71_IMAGE_CLASS(VYN71T4FirmwareImage, VYN71FirmwareImage, "vyn71t4")
QUARVEL_VYN71_IMAGE_CLASS(VYN71T6BETA2FirmwareImage, VYN71FirmwareImage, "vyn71t6beta2")
QUARVEL_VYN71_IMAGE_CLASS(VYN71T6FirmwareImage, VYN71FirmwareImage, "vyn71t6")
QUARVEL_VYN71_IMAGE_CLASS(VYN71M5FirmwareImage, VYN71FirmwareImage, "vyn71m5")
QUARVEL_VYN71_IMAGE_CLASS(VYN71M7BETAFirmwareImage, VYN71FirmwareImage, "vyn71m7beta")
QUARVEL_VYN71_IMAGE_CLASS(VYN71W8BETA1FirmwareImage, VYN71FirmwareImage, "vyn71w8beta1")
QUARVEL_VYN71_IMAGE_CLASS(VYN71W8BETA2FirmwareImage, VYN71FirmwareImage, "vyn71w8beta2")
QUARVEL_VYN71_IMAGE_CLASS(VYN71Q7FirmwareImage, VYN71FirmwareImage, "vyn71q7")

class VYN71M1FirmwareImage : public VYN71FirmwareImage {
 public:
  VYN71M1FirmwareImage() : VYN71FirmwareImage(chip_constants("vyn71m1")) {}
  std::string class_name() const override { return "VYN71M1FirmwareImage"; }
  void set_mmu_page_size(uint32_t size) override {
    choose_page_size(size, {16384, 32768, 65536}, "VYN71-M1", "64KB, 32KB, 16KB");
  }
};

class VYN71M7FirmwareImage : public VYN71FirmwareImage {
 public:
  VYN71M7FirmwareImage() : VYN71FirmwareImage(chip_constants("vyn71m7")) {}
  std::string class_name() const override { return "VYN71M7FirmwareImage"; }
  void set_mmu_page_size(uint32_t size) override {
    choose_page_size(size, {8192, 16384, 32768, 65536}, "VYN71-M7", "64KB, 32KB, 16KB, 8KB");
  }

 protected:
  explicit VYN71M7FirmwareImage(const ChipDef& rom) : VYN71FirmwareImage(rom) {}
};

QUARVEL_VYN71_IMAGE_CLASS(VYN71M9BETA3FirmwareImage, VYN71M7FirmwareImage, "vyn71m9beta3")
QUARVEL_VYN71_IMAGE_CLASS(VYN71W8FirmwareImage, VYN71M7FirmwareImage, "vyn71w8")

#undef QUARVEL_VYN71_IMAGE_CLASS

}  // namespace quarvel::image
