#pragma once
// The chip's SPI flash controller as the host drives it through register
// writes: user/user1/user2 set the phases and lengths, W0.. carry the data,
// and setting the start bit in the command register runs one transaction.
#include <cstdint>
#include <map>

#include "chips.hpp"
#include "flash.hpp"

namespace vynsim {

class SpiController {
 public:
  SpiController(const ChipDef& chip, SpiFlash& flash, int busy_reads = 0)
      : chip_(chip), flash_(flash), busy_reads_(busy_reads) {}

  bool handles(uint32_t addr) const { return addr >= chip_.spi_base && addr < chip_.spi_base + 0x100; }
  uint32_t read(uint32_t addr);
  void write(uint32_t addr, uint32_t value);
  // While false (flash not attached by the ROM) transactions see an idle bus.
  void set_attached(bool a) { attached_ = a; }
  bool attached() const { return attached_; }
  long transactions() const { return transactions_; }
  uint8_t last_command() const { return last_cmd_; }

  static constexpr uint32_t kUsrCommand = 0x80000000, kUsrAddr = 0x40000000, kUsrDummy = 0x20000000,
                            kUsrMiso = 0x10000000, kUsrMosi = 0x08000000, kCmdUser = 0x40000;

 private:
  void execute();
  uint32_t reg(uint32_t off) const {
    auto it = regs_.find(off);
    return it == regs_.end() ? 0 : it->second;
  }

  const ChipDef& chip_;
  SpiFlash& flash_;
  std::map<uint32_t, uint32_t> regs_;  // by offset from the base
  bool attached_ = true;
  int busy_reads_;
  int busy_left_ = 0;
  long transactions_ = 0;
  uint8_t last_cmd_ = 0;
};

}  // namespace vynsim
