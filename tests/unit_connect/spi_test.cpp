/*
 * Checks the loader's flash commands down to the register accesses and packets they cause. SpiRig
 * joins a loader to a FakeRom through an in-memory LinePort; the FakeRom keeps register values,
 * logs reads, writes and SPI commands in order, and answers commands through spi_answer. The
 * engine tests fix the order within a command: lengths, user registers, address, data words,
 * start, polling, result, then restoring the user registers. The remaining tests cover status
 * registers, attach and parameter packets, size and frequency names, and the crystal estimate.
 */
#include <gtest/gtest.h>

#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/console.hpp"
#include "unit_connect/fake_rom.hpp"

namespace quarvel {
namespace {

using testing::DefLoader;
using testing::FakeRom;
using testing::LinePort;
using testing::RegWrite;

using testing::chip;

// Keeps the chip definition by reference, so the definition must outlive the rig. Members are
// built in declaration order, which puts the port before the loader that uses it.
struct SpiRig {
  explicit SpiRig(const ChipDef& d, bool stub = false)
      : c(d), port(std::make_shared<LinePort>("/dev/ttyUSB3")), loader(port, d, VYNLoader::VYN_ROM_BAUD, stub) {
    rom.attach(*port);
    rom.status_bytes = d.STATUS_BYTES_LENGTH;
    rom.spi = &c;
    // Distinct non-zero markers: a completed command must put both registers back, so 0x11 and
    // 0x22 show up as its last two writes.
    rom.regs[usr()] = 0x11;
    rom.regs[usr2()] = 0x22;
  }
  uint32_t cmd() const { return c.SPI_REG_BASE; }
  uint32_t addr() const { return c.SPI_REG_BASE + 4; }
  uint32_t usr() const { return c.SPI_REG_BASE + c.SPI_USR_OFFS; }
  uint32_t usr1() const { return c.SPI_REG_BASE + c.SPI_USR1_OFFS; }
  uint32_t usr2() const { return c.SPI_REG_BASE + c.SPI_USR2_OFFS; }
  uint32_t w0() const { return c.SPI_REG_BASE + c.SPI_W0_OFFS; }
  // This and miso() dereference offsets that a chip without length registers lacks; the vyn5170
  // test uses usr1() instead.
  uint32_t mosi() const { return c.SPI_REG_BASE + *c.SPI_MOSI_DLEN_OFFS; }
  uint32_t miso() const { return c.SPI_REG_BASE + *c.SPI_MISO_DLEN_OFFS; }

