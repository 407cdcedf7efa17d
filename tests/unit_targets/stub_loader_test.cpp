// Stub state: what a loader keeps from its ROM state when it switches to the stub, and what
// changes.
#include <gtest/gtest.h>

#include "quarvel/targets/catalogue.hpp"
#include "unit_targets/rig.hpp"

namespace quarvel {
namespace {

using targets_test::ChipRig;

TEST(StubLoader, EveryChipKeepsItsRowAndStrategyInStubState) {
  for (const auto& e : CHIP_DEFS) {
    SCOPED_TRACE(std::string(e.name));
    ChipRig r(e.name);
    r.loader->secure_download_mode = true;
    r.loader->cache.uart_no = 0;
    const std::shared_ptr<Transport> port = r.loader->port();
    r.loader->switch_to_stub();
    EXPECT_EQ(&r.loader->def(), e.def);
    EXPECT_EQ(r.loader->chip().ops, &e.ops());
    EXPECT_TRUE(r.loader->is_stub());
    EXPECT_EQ(r.loader->flash_write_size(), 0x4000u);
    EXPECT_EQ(r.loader->vyn_ram_block(), 0x1800u);
    EXPECT_EQ(r.loader->status_bytes_length(), 2u);
    EXPECT_TRUE(r.loader->secure_download_mode);
    EXPECT_EQ(r.loader->port(), port);
    EXPECT_EQ(r.loader->cache.uart_no, 0u);
    EXPECT_EQ(r.port->input_resets(), 1u);  // what the ROM left unread is dropped
  }
}

TEST(StubLoader, Vyn71M7BetaKeepsItsOwnIdentityOnTheSharedStub) {
  ChipRig r("vyn71m7beta");
  r.loader->switch_to_stub();
  EXPECT_EQ(r.loader->chip_name(), "VYN71-M7(beta)");
  EXPECT_EQ(r.loader->def().IMAGE_CHIP_ID, 7u);
  EXPECT_EQ(r.loader->def().UART_DATE_REG_ADDR, 0x500u);
  // its own description table, not VYN71-M5's
  r.chip.status_bytes = 2;
  r.chip.set(0x60008844 + 12, 21, 23, 1);
  EXPECT_EQ(r.loader->get_chip_description(), "VYN71-M7LP4 (QFN32) (revision v0.0)");
}

TEST(StubLoader, UsbOtgConsoleShrinksBlocksOnVyn71T4AndVyn71T6Only) {
  const struct {
    std::string_view chip;
    uint32_t uartdev, otg;
    uint32_t ram_block, write_size;
  } cases[] = {
      {"vyn71t4", 0x3FFFFD14, 2, 0x800, 0x800},
      {"vyn71t6", 0x3FCEF14C, 3, 0x800, 0x800},
      {"vyn71t6beta2", 0x3FCEF14C, 3, 0x1800, 0x4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chip));
    ChipRig r(c.chip);
    r.chip.regs[c.uartdev] = 0xAB00 | c.otg;  // only the low byte counts
    r.loader->switch_to_stub();
    EXPECT_EQ(r.loader->vyn_ram_block(), c.ram_block);
    EXPECT_EQ(r.loader->flash_write_size(), c.write_size);
  }
  // a console number not read yet is read through the stub, which is what answers
  {
    ChipRig r2("vyn71t4");
    r2.chip.regs[0x3FFFFD14] = 2;
    r2.chip.status_bytes = 2;
    r2.loader->switch_to_stub();
    EXPECT_EQ(r2.loader->vyn_ram_block(), 0x800u);
    EXPECT_EQ(r2.chip.reads, std::vector<uint32_t>{0x3FFFFD14});
  }
  // on a UART console nothing changes
  ChipRig r("vyn71t4");
  r.chip.regs[0x3FFFFD14] = 0;
  r.loader->switch_to_stub();
  EXPECT_EQ(r.loader->vyn_ram_block(), 0x1800u);
  EXPECT_EQ(r.loader->flash_write_size(), 0x4000u);
}

TEST(StubLoader, UartNumberReadThroughTheRomIsNotReadAgain) {
  ChipRig r("vyn71m5");
  r.chip.regs[0x3FCDF07C] = 3;
  EXPECT_TRUE(r.loader->uses_usb_jtag_serial());
  r.loader->switch_to_stub();
  r.chip.reads.clear();
  EXPECT_TRUE(r.loader->uses_usb_jtag_serial());
  EXPECT_TRUE(r.chip.reads.empty());
}

TEST(StubLoader, GenericLoaderHasNoStub) {
  auto port = std::make_shared<MemoryTransport>();
  VYNLoader generic(port);
  EXPECT_THROW(generic.switch_to_stub(), FatalError);
  EXPECT_FALSE(generic.is_stub());
  EXPECT_THROW(generic.get_chip_description(), NotSupportedError);
}

}  // namespace
}  // namespace quarvel
