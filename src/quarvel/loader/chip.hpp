#pragma once
// What the protocol knows of a chip: a ChipDef row (plain constants) and a ChipOps
// strategy (the operations whose code differs between chips). Both are values handed to
// a loader; the rows and strategies of the catalogue chips live in targets/, which the
// loader never includes. Whether the ROM or the stub answers is a state of the loader,
// not a property of the row.
//
// Field names are the chip constant names so that code reads the same as the chip
// documentation. A chip derived from another starts from a copy of its base's row
// (derive_row) and replaces what differs. Addresses derived from a base address are
// spelled out per chip, so a derived chip that only moves a base address does not move
// them.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/util/errors.hpp"

namespace quarvel {

// One entry of a flash size or frequency table: command-line name and header nibble value.
struct FlashParam {
  std::string_view name;
  std::uint8_t value;
};

// One row of a memory map: [start, end) and the region name shown in image reports.
struct MemRegion {
  std::uint32_t start;
  std::uint32_t end;
  std::string_view name;
};

using OptU32 = std::optional<std::uint32_t>;

// A name by the key an identity field gives (package version, size or vendor code).
struct ModelName {
  std::uint32_t key;
  std::string_view name;
};

// Bits lo..hi of word `word` of an eFuse block (1: at EFUSE_BLOCK1_ADDR, 2: at
// EFUSE_BLOCK2_ADDR). Block 0: the chip has no such field, which reads as 0 without
// asking the chip.
struct EfuseField {
  std::uint8_t block = 0;
  std::uint8_t word = 0;
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
};

// An embedded flash or PSRAM named among the features when its size code is not 0:
// "<size text> (<vendor>)", the vendor empty when its code has no name.
struct EmbeddedPart {
  EfuseField size;  // block 0: the chip reports none
  std::span<const ModelName> sizes;
  std::string_view unknown_size;
  EfuseField vendor;
  std::span<const ModelName> vendors;
};

// The identity of a chip that keeps it in eFuse fields, as the VYN71 family's later
// chips do: package and revision fields, the model names by package, and the features.
struct EfuseIdentity {
  EfuseField PKG_VERSION;
  EfuseField MAJOR_VERSION;
  EfuseField MINOR_VERSION;
  EfuseField MINOR_VERSION_HI;  // the bits above MINOR_VERSION, in a field of their own
  std::span<const ModelName> MODELS;
  std::string_view UNKNOWN_MODEL;              // the name of a package not in MODELS
  std::span<const std::string_view> FEATURES;  // always listed, before the embedded parts
  EmbeddedPart EMBEDDED_FLASH;
  EmbeddedPart EMBEDDED_PSRAM;
};

// A ROM that computes its baud divider as if its crystal ran at `assumed_mhz`, which
// is wrong on a `crystal_mhz` crystal (0: the ROM knows its crystal).
struct RomBaudCorrection {
  std::uint32_t crystal_mhz = 0;
  std::uint32_t assumed_mhz = 0;
};

struct ChipDef {
  // ---- names ----
  std::string_view CHIP_NAME = "Ondrel device";  // display name, e.g. "VYN71-T6(beta2)"
  std::string_view NORMALIZED_NAME;              // catalogue key, e.g. "vyn71t6beta2"
  // Chip name that selects the stub flasher file (empty: CHIP_NAME).
  std::string_view STUB_FILE_CHIP;

  // ---- link (ROM values; a running stub takes 2 status bytes and STUB_FLASH_WRITE_SIZE) ----
  std::uint32_t STATUS_BYTES_LENGTH = 2;
  std::uint32_t FLASH_WRITE_SIZE = 0x400;
  std::uint32_t VYN_RAM_BLOCK = 0x1800;
  std::uint32_t FLASH_SECTOR_SIZE = 0x1000;
  std::uint32_t CHIP_DETECT_MAGIC_REG_ADDR = 0x40001000;