  const ChipDef& c;
  std::shared_ptr<LinePort> port;
  FakeRom rom;
  DefLoader loader;
};

TEST(SpiEngine, RdidWithLengthRegisters) {
  SpiRig r(chip("vyn71"));
  r.rom.spi_answer = [](uint8_t cmd) { return cmd == 0x9F ? 0x1840EFu : 0u; };
  EXPECT_EQ(r.loader.flash_id(), 0x1840EFu);
  // Lengths are stored as bits minus one, so the 24-bit ID gives 23. W0 is zeroed although the
  // command sends no data.
  EXPECT_EQ(r.rom.writes, (std::vector<RegWrite>{{r.miso(), 23},
                                                 {r.usr(), 0x80000000u | 0x10000000u},
                                                 {r.usr2(), 0x70000000u | 0x9F},
                                                 {r.w0(), 0},
                                                 {r.cmd(), 0x40000},
                                                 {r.usr(), 0x11},
                                                 {r.usr2(), 0x22}}));
  // The user registers are read first to save them, then the command register once for completion,
  // then W0 for the answer.
  EXPECT_EQ(r.rom.reads, (std::vector<uint32_t>{r.usr(), r.usr2(), r.cmd(), r.w0()}));
  // cached for the connection
  EXPECT_EQ(r.loader.flash_id(), 0x1840EFu);
  EXPECT_EQ(r.rom.spi_commands.size(), 1u);
}

// Five bytes are 40 bits, hence length 39. Zero padding makes them eight, packed low byte first:
// 1,2,3,4 becomes 0x04030201 and 5,0,0,0 becomes 0x00000005.
TEST(SpiEngine, DataIsPaddedIntoWordsAndSetsTheMosiLength) {
  SpiRig r(chip("vyn71m5"));
  r.loader.run_spiflash_command(0x02, Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(r.rom.writes, (std::vector<RegWrite>{{r.mosi(), 39},
                                                 {r.usr(), 0x80000000u | 0x08000000u},
                                                 {r.usr2(), 0x70000002u},
                                                 {r.w0(), 0x04030201},
                                                 {r.w0() + 4, 0x00000005},
                                                 {r.cmd(), 0x40000},
                                                 {r.usr(), 0x11},
                                                 {r.usr2(), 0x22}}));
}

TEST(SpiEngine, AddressAndDummyPhases) {
  SpiRig r(chip("vyn71t6"));
  r.rom.spi_answer = [](uint8_t) { return 0xAB; };
  EXPECT_EQ(r.loader.read_spiflash_sfdp(0x10, 8), 0xABu);
  // The 8-bit answer gives length 7. In the second write, 23 and 7 are the 24 address bits and 8
  // dummy cycles of an SFDP read, again minus one.
  EXPECT_EQ(r.rom.writes, (std::vector<RegWrite>{{r.miso(), 7},
                                                 {r.usr1(), (23u << 26) | 7},
                                                 {r.usr(), 0x80000000u | 0x40000000u | 0x20000000u | 0x10000000u},
                                                 {r.usr2(), 0x7000005Au},
                                                 {r.addr(), 0x10},
                                                 {r.w0(), 0},
                                                 {r.cmd(), 0x40000},
                                                 {r.usr(), 0x11},
                                                 {r.usr2(), 0x22}}));
}

// Both lengths share one register here, each minus one: reading 8 bits puts 7 at bit 8 (0x700),
// and sending two bytes puts 15 at bit 17.
TEST(SpiEngine, LengthsInUser1WithoutLengthRegisters) {
  SpiRig r(chip("vyn5170"));
  r.loader.run_spiflash_command(0x05, {}, 8);
  EXPECT_EQ(r.rom.writes.front(), (RegWrite{r.usr1(), 0x700}));
  // Cleared so that front() is the first write of the next command.
  r.rom.writes.clear();
  r.loader.run_spiflash_command(0x01, Bytes{0xAA, 0xBB});
  EXPECT_EQ(r.rom.writes.front(), (RegWrite{r.usr1(), 15u << 17}));
  r.rom.writes.clear();
  r.loader.run_spiflash_command(0x06);
  // Zero replaces the 15 << 17 that the previous command left in the register.
  EXPECT_EQ(r.rom.writes.front(), (RegWrite{r.usr1(), 0}));  // always written
}

TEST(SpiEngine, WaitsUpToTenReadsForCompletion) {
  {
    SpiRig r(chip("vyn71"));
    // Nine busy reads leave the tenth, the last one allowed, to report completion.
    r.rom.busy_polls = 9;
    r.rom.spi_answer = [](uint8_t) { return 0x55; };
    EXPECT_EQ(r.loader.run_spiflash_command(0x05, {}, 8), 0x55u);
  }
  {
    SpiRig r(chip("vyn71"));
    r.rom.busy_polls = 10;
    try {
      r.loader.run_spiflash_command(0x05, {}, 8);
      FAIL();
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "SPI command did not complete in time");
    }
    size_t polls = 0;
    for (uint32_t a : r.rom.reads) polls += a == r.cmd();
    EXPECT_EQ(polls, 10u);
    // a failed command leaves the user registers as the command set them
    EXPECT_NE(r.rom.writes.back().addr, r.usr2());
  }
}

// The limits are 64 bytes out and 32 bits in, so 65 and 33 are one over. An empty written() shows
// that the check comes before the first register access, leaving no half-prepared command in the
// chip.
TEST(SpiEngine, RefusesOversizedTransfersBeforeSending) {
  SpiRig r(chip("vyn71"));
  EXPECT_THROW(r.loader.run_spiflash_command(0x03, {}, 33), FatalError);
  EXPECT_THROW(r.loader.run_spiflash_command(0x02, Bytes(65, 0)), FatalError);
  EXPECT_TRUE(r.port->written().empty());
  r.loader.run_spiflash_command(0x02, Bytes(64, 0), 32);  // the limits themselves are fine
}

TEST(StatusRegisters, ReadCombinesLowByteFirst) {
  SpiRig r(chip("vyn71"));
  // Three distinct bytes make a swapped order visible: 0x12 | 0x34 << 8 | 0x56 << 16 is 0x563412.
  r.rom.spi_answer = [](uint8_t cmd) -> uint32_t {
    switch (cmd) {
      case 0x05:
        return 0x12;
      case 0x35:
        return 0x34;
      case 0x15:
        return 0x56;
    }
    return 0;
  };
  EXPECT_EQ(r.loader.read_status(1), 0x12u);
  EXPECT_EQ(r.rom.spi_commands, (std::vector<uint8_t>{0x05}));
  r.rom.spi_commands.clear();
  EXPECT_EQ(r.loader.read_status(3), 0x563412u);
  EXPECT_EQ(r.rom.spi_commands, (std::vector<uint8_t>{0x05, 0x35, 0x15}));
}

TEST(StatusRegisters, WriteSequences) {
  {
    SpiRig r(chip("vyn71"));
    r.loader.write_status(0x0200, 1);
    // 0x50 permits a volatile status write, 0x01 writes the register and 0x04 withdraws write
    // permission.
    EXPECT_EQ(r.rom.spi_commands, (std::vector<uint8_t>{0x50, 0x01, 0x04}));
  }
  {
    SpiRig r(chip("vyn71"));
    // The third argument selects 0x06, the ordinary write enable, in place of 0x50.
    r.loader.write_status(0x0200, 1, true);
    EXPECT_EQ(r.rom.spi_commands, (std::vector<uint8_t>{0x06, 0x01, 0x04}));
  }
  {
    SpiRig r(chip("vyn71"));
    r.loader.write_status(0xA55A, 2);
    // Two bytes are sent twice over: as one 16-bit 0x01 write, then as separate 0x01 and 0x31
    // writes, each with its own 0x50 before it.
    EXPECT_EQ(r.rom.spi_commands, (std::vector<uint8_t>{0x50, 0x01, 0x50, 0x01, 0x50, 0x31, 0x04}));
    // the data words written before each WRSR/WRSR2 start
    std::vector<uint32_t> w0s;
    for (const RegWrite& w : r.rom.writes)
      if (w.addr == r.w0()) w0s.push_back(w.value);
    // One entry per command: those without data write 0, and 0xA55A splits into low byte 0x5A and
    // high byte 0xA5.
    EXPECT_EQ(w0s, (std::vector<uint32_t>{0, 0xA55A, 0, 0x5A, 0, 0xA5, 0}));
  }
}

TEST(FlashCommands, AttachAndParameters) {
  {
    SpiRig r(chip("vyn71m5"));
    r.loader.flash_spi_attach(0x0B4111C6);
    // The ROM form carries a second word, 0; the stub form in the next block is one word long.
    Bytes expected = FakeRom::words({0x0B4111C6, 0});
    EXPECT_EQ(r.rom.op_data.back(), expected);
    r.loader.flash_set_parameters(4 * 1024 * 1024);
    EXPECT_EQ(r.rom.ops.back(), VYNLoader::VYN_SPI_SET_PARAMS);
    EXPECT_EQ(r.rom.op_data.back(), FakeRom::words({0, 4 * 1024 * 1024, 0x10000, 0x1000, 0x100, 0xFFFF}));
  }
  {
    SpiRig r(chip("vyn71m5"), true);
    // Overrides the count taken from the chip definition, because the stub is answered with two
    // status bytes.
    r.rom.status_bytes = 2;
    r.loader.flash_spi_attach(1);
    EXPECT_EQ(r.rom.op_data.back(), FakeRom::words({1}));
  }
  {
    SpiRig r(chip("vyn71m5"));
    r.rom.status_bytes = 4;
    // A canned failure: direction 0x01, op 0x0D, data length 4, a zero value, then status bytes 01
    // 06 00 00. The non-zero first byte marks failure, the second gives the reason, and the
    // message prints the four in hex.
    r.port->set_responder([](MemoryTransport& p, const Bytes&) {
      p.feed(slip_frame(Bytes{0x01, 0x0D, 4, 0, 0, 0, 0, 0, 0x01, 0x06, 0, 0}));
    });
    try {
      r.loader.flash_spi_attach(0);
      FAIL();
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to configure SPI flash pins (result was 01060000: Operation or feature not supported)");
    }
  }
}

TEST(FlashNames, SizeAndFrequencyTables) {
  struct Case {
    const char* chip;
    // Holds the frequency text in the second table.
    const char* size;
    int value;  // -1: refused
  };
  // Support and code both depend on the chip: 256KB is 0x10 on vyn5170 and refused on vyn71. Case
  // matters, so 4mb is refused.
  const Case sizes[] = {
      {"vyn71", "4MB", 0x20},      {"vyn71m5", "128MB", 0x70}, {"vyn5170", "512KB", 0x00}, {"vyn5170", "256KB", 0x10},
      {"vyn5170", "2MB-c1", 0x50}, {"vyn5170", "16MB", 0x90},  {"vyn71", "256KB", -1},     {"vyn71t6", "4mb", -1},
  };
  for (const Case& c : sizes) {
    SCOPED_TRACE(std::string(c.chip) + " " + c.size);
    if (c.value >= 0) {
      EXPECT_EQ(VYNLoader::parse_flash_size_arg(chip(c.chip), c.size), c.value);
    } else {
      EXPECT_THROW(VYNLoader::parse_flash_size_arg(chip(c.chip), c.size), FatalError);
    }
  }
  try {
    VYNLoader::parse_flash_size_arg(chip("vyn71"), "256KB");
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Flash size '256KB' is not supported by this chip type. Supported sizes: 1MB, 2MB, 4MB, 8MB, 16MB, "
              "32MB, 64MB, 128MB");
  }

