#pragma once
// Per-chip constants. Every chip has one constexpr ChipDef for its ROM loader and one for
// its stub loader; loader objects read them through VYNLoader::def(). Field names are the
// chip constant names so that code reads the same as the chip documentation.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

struct ChipDef {
    // ---- names ----
    std::string_view CHIP_NAME;        // display name, e.g. "VYN71-T6(beta2)"
    std::string_view NORMALIZED_NAME;  // catalogue key, e.g. "vyn71t6beta2"
    // Name that selects the stub flasher file. For stub defs this stays the ROM loader's name.
    std::string_view STUB_FILE_CHIP_NAME;

    // ---- link ----
    bool IS_STUB = false;
    std::uint32_t STATUS_BYTES_LENGTH = 2;
    std::uint32_t FLASH_WRITE_SIZE = 0x400;
    std::uint32_t VYN_RAM_BLOCK = 0x1800;
    std::uint32_t FLASH_SECTOR_SIZE = 0x1000;

    // ---- identity, detection, image ----
    OptU32 IMAGE_CHIP_ID;
    std::span<const std::uint32_t> CHIP_DETECT_MAGIC_VALUE;
    std::uint32_t BOOTLOADER_FLASH_OFFSET = 0;
    std::uint32_t UF2_FAMILY_ID = 0;
    bool SUPPORTS_ENCRYPTED_FLASH = false;
    OptU32 FLASH_ENCRYPTED_WRITE_ALIGN;
    bool IS_VYN71_FAMILY = false;  // false only for VYN5170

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
    OptU32 SPI_MOSI_DLEN_OFFS;  // absent: lengths go into USR1
    OptU32 SPI_MISO_DLEN_OFFS;
    std::uint32_t SPI_W0_OFFS = 0;

    // ---- UART ----
    std::uint32_t UART_CLKDIV_REG = 0;
    std::uint32_t XTAL_CLK_DIVIDER = 1;
    std::uint32_t UART_DATE_REG_ADDR = 0x60000078;

    // ---- console / USB ----
    OptU32 UARTDEV_BUF_NO;
    OptU32 UARTDEV_BUF_NO_USB_OTG;
    OptU32 UARTDEV_BUF_NO_USB_JTAG_SERIAL;
    OptU32 USB_RAM_BLOCK;

    // ---- eFuse ----
    OptU32 EFUSE_BASE;
    OptU32 EFUSE_RD_REG_BASE;
    OptU32 EFUSE_BLOCK1_ADDR;
    OptU32 EFUSE_BLOCK2_ADDR;
    OptU32 MAC_EFUSE_REG;
};

}  // namespace quarvel
