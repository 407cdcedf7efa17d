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
  // For any chip that boots this format (its row's IS_VYN71_FAMILY).
  explicit VYN71FirmwareImage(const ChipDef& chip) : BaseFirmwareImage(chip) {}
  // "VYN71M9BETA3FirmwareImage": the chip's normalized name in upper case.
  std::string class_name() const override;
  // One of the chip's MMU_PAGE_SIZES, or the refusal that names them; a chip without
  // any keeps 64 KB with a warning.
  void set_mmu_page_size(uint32_t size) override;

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

 private:
  ImageWriter build_normal() const;
  ImageWriter build_ram_only() const;
};

}  // namespace quarvel::image