  // Codes are not comparable between chips: 0xF is 80m on vyn71 but 60m on vyn71m1. Within
  // vyn71m7, 80m and 40m share 0x0.
  const Case freqs[] = {
      {"vyn71", "80m", 0xF},   {"vyn71", "26m", 0x1},       {"vyn71m1", "60m", 0xF},      {"vyn71m1", "15m", 0x2},
      {"vyn71m7", "80m", 0x0}, {"vyn71m7", "40m", 0x0},     {"vyn71m9beta3", "80m", 0xF}, {"vyn71w8", "48m", 0xF},
      {"vyn71w8", "12m", 0x2}, {"vyn71m9beta3", "26m", -1}, {"vyn71m1", "80m", -1},
  };
  for (const Case& c : freqs) {
    SCOPED_TRACE(std::string(c.chip) + " " + c.size);
    if (c.value >= 0) {
      EXPECT_EQ(VYNLoader::parse_flash_freq_arg(chip(c.chip), std::string_view(c.size)), c.value);
    } else {
      EXPECT_THROW(VYNLoader::parse_flash_freq_arg(chip(c.chip), std::string_view(c.size)), FatalError);
    }
  }
  try {
    VYNLoader::parse_flash_freq_arg(chip("vyn71m7"), std::string_view("26m"));
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Flash frequency '26m' is not supported by this chip type. Supported frequencies: 80m, 40m, 20m");
  }
  // With no frequency given, this chip gets code 0 and no error.
  EXPECT_EQ(VYNLoader::parse_flash_freq_arg(chip("vyn71m7"), std::nullopt), 0);
}

// 395 means 39.5 MHz and becomes 40 silently, while 300 and 460 mean 30 and 46 MHz, 4 and 2 MHz
// away from their results, and warn. 0xF00190 keeps 0x190, which is 400, or 40 MHz.
TEST(CrystalEstimate, NormalisesAndWarnsWhenFarOff) {
  struct Case {
    const char* chip;
    uint32_t divider;
    uint32_t mhz;
    bool warning;
  };
  // at 100000 Bd a divider of 263 means 26.3 MHz (VYN5170 counts half as fast)
  const Case cases[] = {
      {"vyn71", 263, 26, false},        {"vyn71", 300, 26, true},  {"vyn71", 395, 40, false},
      {"vyn71", 460, 48, true},         {"vyn71", 480, 48, false}, {"vyn5170", 526, 26, false},
      {"vyn71m1", 0xF00190, 40, false},  // bits above the divider field are ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " " + std::to_string(c.divider));
    SpiRig r(chip(c.chip));
    r.port->set_baudrate(100000);
    // Inside the loop c is the case, so the chip definition is reached as r.c.
    r.rom.regs[r.c.UART_CLKDIV_REG] = c.divider;
    ScopedConsoleCapture out;
    EXPECT_EQ(r.loader.get_crystal_freq(), c.mhz);
    EXPECT_EQ(!out.out().empty(), c.warning) << out.out();
  }
  SpiRig r(chip("vyn71"));
  r.port->set_baudrate(100000);
  r.rom.regs[r.c.UART_CLKDIV_REG] = 300;
  ScopedConsoleCapture out;
  r.loader.get_crystal_freq();
  // The message quotes the estimate before it is normalised: 300 * 100000 / 1000000 is 30.00.
  EXPECT_EQ(out.out(),
            "WARNING: Detected crystal freq 30.00MHz is quite different to normalized freq 26MHz. Unsupported crystal "
            "in use?\n");
}

}  // namespace
}  // namespace quarvel