  // ---- capabilities ----
  bool HAS_STUB = false;              // a stub flasher file exists for it
  bool REPORTS_CHIP_ID = true;        // the security-info reply carries a chip ID
  bool ROM_HAS_MD5 = true;            // the ROM takes MD5, compressed writes and baud changes
  bool STUB_RUNS_USER_CODE = false;   // its stub starts the application on request
  bool XTS_AES256_KEY_PAIRS = false;  // an XTS-AES-256 key may be two key blocks

  // ---- quirks: this chip's own, never inherited by a row derived from it ----
  struct Quirks {
    bool SLOW_BOOT_ON_FPGA = false;                       // FPGA boards emulating it boot slowly
    bool LOW_BAUD_CONNECT_NOTE = false;                   // a failed connect below 115200 Bd asks for more
    bool SPI_PADS_IN_EFUSE = false;                       // --no-stub attaches the flash at the eFuse pads
    bool LEGACY_MIN_REV_IS_MINOR = false;                 // an image's old revision field is the minor
    bool STUB_HANDLES_OVER_16MB = false;                  // its stub needs no 16 MB warning
    bool ROM_LACKS_SECURITY_INFO = false;                 // nothing to ask about encryption in SDM
    bool ROM_MISREADS_SEGMENT_END_AT_PAGE_START = false;  // images pad such segments
    bool IMAGE_SECURE_PAD_V1 = false;                     // its images take the first secure padding
    std::string_view CRYPT_COUNT_LABEL = "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT)";
  } quirks;

  // ---- identity, detection, image ----
  OptU32 IMAGE_CHIP_ID;
  std::span<const std::uint32_t> CHIP_DETECT_MAGIC_VALUE;
  std::uint32_t BOOTLOADER_FLASH_OFFSET = 0;
  std::uint32_t UF2_FAMILY_ID = 0;
  bool SUPPORTS_ENCRYPTED_FLASH = false;
  OptU32 FLASH_ENCRYPTED_WRITE_ALIGN;
  bool IS_VYN71_FAMILY = false;  // every catalogue chip but VYN5170: it boots the VYN71 image format
  // MMU page sizes an image may choose (empty: fixed at 64 KB), with the chip named in
  // the refusal and the choices as the refusal lists them.
  std::span<const std::uint32_t> MMU_PAGE_SIZES;
  std::string_view MMU_PAGE_SIZE_CHIP;
  std::string_view MMU_PAGE_SIZE_CHOICES;

  // ---- flash parameter tables (in table order) ----
  std::span<const FlashParam> FLASH_SIZES;
  std::span<const FlashParam> FLASH_FREQUENCY;

  // ---- flash-mapped windows ----
  std::uint32_t IROM_MAP_START = 0x40200000;
  std::uint32_t IROM_MAP_END = 0x40300000;
  OptU32 DROM_MAP_START;  // absent: no data window
  OptU32 DROM_MAP_END;

  std::span<const MemRegion> MEMORY_MAP;

  // ---- SPI flash controller ----
  std::uint32_t SPI_REG_BASE = 0;
  std::uint32_t SPI_USR_OFFS = 0;
  std::uint32_t SPI_USR1_OFFS = 0;
  std::uint32_t SPI_USR2_OFFS = 0;
  OptU32 SPI_MOSI_DLEN_OFFS;  // absent: data lengths go into USR1
  OptU32 SPI_MISO_DLEN_OFFS;
  std::uint32_t SPI_W0_OFFS = 0;

  // ---- crystal ----
  std::uint32_t XTAL_MHZ = 0;  // fixed crystal frequency; 0: estimated from the UART divider

  // ---- SPI pins a user may choose (--spi-connection) ----
  struct PinRange {
    std::uint32_t first, last;  // inclusive
  };
  struct SpiPinRule {
    std::span<const PinRange> allowed;  // empty: every pin is accepted
    std::string_view message;           // refusal when a pin is outside
    std::uint32_t max_hd = 0xFFFFFFFF;  // highest HD pin (the fourth number)
    std::string_view hd_message;
    std::array<std::uint32_t, 2> usb_pins{};  // the USB console's pins
    std::string_view usb_pins_warning;        // printed once when one is chosen; empty: none
  } SPI_PIN_RULE;

