// The SPI flash command engine: the host drives the chip's SPI controller one register
// access at a time to send any flash command. Also the two protocol commands that tell
// the bootloader about the flash, the size/frequency names and the crystal estimate.
#include <cmath>
#include <cstdio>
#include <string>

#include "quarvel/loader/loader.hpp"
#include "quarvel/loader/loader_words.hpp"

namespace quarvel {

namespace {

// Command register: set to start a user command, stays set while it runs.
constexpr uint32_t SPI_CMD_USR = 1u << 18;
// User register phases.
constexpr uint32_t SPI_USR_COMMAND = 1u << 31;
constexpr uint32_t SPI_USR_ADDR = 1u << 30;
constexpr uint32_t SPI_USR_DUMMY = 1u << 29;
constexpr uint32_t SPI_USR_MISO = 1u << 28;
constexpr uint32_t SPI_USR_MOSI = 1u << 27;
// User 1 fields.
constexpr unsigned SPI_USR_ADDR_LEN_SHIFT = 26;
constexpr unsigned SPI_USR1_MOSI_LEN_SHIFT = 17;  // chips without length registers
constexpr unsigned SPI_USR1_MISO_LEN_SHIFT = 8;
// User 2: 8-bit commands.
constexpr uint32_t SPI_USR2_COMMAND_LEN_SHIFT = 28;

constexpr uint8_t SPIFLASH_WRSR = 0x01;
constexpr uint8_t SPIFLASH_WRDI = 0x04;
constexpr uint8_t SPIFLASH_RDSR = 0x05;
constexpr uint8_t SPIFLASH_WREN = 0x06;
constexpr uint8_t SPIFLASH_RDSR3 = 0x15;
constexpr uint8_t SPIFLASH_WRSR3 = 0x11;
constexpr uint8_t SPIFLASH_WRSR2 = 0x31;
constexpr uint8_t SPIFLASH_RDSR2 = 0x35;
constexpr uint8_t SPIFLASH_WEVSR = 0x50;
constexpr uint8_t SPIFLASH_RDSFDP = 0x5A;
constexpr uint8_t SPIFLASH_RDID = 0x9F;

constexpr int SPI_POLL_READS = 10;

std::string join_names(std::span<const FlashParam> table) {
  std::string out;
  for (const FlashParam& p : table) {
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

}  // namespace

uint32_t VYNLoader::run_spiflash_command(uint8_t spiflash_command, const Bytes& data, uint32_t read_bits,
                                         std::optional<uint32_t> addr, uint32_t addr_len, uint32_t dummy_len) {
  if (read_bits > 32) throw FatalError("Reading more than 32 bits back from a SPI flash operation is unsupported");
  if (data.size() > 64) throw FatalError("Writing more than 64 bytes of data with one SPI command is unsupported");

  const ChipDef& c = def();
  const uint32_t base = c.SPI_REG_BASE;
  const uint32_t SPI_CMD_REG = base + 0x00;
  const uint32_t SPI_ADDR_REG = base + 0x04;
  const uint32_t SPI_USR_REG = base + c.SPI_USR_OFFS;
  const uint32_t SPI_USR1_REG = base + c.SPI_USR1_OFFS;
  const uint32_t SPI_USR2_REG = base + c.SPI_USR2_OFFS;
  const uint32_t SPI_W0_REG = base + c.SPI_W0_OFFS;

  const uint32_t data_bits = static_cast<uint32_t>(data.size()) * 8;
  const uint32_t old_spi_usr = read_reg(SPI_USR_REG);
  const uint32_t old_spi_usr2 = read_reg(SPI_USR2_REG);

  uint32_t flags = SPI_USR_COMMAND;
  if (read_bits > 0) flags |= SPI_USR_MISO;
  if (data_bits > 0) flags |= SPI_USR_MOSI;
  if (addr_len > 0) flags |= SPI_USR_ADDR;
  if (dummy_len > 0) flags |= SPI_USR_DUMMY;

  uint32_t user1 = 0;
  if (dummy_len > 0) user1 |= dummy_len - 1;
  if (addr_len > 0) user1 |= (addr_len - 1) << SPI_USR_ADDR_LEN_SHIFT;
  if (c.SPI_MOSI_DLEN_OFFS) {
    // Separate MOSI and MISO bit-length registers.
    if (data_bits > 0) write_reg(base + *c.SPI_MOSI_DLEN_OFFS, data_bits - 1);
    if (read_bits > 0) write_reg(base + c.SPI_MISO_DLEN_OFFS.value_or(0), read_bits - 1);
    if (user1 != 0) write_reg(SPI_USR1_REG, user1);
  } else {
    // The older controller keeps the data lengths in user 1.
    uint32_t miso = read_bits > 0 ? read_bits - 1 : 0;
    uint32_t mosi = data_bits > 0 ? data_bits - 1 : 0;
    user1 |= (miso << SPI_USR1_MISO_LEN_SHIFT) | (mosi << SPI_USR1_MOSI_LEN_SHIFT);
    write_reg(SPI_USR1_REG, user1);
  }

  write_reg(SPI_USR_REG, flags);
  write_reg(SPI_USR2_REG, (7u << SPI_USR2_COMMAND_LEN_SHIFT) | spiflash_command);
  if (addr && *addr != 0 && addr_len > 0) write_reg(SPI_ADDR_REG, *addr);

  if (data_bits == 0) {
    write_reg(SPI_W0_REG, 0);  // the controller shifts W0 out as MOSI/MISO buffer
  } else {
    Bytes padded = data;
    padded.resize((data.size() + 3) / 4 * 4, 0);
    for (size_t i = 0; i < padded.size(); i += 4) {
      write_reg(SPI_W0_REG + static_cast<uint32_t>(i), le32(&padded[i]));
    }
  }

  write_reg(SPI_CMD_REG, SPI_CMD_USR);
  bool done = false;
  for (int i = 0; i < SPI_POLL_READS; ++i) {
    if ((read_reg(SPI_CMD_REG) & SPI_CMD_USR) == 0) {
      done = true;
      break;
    }
  }
  if (!done) throw FatalError("SPI command did not complete in time");

  uint32_t status = read_reg(SPI_W0_REG);
  write_reg(SPI_USR_REG, old_spi_usr);
  write_reg(SPI_USR2_REG, old_spi_usr2);
  return status;
}

uint32_t VYNLoader::flash_id() {
  if (!cache.flash_id) cache.flash_id = run_spiflash_command(SPIFLASH_RDID, {}, 24) & 0xFFFFFF;
  return *cache.flash_id;
}

uint32_t VYNLoader::read_spiflash_sfdp(uint32_t addr, uint32_t read_bits) {
  return run_spiflash_command(SPIFLASH_RDSFDP, {}, read_bits, addr, 24, 8);
}

uint32_t VYNLoader::read_status(uint32_t num_bytes) {
  static constexpr uint8_t cmds[] = {SPIFLASH_RDSR, SPIFLASH_RDSR2, SPIFLASH_RDSR3};
  uint32_t status = 0;
  uint32_t shift = 0;
  for (uint32_t i = 0; i < num_bytes && i < 3; ++i) {
    status |= (run_spiflash_command(cmds[i], {}, 8) & 0xFF) << shift;
    shift += 8;
  }
  return status;
}

void VYNLoader::write_status(uint32_t new_status, uint32_t num_bytes, bool set_non_volatile) {
  // WEVSR changes only the volatile copy of the status bits.
  const uint8_t enable_cmd = set_non_volatile ? SPIFLASH_WREN : SPIFLASH_WEVSR;
  static constexpr uint8_t cmds[] = {SPIFLASH_WRSR, SPIFLASH_WRSR2, SPIFLASH_WRSR3};

  // Some flash chips take both status bytes in one WRSR, others need one command per
  // byte; sending both forms covers either kind.
  if (num_bytes == 2) {
    run_spiflash_command(enable_cmd);
    run_spiflash_command(
        SPIFLASH_WRSR, Bytes{static_cast<uint8_t>(new_status & 0xFF), static_cast<uint8_t>((new_status >> 8) & 0xFF)});
  }
  for (uint32_t i = 0; i < num_bytes && i < 3; ++i) {
    run_spiflash_command(enable_cmd);
    run_spiflash_command(cmds[i], Bytes{static_cast<uint8_t>(new_status & 0xFF)});
    new_status >>= 8;
  }
  run_spiflash_command(SPIFLASH_WRDI);
}

void VYNLoader::send_spi_attach(uint32_t hspi_arg) {
  Bytes arg = loader_detail::words({hspi_arg});
  // The ROM takes a second word: "is legacy" 0 followed by three padding bytes.
  if (!is_stub()) arg.insert(arg.end(), {0, 0, 0, 0});
  check_command("configure SPI flash pins", VYN_SPI_ATTACH, arg);
}

void VYNLoader::send_spi_set_params(uint64_t size) {
  const uint32_t fl_id = 0;
  const uint32_t block_size = 64 * 1024;
  const uint32_t sector_size = 4 * 1024;
  const uint32_t page_size = 256;
  const uint32_t status_mask = 0xFFFF;
  check_command(
      "set SPI params", VYN_SPI_SET_PARAMS,
      loader_detail::words({fl_id, static_cast<uint32_t>(size), block_size, sector_size, page_size, status_mask}));
}

uint8_t VYNLoader::parse_flash_size_arg(const ChipDef& chip, std::string_view arg) {
  for (const FlashParam& p : chip.FLASH_SIZES)
    if (p.name == arg) return p.value;
  throw FatalError("Flash size '" + std::string(arg) +
                   "' is not supported by this chip type. Supported sizes: " + join_names(chip.FLASH_SIZES));
}

uint8_t VYNLoader::parse_flash_freq_arg(const ChipDef& chip, std::optional<std::string_view> arg) {
  if (!arg) return 0;
  for (const FlashParam& p : chip.FLASH_FREQUENCY)
    if (p.name == *arg) return p.value;
  throw FatalError("Flash frequency '" + std::string(*arg) +
                   "' is not supported by this chip type. Supported frequencies: " + join_names(chip.FLASH_FREQUENCY));
}

uint32_t VYNLoader::estimate_crystal_freq() {
  const ChipDef& c = def();
  // The ROM set its UART divider from the crystal, so divider x baud gives the crystal
  // back, as long as the port still runs at the rate the ROM synchronised at.
  uint32_t uart_div = read_reg(c.UART_CLKDIV_REG) & c.UART_CLKDIV_MASK;
  double est_xtal = static_cast<double>(_port->baudrate()) * uart_div / 1e6 / c.XTAL_CLK_DIVIDER;
  uint32_t norm_xtal = est_xtal > 45 ? 48 : est_xtal > 33 ? 40 : 26;
  if (std::fabs(norm_xtal - est_xtal) > 1) {
    events().warning("crystal_mismatch", {{"estimated_mhz", est_xtal}, {"crystal_mhz", norm_xtal}});
  }
  return norm_xtal;
}

}  // namespace quarvel
