// The SPI flash controller driven register by register, as the host does it,
// on both register layouts.
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

using namespace vynsim;
using namespace vynsim::test;

namespace {

// The host's way of running one flash command through the controller.
uint32_t run_spi(Sim& s, uint8_t cmd, const Bytes& data = {}, unsigned read_bits = 0, std::optional<uint32_t> addr = {},
                 unsigned addr_len = 0, unsigned dummy_len = 0) {
  const ChipDef& c = s.dev().chip();
  const uint32_t base = c.spi_base;
  const unsigned data_bits = static_cast<unsigned>(data.size() * 8);
  // Both registers are put back after the command, so the controller is left as it was found.
  const uint32_t old_usr = s.read_reg(base + c.spi_usr), old_usr2 = s.read_reg(base + c.spi_usr2);
  uint32_t flags = SpiController::kUsrCommand;
  if (read_bits) flags |= SpiController::kUsrMiso;
  if (data_bits) flags |= SpiController::kUsrMosi;
  if (addr_len) flags |= SpiController::kUsrAddr;
  if (dummy_len) flags |= SpiController::kUsrDummy;
  // Lengths are stored in bits minus one. Reading 24 bits stores 23, and writing five bytes stores
  // 39. This layout has a register for each data direction, while the other packs both into the
  // register that also holds the address and dummy lengths.
  if (c.has_length_regs()) {
    if (data_bits) s.write_reg(base + c.spi_mosi_dlen, data_bits - 1);
    if (read_bits) s.write_reg(base + c.spi_miso_dlen, read_bits - 1);
    uint32_t u1 = 0;
    if (dummy_len) u1 |= dummy_len - 1;
    if (addr_len) u1 |= (addr_len - 1) << 26;
    if (u1) s.write_reg(base + c.spi_usr1, u1);
  } else {
    // Reading 24 bits gives 23 << 8 = 0x1700, and writing five bytes gives 39 << 17 = 0x4E0000. A
    // phase without data leaves 0 here, and its missing flag is what turns it off.
    uint32_t u1 = ((read_bits ? read_bits - 1 : 0) << 8) | ((data_bits ? data_bits - 1 : 0) << 17);
    if (dummy_len) u1 |= dummy_len - 1;
    if (addr_len) u1 |= (addr_len - 1) << 26;
    s.write_reg(base + c.spi_usr1, u1);
  }
  s.write_reg(base + c.spi_usr, flags);
  // The top four bits hold the command length minus one, 7 for eight bits, so 0x9F is written as
  // 0x7000009F.
  s.write_reg(base + c.spi_usr2, (7u << 28) | cmd);
  // The optional is tested for presence, not for its value, so address 0 is written too.
  if (addr && addr_len) s.write_reg(base + 4, *addr);
  if (data.empty()) {
    // Clears W0 so that data from an earlier command cannot pass for this one's answer.
    s.write_reg(base + c.spi_w0, 0);
  } else {
    Bytes padded = data;
    // Registers are written as whole words, so five bytes become eight in W0 and W1. The padding
    // stays off the bus because the length still says 40 bits.
    padded.resize((data.size() + 3) / 4 * 4, 0);
    for (std::size_t i = 0; i < padded.size(); i += 4)
      s.write_reg(base + c.spi_w0 + static_cast<uint32_t>(i), get32(padded, i));
  }
  // Bit 18 starts the command and reads back as set while it runs, so everything above has to be
  // in place first.
  s.write_reg(base, 1u << 18);
  int reads = 0;
  while (s.read_reg(base) & (1u << 18)) {
    // Gives up at the tenth busy read with a marker value that the callers can compare against.
    if (++reads == 10) return 0xDEADBEEF;
  }
  // Only W0 is returned, so a caller sees at most 32 bits and masks off what it did not ask for.
  const uint32_t w0 = s.read_reg(base + c.spi_w0);
  s.write_reg(base + c.spi_usr, old_usr);
  s.write_reg(base + c.spi_usr2, old_usr2);
  return w0;
}

uint32_t read_status(Sim& s, int n) {
  uint32_t v = 0;
  const uint8_t cmds[3] = {0x05, 0x35, 0x15};
  // Register i lands in byte i of the result, so 0x60 in the third register shows as 0x600000.
  for (int i = 0; i < n; ++i) v |= (run_spi(s, cmds[i], {}, 8) & 0xFF) << (8 * i);
  return v;
}

}  // namespace

TEST(SpiController, JedecIdOnBothRegisterLayouts) {
  for (const char* chip : {"vyn5170", "vyn71", "vyn71t4", "vyn71m7", "vyn71q7"}) {
    Config c = chip_config(chip);
    // The lowest byte is the vendor and comes first on the bus. The highest, 0x18, gives the size:
    // 2^24 bytes, the 16 MiB checked below.
    c.flash_id = 0x1840EF;
    Sim s(c);
    if (std::string(chip) != "vyn5170")
      s.attach();
    else
      s.cmd(op::FLASH_BEGIN, words({0, 0, 0x400, 0}));  // the VYN5170 ROM attaches here
    EXPECT_EQ(run_spi(s, 0x9F, {}, 24) & 0xFFFFFF, 0x1840EFu) << chip;
    EXPECT_EQ(s.flash().size(), 16u << 20);
  }
}