  // ---- UART ----
  std::uint32_t UART_CLKDIV_REG = 0;
  std::uint32_t UART_CLKDIV_MASK = 0xFFFFF;
  std::uint32_t XTAL_CLK_DIVIDER = 1;
  std::uint32_t UART_DATE_REG_ADDR = 0x60000078;

  // ---- console / USB ----
  OptU32 UARTDEV_BUF_NO;
  OptU32 UARTDEV_BUF_NO_USB_OTG;
  OptU32 UARTDEV_BUF_NO_USB_JTAG_SERIAL;
  // RAM block of the ROM over a USB-OTG console (absent: unchanged).
  OptU32 USB_RAM_BLOCK;
  // RAM block and flash write size of the stub over a USB-OTG console (0: unchanged).
  std::uint32_t STUB_USB_OTG_BLOCK = 0;

  // ---- identity in eFuse fields (VYN71 family after VYN71) ----
  EfuseIdentity IDENTITY;
  bool MAC_HAS_EXTENSION = false;  // two more MAC bytes: MAC_EXT and an EUI-64
  RomBaudCorrection ROM_BAUD_CORRECTION;

  // ---- eFuse blocks ----
  OptU32 EFUSE_BASE;
  OptU32 EFUSE_RD_REG_BASE;
  OptU32 EFUSE_BLOCK1_ADDR;
  OptU32 EFUSE_BLOCK2_ADDR;
  OptU32 MAC_EFUSE_REG;
  OptU32 EFUSE_RD_REPEAT_DATA3_REG;  // flash type bit (VYN71-T4, VYN71-T6)
  std::uint32_t EFUSE_RD_REPEAT_DATA3_REG_FLASH_TYPE_MASK = 0x200;

  // ---- security flags ----
  std::uint32_t EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT_REG = 0;
  std::uint32_t EFUSE_DIS_DOWNLOAD_MANUAL_ENCRYPT = 0;
  std::uint32_t EFUSE_SPI_BOOT_CRYPT_CNT_REG = 0;
  std::uint32_t EFUSE_SPI_BOOT_CRYPT_CNT_MASK = 0;
  std::uint32_t EFUSE_SECURE_BOOT_EN_REG = 0;
  std::uint32_t EFUSE_SECURE_BOOT_EN_MASK = 0;
  // Key purpose fields of key blocks 0..5 (EFUSE_PURPOSE_KEY0_REG / _SHIFT first).
  std::array<std::uint32_t, 6> EFUSE_PURPOSE_KEY_REG{};
  std::array<std::uint32_t, 6> EFUSE_PURPOSE_KEY_SHIFT{};
  // VYN71: secure boot flags in word 6
  std::uint32_t EFUSE_RD_ABS_DONE_REG = 0;
  std::uint32_t EFUSE_RD_ABS_DONE_0_MASK = 0;
  std::uint32_t EFUSE_RD_ABS_DONE_1_MASK = 0;
  // VYN71-M1: key length, read-disable field and key words
  std::uint32_t EFUSE_XTS_KEY_LENGTH_256_REG = 0;
  std::uint32_t EFUSE_XTS_KEY_LENGTH_256 = 0;
  std::uint32_t EFUSE_RD_DIS_REG = 0;
  std::uint32_t EFUSE_RD_DIS = 0;
  std::uint32_t EFUSE_BLOCK_KEY0_REG = 0;

  // ---- VYN71 revision and calibration registers ----
  std::uint32_t DR_REG_SYSCON_BASE = 0;
  std::uint32_t APB_CTL_DATE_ADDR = 0;
  std::uint32_t APB_CTL_DATE_S = 0;
  std::uint32_t APB_CTL_DATE_V = 0;
  std::uint32_t RTCCALICFG1 = 0;
  std::uint32_t TIMERS_RTC_CALI_VALUE = 0;
  std::uint32_t TIMERS_RTC_CALI_VALUE_S = 0;
  std::uint32_t EFUSE_BLK0_RDATA5_REG_OFFS = 0;
  std::uint32_t EFUSE_BLK0_RDATA3_REG_OFFS = 0;

