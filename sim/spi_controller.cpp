/*
 * Emulates the flash controller's registers and turns a write of the start bit into one flash
 * transaction. The transaction finishes inside that write; later reads of the command register
 * only pretend that it is still running.
 */
#include "spi_controller.hpp"

namespace vynsim {

uint32_t SpiController::read(uint32_t addr) {
  const uint32_t off = addr - chip_.spi_base;
  if (off == 0) {
    // With busy_reads_ at 2, two reads show the start bit set and the third shows it clear.
    if (busy_left_ > 0) {
      --busy_left_;
      return reg(0) | kCmdUser;
    }
    return reg(0) & ~kCmdUser;
  }
  return reg(off);
}

void SpiController::write(uint32_t addr, uint32_t value) {
  const uint32_t off = addr - chip_.spi_base;
  if (off == 0) {
    regs_[0] = value & ~kCmdUser;
    if (value & kCmdUser) {
      execute();
      busy_left_ = busy_reads_;
    }
    return;
  }
  regs_[off] = value;
}

void SpiController::execute() {
  ++transactions_;
  const uint32_t usr = reg(chip_.spi_usr);
  const uint32_t usr1 = reg(chip_.spi_usr1);
  const uint32_t usr2 = reg(chip_.spi_usr2);
  // Length fields hold the bit count minus one: usr2 = 0x7000009F gives 8 bits and command 0x9F.
  const unsigned cmd_bits = ((usr2 >> 28) & 0xF) + 1;
  const uint32_t command = usr2 & ((1u << cmd_bits) - 1);
  last_cmd_ = static_cast<uint8_t>(command);

  unsigned mosi_bits = 0, miso_bits = 0;
  if (chip_.has_length_regs()) {
    if (usr & kUsrMosi) mosi_bits = (reg(chip_.spi_mosi_dlen) & 0xFFFFFF) + 1;
    if (usr & kUsrMiso) miso_bits = (reg(chip_.spi_miso_dlen) & 0xFFFFFF) + 1;
  } else {
    if (usr & kUsrMosi) mosi_bits = ((usr1 >> 17) & 0x1FF) + 1;
    if (usr & kUsrMiso) miso_bits = ((usr1 >> 8) & 0x1FF) + 1;
  }
  std::optional<uint32_t> address;
  if (usr & kUsrAddr) {
    const unsigned addr_bits = ((usr1 >> 26) & 0x3F) + 1;
    uint32_t a = reg(4);
    // Shifting a 32-bit value by 32 or more is undefined, so longer addresses skip the mask.
    if (addr_bits < 32) a &= (1u << addr_bits) - 1;
    address = a;
  }
  // 64 bytes of data registers in each direction
  if (mosi_bits > 512) mosi_bits = 512;
  if (miso_bits > 512) miso_bits = 512;

  // Partial bytes round up. Data is little-endian within each word: byte 5 comes from the second
  // word, shifted by 8.
  Bytes mosi((mosi_bits + 7) / 8);
  for (std::size_t i = 0; i < mosi.size(); ++i)
    mosi[i] = static_cast<uint8_t>(reg(chip_.spi_w0 + static_cast<uint32_t>(i / 4) * 4) >> (8 * (i % 4)));

  if (!(usr & kUsrCommand)) return;
  Bytes miso((miso_bits + 7) / 8, 0xFF);
  if (attached_) miso = flash_.transact(static_cast<uint8_t>(command), address, mosi, miso.size());
  for (std::size_t i = 0; i < miso.size(); ++i) {
    const uint32_t off = chip_.spi_w0 + static_cast<uint32_t>(i / 4) * 4;
    uint32_t w = reg(off);
    // Only received bytes are replaced; a 3-byte reply leaves the top byte of W0 as it was.
    w &= ~(0xFFu << (8 * (i % 4)));
    w |= static_cast<uint32_t>(miso[i]) << (8 * (i % 4));
    regs_[off] = w;
  }
}

}  // namespace vynsim