TEST(SpiController, FlashIsSilentUntilTheRomAttachesIt) {
  Sim s(chip_config("vyn71"));
  // An unattached flash does not drive the line, so each bit reads as one.
  EXPECT_EQ(run_spi(s, 0x9F, {}, 24) & 0xFFFFFF, 0xFFFFFFu);
  s.attach();
  EXPECT_EQ(run_spi(s, 0x9F, {}, 24) & 0xFFFFFF, 0x1640EFu);
}

TEST(SpiController, SfdpTableCarriesTheVendorByteAt0x10) {
  Config c;
  c.flash_id = 0x164020;
  Sim s(c);
  s.attach();
  // This read takes a 24-bit address and eight dummy bits. The four letters arrive first byte
  // lowest, hence 'S' = 0x53 at the bottom.
  EXPECT_EQ(run_spi(s, 0x5A, {}, 32, 0, 24, 8), 0x50444653u);  // "SFDP"
  EXPECT_EQ(run_spi(s, 0x5A, {}, 8, 0x10, 24, 8) & 0xFF, 0x20u);
}

TEST(SpiController, StatusRegistersVolatileAndNonVolatile) {
  Sim s;
  s.attach();
  EXPECT_EQ(read_status(s, 3), 0u);
  // without an enable command a write changes nothing
  run_spi(s, 0x31, {0x02});
  EXPECT_EQ(read_status(s, 2), 0u);
  // volatile: the host's two-byte sequence
  run_spi(s, 0x50);
  run_spi(s, 0x01, {0x00, 0x02});
  run_spi(s, 0x50);
  run_spi(s, 0x01, {0x00});
  run_spi(s, 0x50);
  // The second register is written last by its own command, so it ends at 0x02 whether or not the
  // one-byte write before it cleared it.
  run_spi(s, 0x31, {0x02});
  run_spi(s, 0x04);
  EXPECT_EQ(read_status(s, 2), 0x0200u);
  // Index 1 is the second register. Its stored copy is still 0, which is why the power cycle below
  // loses the value.
  EXPECT_EQ(s.flash().status_nv(1), 0);
  s.flash().power_on_reset();
  EXPECT_EQ(read_status(s, 2), 0u);
  // non-volatile through WREN survives the power cycle
  run_spi(s, 0x06);
  run_spi(s, 0x11, {0x60});
  s.flash().power_on_reset();
  EXPECT_EQ(read_status(s, 3), 0x600000u);
}

TEST(SpiController, WithoutSecondAndThirdRegisterTheyReadHigh) {
  Config c;
  c.flash_no_sr23 = true;
  Sim s(c);
  s.attach();
  // The first register still reads 0, and each missing one gives 0xFF.
  EXPECT_EQ(read_status(s, 3), 0xFFFF00u);
}

TEST(SpiController, XmcBootUpFailureIsFixedByTheStartUpFlow) {
  Config c;
  c.flash_id = 0x164020;
  c.xmc_bootup_fail = true;
  Sim s(c);
  s.attach();
  // In the failed state only the vendor byte 0x20 is right.
  EXPECT_EQ(run_spi(s, 0x9F, {}, 24) & 0xFFFFFF, 0x000020u);
  run_spi(s, 0xAB);  // release alone does not help
  EXPECT_EQ(run_spi(s, 0x9F, {}, 24) & 0xFFFFFF, 0x000020u);
  // The order matters: the flash goes into deep power-down, where it reads as all ones, and the
  // release afterwards brings back the full id.
  run_spi(s, 0xB9);
  run_spi(s, 0x79);
  run_spi(s, 0xFF);
  EXPECT_EQ(run_spi(s, 0x9F, {}, 24) & 0xFFFFFF, 0xFFFFFFu);  // deep power-down
  run_spi(s, 0xAB);
  EXPECT_EQ(run_spi(s, 0x9F, {}, 24) & 0xFFFFFF, 0x164020u);
}

TEST(SpiController, DataOutSpansDataRegistersAndBusyBitCanStick) {
  Sim s;
  s.attach();
  // page program of five bytes through W0 and W1
  run_spi(s, 0x06);
  run_spi(s, 0x02, {1, 2, 3, 4, 5}, 0, 0x100, 24);
  EXPECT_EQ(s.flash().raw()[0x104], 5);
  // Starting one byte in, the read gives 2, 3, 4, 5 with the first in the lowest byte.
  EXPECT_EQ(run_spi(s, 0x03, {}, 32, 0x101, 24), 0x05040302u);
  Config c;
  // Matches the number of busy reads after which run_spi() gives up.
  c.faults.spi_busy_reads = 10;
  Sim stuck(c);
  stuck.attach();
  EXPECT_EQ(run_spi(stuck, 0x9F, {}, 24), 0xDEADBEEFu);
}