  // ---- VYN71 VDD_SDIO regulator ----
  std::uint32_t RTC_CNTL_SDIO_CONF_REG = 0;
  std::uint32_t RTC_CNTL_XPD_SDIO_REG = 0;
  std::uint32_t RTC_CNTL_DREFH_SDIO_M = 0;
  std::uint32_t RTC_CNTL_DREFM_SDIO_M = 0;
  std::uint32_t RTC_CNTL_DREFL_SDIO_M = 0;
  std::uint32_t RTC_CNTL_SDIO_FORCE = 0;
  std::uint32_t RTC_CNTL_SDIO_PD_EN = 0;
  std::span<const std::string_view> OVERRIDE_VDDSDIO_CHOICES;
  // The chip a refused VDD_SDIO override names (empty: this chip has the regulator).
  std::string_view VDDSDIO_REFUSED_AS;

  // ---- watchdogs (chips with a USB-JTAG-serial console) ----
  std::uint32_t RTCCNTL_BASE_REG = 0;
  std::uint32_t DR_REG_LP_WDT_BASE = 0;
  std::uint32_t RTC_CNTL_WDTCONFIG0_REG = 0;
  std::uint32_t RTC_CNTL_WDTWPROTECT_REG = 0;
  std::uint32_t RTC_CNTL_SWD_CONF_REG = 0;
  std::uint32_t RTC_CNTL_SWD_WPROTECT_REG = 0;
  std::uint32_t RTC_CNTL_SWD_AUTO_FEED_EN = 0;
  std::uint32_t RTC_CNTL_WDT_WKEY = 0;
  std::uint32_t RTC_CNTL_SWD_WKEY = 0;
  // Turned off at connect on a USB-JTAG-serial console, unless a stub answered the sync.
  bool DISABLE_WATCHDOGS_AT_CONNECT = false;

  // ---- strapping (VYN71-T4, VYN71-T6) ----
  std::uint32_t GPIO_STRAP_REG = 0;
  std::uint32_t GPIO_STRAP_SPI_BOOT_MASK = 0;
  std::uint32_t RTC_CNTL_OPTION1_REG = 0;
  std::uint32_t RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK = 0;

  // ---- VYN5170 OTP words ----
  std::uint32_t VYN_OTP_MAC0 = 0;
  std::uint32_t VYN_OTP_MAC1 = 0;
  std::uint32_t VYN_OTP_MAC2 = 0;
  std::uint32_t VYN_OTP_MAC3 = 0;
};

// Write-protect unlock values of the RTC and super watchdogs (fixed by the chips).
inline constexpr std::uint32_t WDT_UNLOCK_VALUE_A = 0x6B1D4E27;
inline constexpr std::uint32_t WDT_UNLOCK_VALUE_B = 0x2E7C9A53;

// Flash write size of every running stub.
inline constexpr std::uint32_t STUB_FLASH_WRITE_SIZE = 0x4000;

// Constants of the generic loader used before the chip is known.
inline constexpr ChipDef VYNLOADER_DEF{};

// The row a derived chip starts from: its base's constants without the base's quirks.
constexpr ChipDef derive_row(ChipDef base) {
  base.quirks = {};
  return base;
}

class VYNLoader;

// The bytes a loader erases from `offset` for a flash begin whose erase word is
// `erase_size`, where it counts them its own way.
using EraseCount = std::uint64_t (*)(std::uint32_t offset, std::uint32_t erase_size);

// The operations whose code differs between chips. A loader forwards each of its
// chip-specific operations to its chip's strategy, passing itself; a strategy keeps no
// state of its own, so one object serves every loader of its chip, ROM or stub (it asks
// `l.is_stub()` where the two differ). The bodies here are what the generic detection
// loader and chips without a feature answer: refusals with NotSupportedError, or the
// loader's base behaviour.
class ChipOps {
 public:
  virtual ~ChipOps() = default;

  // Identity.
  virtual std::string get_chip_description(VYNLoader& l) const;
  virtual std::vector<std::string> get_chip_features(VYNLoader& l) const;
  virtual std::uint32_t get_pkg_version(VYNLoader& l) const;
  virtual std::uint32_t get_major_chip_version(VYNLoader& l) const;
  virtual std::uint32_t get_minor_chip_version(VYNLoader& l) const;
  virtual std::uint32_t get_chip_revision(VYNLoader& l) const;
  virtual std::optional<Bytes> read_mac(VYNLoader& l, std::string_view kind) const;
  virtual std::uint32_t chip_id(VYNLoader& l) const;
  virtual std::uint32_t get_erase_size(VYNLoader& l, std::uint32_t offset, std::uint32_t size) const;
  // How this loader counts what a flash begin erases; nullptr: the sectors the begin
  // covers (offset to offset + erase word).
  virtual EraseCount erase_count(const VYNLoader& l) const;
  virtual std::uint32_t get_crystal_freq(VYNLoader& l) const;
  virtual std::optional<std::uint32_t> flash_type(VYNLoader& l) const;

  // Security configuration.
  virtual std::optional<std::uint32_t> get_flash_crypt_config(VYNLoader& l) const;
  virtual bool get_encrypted_download_disabled(VYNLoader& l) const;
  virtual bool get_flash_encryption_enabled(VYNLoader& l) const;
  virtual bool get_secure_boot_enabled(VYNLoader& l) const;
  virtual std::uint32_t get_key_block_purpose(VYNLoader& l, int key_block) const;
  virtual bool is_flash_encryption_key_valid(VYNLoader& l) const;

  // Link behaviour.
  virtual bool uses_usb_otg(VYNLoader& l) const;
  virtual bool uses_usb_jtag_serial(VYNLoader& l) const;
  virtual void disable_watchdogs(VYNLoader& l) const;
  virtual void post_connect(VYNLoader& l) const;
  // Runs on the new stub-state loader, before anything else is said to the stub.
  virtual void stub_started(VYNLoader& l) const;
  virtual void check_if_can_reset(VYNLoader& l) const;
  virtual void hard_reset(VYNLoader& l) const;
  virtual void override_vddsdio(VYNLoader& l, std::string_view voltage) const;
  virtual void check_spi_connection(VYNLoader& l, std::span<const std::uint32_t> pins) const;
  virtual std::array<std::uint32_t, 5> get_chip_spi_pads(VYNLoader& l) const;
  virtual void change_baud(VYNLoader& l, std::uint32_t baud) const;
  virtual void flash_spi_attach(VYNLoader& l, std::uint32_t hspi_arg) const;
  virtual void flash_set_parameters(VYNLoader& l, std::uint64_t size) const;
  virtual Bytes read_flash_slow(VYNLoader& l, std::uint32_t offset, std::uint32_t length,
                                const std::function<void(std::uint64_t, std::uint64_t)>& progress_fn) const;
};

// The strategy of the generic loader: every answer above as written.
const ChipOps& generic_chip_ops();

// What a loader may ask about chips other than its own, to name the chip that answered
// in place of the one expected. Handed in by targets/ (the catalogue).
struct ChipDirectory {
  // The chip whose detection magic values hold `magic`; nullptr when none does.
  const ChipDef* (*by_magic)(std::uint32_t magic);
  // The name of a chip that is known but not supported; empty when the ID is unknown.
  std::string_view (*unsupported_name)(std::uint32_t chip_id);
};

// A chip as a value: its row, its strategy, and where to look up other chips (none: the
// loader names no other chip).
struct Chip {
  const ChipDef* def = &VYNLOADER_DEF;
  const ChipOps* ops = &generic_chip_ops();
  const ChipDirectory* directory = nullptr;
};

}  // namespace quarvel
