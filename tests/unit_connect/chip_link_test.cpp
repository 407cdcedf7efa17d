// Chip-specific link behaviour of the catalogue chips (rows and strategies), over the scripted ROM.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quarvel/targets/factory.hpp"
#include "quarvel/util/console.hpp"
#include "unit_connect/fake_rom.hpp"

namespace quarvel {
namespace {

using quarvel::printed_events;
using testing::FakeRom;
using testing::LinePort;
using testing::RecordSleeps;
using testing::RegWrite;

// Joins a loader for the named chip to a scripted port and a recorder of delays. Member order
// matters: sleeps is built from *port, so port must come first, and loader is destroyed first
// because it was given a pointer to sleeps.
struct ChipRig {
  explicit ChipRig(std::string_view name) : port(std::make_shared<LinePort>("/dev/ttyUSB3")), sleeps(*port) {
    // The ROM is attached before the loader exists, so the port can answer from the loader's first
    // request on.
    rom.attach(*port);
    // Delays go to the recorder and appear in the port's log as entries such as "W0.2", in order
    // with the line changes.
    loader = make_rom_loader(name, port, VYNLoader::VYN_ROM_BAUD, false, LinkContext{{}, &sleeps});
    loader->set_events(printed_events());
    // The number of status bytes that end a reply depends on the loader, so the fake ROM has to
    // use the same count for its replies to be understood.
    rom.status_bytes = loader->status_bytes_length();
  }
  std::shared_ptr<LinePort> port;
  RecordSleeps sleeps;
  FakeRom rom;
  std::unique_ptr<VYNLoader> loader;
};

// In secure download mode both console checks answer false without sending a request, and the RAM
// block keeps its full size of 0x1800.
TEST(ConsoleDetection, SecureDownloadModeReadsNothing) {
  ChipRig r("vyn71t6");
  r.loader->secure_download_mode = true;
  EXPECT_FALSE(r.loader->uses_usb_otg());
  EXPECT_FALSE(r.loader->uses_usb_jtag_serial());
  r.loader->_post_connect();
  EXPECT_TRUE(r.rom.ops.empty());
  EXPECT_EQ(r.loader->vyn_ram_block(), 0x1800u);
}

TEST(ConsoleDetection, UsbOtgShrinksRamBlocks) {
  {
    ChipRig r("vyn71t4");
    // The register holds the number of the console in use. On this chip 2 means USB-OTG, which
    // cuts the RAM block from 0x1800 to 0x800; on vyn71t6 the number is 3.
    r.rom.regs[0x3FFFFD14] = 2;
    r.loader->_post_connect();
    EXPECT_EQ(r.loader->vyn_ram_block(), 0x800u);
  }
  {  // the UART number is read once, by the ROM, and kept for the stub
    ChipRig r("vyn71t6");
    r.rom.regs[0x3FCEF14C] = 3;
    r.loader->sync_stub_detected = true;
    r.loader->_post_connect();
    EXPECT_EQ(r.loader->vyn_ram_block(), 0x800u);
    // The stub ends its replies with two status bytes, so the fake has to change over before the
    // loader does.
    r.rom.status_bytes = 2;
    r.loader->switch_to_stub();
    EXPECT_EQ(r.loader->vyn_ram_block(), 0x800u);
    EXPECT_EQ(r.loader->flash_write_size(), 0x800u);
    // A single read in the whole log shows that the stub reuses the result found through the ROM.
    EXPECT_EQ(r.rom.reads, (std::vector<uint32_t>{0x3FCEF14C}));
  }
  {  // the beta2 stub keeps its block sizes over USB-OTG
    ChipRig r("vyn71t6beta2");
    r.rom.regs[0x3FCEF14C] = 3;
    r.rom.status_bytes = 2;
    r.loader->switch_to_stub();
    EXPECT_EQ(r.loader->vyn_ram_block(), 0x1800u);
    // The same console number would limit the write size to 0x800 on plain vyn71t6, so this
    // variant needs its own rule.
    EXPECT_EQ(r.loader->flash_write_size(), 0x4000u);
  }
}

TEST(Watchdogs, DisabledOverUsbJtagSerialUnlessAStubAnswered) {
  {
    ChipRig r("vyn71m7");
    // Console number 3 means USB-JTAG-serial on this chip and is what makes _post_connect touch
    // the watchdogs.
    r.rom.regs[0x4087F580] = 3;
    r.rom.regs[0x600B1C1C] = 0x1234;
    r.loader->_post_connect();
    const uint32_t A = WDT_UNLOCK_VALUE_A;
    // The order is the point here: each register is unlocked with its key, changed, and locked
    // again by writing 0. A write to the configuration before its key would find it still
    // protected. The last setting is read first and only gains a bit: 0x1234 becomes 0x41234.
    EXPECT_EQ(r.rom.writes, (std::vector<RegWrite>{{0x600B1C18, A},
                                                   {0x600B1C00, 0},
                                                   {0x600B1C18, 0},
                                                   {0x600B1C20, A},
                                                   {0x600B1C1C, 0x1234 | 0x00040000},
                                                   {0x600B1C20, 0}}));
  }
  {
    ChipRig r("vyn71m5");
    r.rom.regs[0x3FCDF07C] = 3;
    r.rom.regs[0x600080AC] = 0x1;
    r.loader->_post_connect();
    // Same six steps, but this chip uses another key for the second watchdog and another bit: 0x1
    // | 0x80000000 = 0x80000001.
    EXPECT_EQ(r.rom.writes, (std::vector<RegWrite>{{0x600080A8, WDT_UNLOCK_VALUE_A},
                                                   {0x60008090, 0},
                                                   {0x600080A8, 0},
                                                   {0x600080B0, WDT_UNLOCK_VALUE_B},
                                                   {0x600080AC, 0x80000001},
                                                   {0x600080B0, 0}}));
  }
  {
    ChipRig r("vyn71m5");
    r.rom.regs[0x3FCDF07C] = 3;
    // With a stub already answering, the console is still USB-JTAG-serial but no watchdog register
    // is written.
    r.loader->sync_stub_detected = true;
    r.loader->_post_connect();
    EXPECT_TRUE(r.rom.writes.empty());
  }
  {  // a UART console: nothing written
    ChipRig r("vyn71w8");
    r.rom.regs[0x4087F580] = 0;
    r.loader->_post_connect();
    EXPECT_TRUE(r.rom.writes.empty());
  }
  // the register sets of the other chips with a USB-JTAG-serial console
  const struct {
    const char* chip;
    uint32_t console_reg, console_no;
    uint32_t wdt_config, wdt_protect, swd_conf, swd_protect, auto_feed, swd_key;
  } rows[] = {
      {"vyn71t6", 0x3FCEF14C, 4, 0x60008098, 0x600080B0, 0x600080B4, 0x600080B8, 0x80000000, WDT_UNLOCK_VALUE_B},
      {"vyn71t6beta2", 0x3FCEF14C, 4, 0x60008098, 0x600080B0, 0x600080B4, 0x600080B8, 0x80000000, WDT_UNLOCK_VALUE_B},
      {"vyn71m9beta3", 0x4087F580, 3, 0x600B1C00, 0x600B1C18, 0x600B1C1C, 0x600B1C20, 0x00040000, WDT_UNLOCK_VALUE_A},
      {"vyn71w8", 0x4087F580, 3, 0x600B1C00, 0x600B1C1C, 0x600B1C20, 0x600B1C24, 0x00040000, WDT_UNLOCK_VALUE_A},
  };
  // One loop covers the remaining chips, since only addresses, key and bit differ between them
  // while the six writes stay the same.
  for (const auto& w : rows) {
    SCOPED_TRACE(w.chip);
    ChipRig r(w.chip);
    r.rom.regs[w.console_reg] = w.console_no;
    // A bit set beforehand proves that the register is read and extended, not overwritten with the
    // auto-feed bit alone.
    r.rom.regs[w.swd_conf] = 0x10;
    r.loader->_post_connect();
    EXPECT_EQ(r.rom.writes, (std::vector<RegWrite>{{w.wdt_protect, WDT_UNLOCK_VALUE_A},
                                                   {w.wdt_config, 0},
                                                   {w.wdt_protect, 0},
                                                   {w.swd_protect, w.swd_key},
                                                   {w.swd_conf, 0x10 | w.auto_feed},
                                                   {w.swd_protect, 0}}));
  }
  // These chips send no request at all from _post_connect, not even to read the console number, so
  // the value planted below goes unnoticed.
  for (const char* quiet : {"vyn71m7beta", "vyn71w8beta1", "vyn71w8beta2", "vyn71q7", "vyn71"}) {
    SCOPED_TRACE(quiet);
    ChipRig r(quiet);
    r.rom.regs[0x3FCDF07C] = 3;
    r.loader->_post_connect();
    EXPECT_TRUE(r.rom.ops.empty());
  }
}

TEST(PostConnect, Vyn71M1RevisionZeroDisablesTheStub) {
  {
    // No register is planted, so the chip counts as revision 0 and has to run without the stub.
    ChipRig r("vyn71m1");
    r.loader->_post_connect();
    EXPECT_TRUE(r.loader->stub_is_disabled);
  }
  {
    ChipRig r("vyn71m1");
    // The major revision is found in the second word of this block, hence the offset of 4 bytes.
    r.rom.regs[0x60008840 + 4] = 1u << 20;  // major revision 1
    r.loader->_post_connect();
    EXPECT_FALSE(r.loader->stub_is_disabled);
  }
  {
    ChipRig r("vyn71m1");
    // The revision is not read in this mode, and an unknown revision does not disable the stub.
    r.loader->secure_download_mode = true;
    r.loader->_post_connect();
    EXPECT_FALSE(r.loader->stub_is_disabled);
    EXPECT_TRUE(r.rom.ops.empty());
  }
}

TEST(HardReset, StrappedIntoDownloadModeOverUsbOtgEndsWithStatusOne) {
  // The mere presence of this variable skips the strapping check, so it must be absent for the
  // refusal to happen.
  unsetenv("QUARVEL_TESTING");
  ChipRig r("vyn71t4");
  r.rom.regs[0x3FFFFD14] = 2;  // USB-OTG console, both strapping bits 0
  ScopedConsoleCapture out;
  try {
    r.loader->hard_reset();
    FAIL() << "reset went ahead";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 1);
  }
  EXPECT_EQ(out.out(),
            "WARNING: VYN71-T4 (revision v0.0) chip was placed into download mode using GPIO0.\n"
            "quarvel can not exit the download mode over USB. To run the app, reset the chip manually.\n"
            "To suppress this note, set --after option to 'no_reset'.\n");
  // The empty log shows that the refusal comes before RTS or DTR is touched.
  EXPECT_TRUE(r.port->log.empty());
}

TEST(HardReset, UsbOtgResetsWhenForcedBySoftwareOrUnderTest) {
  {
    ChipRig r("vyn71t6");
    r.rom.regs[0x3FCEF14C] = 3;
    // This flag makes the strapping bits irrelevant, so the reset goes ahead over the same kind of
    // console.
    r.rom.regs[0x6000812C] = 1;  // forced into download mode by software
    ScopedConsoleCapture out;
    r.loader->hard_reset();
    EXPECT_EQ(out.out(), "Hard resetting via RTS pin...\n");
    // Over USB the reset holds RTS for 0.2 and waits another 0.2 after releasing it. The UART form
    // below holds it for 0.1 and does not wait afterwards.
    EXPECT_EQ(r.port->log, (std::vector<std::string>{"RTS=1", "DTR=0", "W0.2", "RTS=0", "DTR=0", "W0.2"}));
  }
  {
    // An empty value is enough: the variable's presence is what counts, not its content.
    setenv("QUARVEL_TESTING", "", 1);
    ChipRig r("vyn71t4");
    r.rom.regs[0x3FFFFD14] = 2;
    ScopedConsoleCapture out;
    r.loader->hard_reset();
    // Removed again so that later tests in this process get the real strapping check.
    unsetenv("QUARVEL_TESTING");
    EXPECT_EQ(out.out(), "QUARVEL_TESTING is set, ignoring strapping mode check\nHard resetting via RTS pin...\n");
  }
  {  // a UART console: the short reset, no strapping check
    ChipRig r("vyn71t6");
    r.rom.regs[0x3FCEF14C] = 0;
    ScopedConsoleCapture out;
    r.loader->hard_reset();
    EXPECT_EQ(r.port->log, (std::vector<std::string>{"RTS=1", "DTR=0", "W0.1", "RTS=0", "DTR=0"}));
  }
}

// The first word of the VYN_CHANGE_BAUDRATE request that a baud change sent.
uint32_t sent_rate(const FakeRom& rom) {
  // ops and op_data run in parallel, so the index of the first matching request also finds its
  // payload.
  for (size_t i = 0; i < rom.ops.size(); ++i)
    if (rom.ops[i] == VYNLoader::VYN_CHANGE_BAUDRATE) {
      const Bytes& d = rom.op_data[i];
      // The request holds two 32-bit words, and only the first is decoded.
      EXPECT_EQ(d.size(), 8u);
      // The word is little-endian. The top byte is cast to unsigned before the shift so that a
      // value of 0x80 or more does not reach the sign bit of an int.
      return d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
    }
  ADD_FAILURE() << "no baud change sent";
  return 0;
}

TEST(ChangeBaud, RomsWithAnUnusualCrystalCorrectTheRate) {
  struct Case {
    const char* chip;
    uint32_t clkdiv;  // UART divider at 115200 Bd: 226 = 26 MHz, 417 = 48 MHz, 347 = 40 MHz
    uint32_t sent;
  };
  // The divider times 115200 gives the real clock: 226 gives about 26 MHz and 417 about 48 MHz.
  // The ROM assumes 40 MHz, so the rate sent is scaled: 460800 × 40 / 26 = 708923 and 460800 × 40
  // / 48 = 384000. With 347, about 40 MHz, nothing changes, and vyn71m5 sends the plain rate even
  // with 226.
  const Case cases[] = {
      {"vyn71m1", 226, 708923},      {"vyn71m1", 347, 460800}, {"vyn71m9beta3", 417, 384000},
      {"vyn71m9beta3", 347, 460800}, {"vyn71m5", 226, 460800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    ChipRig r(c.chip);
    r.rom.regs[0x60000014] = c.clkdiv;
    ScopedConsoleCapture out;
    r.loader->change_baud(460800);
    EXPECT_EQ(sent_rate(r.rom), c.sent);
    // Only the end of the output is compared, so lines printed before the change do not matter.
    EXPECT_TRUE(out.out().ends_with("Changing baud rate to 460800\nChanged.\n")) << out.out();
    // The host side switches to the rate that was asked for, even where the number sent to the ROM
    // was scaled.
    EXPECT_EQ(r.port->baudrate(), 460800u);
  }
}

TEST(ChangeBaud, Vyn71RomUsesItsCalibratedCrystal) {
  ChipRig r("vyn71");
  // 424 x 15625 x 160 / 40 = 26 500 000 Hz
  r.rom.regs[0x3FF5F06C] = 424u << 7;
  r.rom.regs[0x3FF5A010] = 160;
  ScopedConsoleCapture out;
  r.loader->change_baud(115200);
  // The measured 26.5 MHz is taken as a 26 MHz crystal, so the rate is scaled by the ratio: 115200
  // × 26.5 / 26 = 117415, with the fraction dropped.
  EXPECT_EQ(sent_rate(r.rom), 117415u);
  EXPECT_EQ(out.out(), "Changing baud rate to 115200\nChanged.\n");
}

TEST(SpiPins, AllowedRangesAndUsbWarnings) {
  struct Case {
    const char* chip;
    std::vector<uint32_t> pins;  // CLK, Q, D, HD, CS
    const char* error;           // nullptr: accepted
    bool warns;
  };
  // Most cases sit at the edge of a chip's range. On vyn71t6 pin 47 is refused for HD but accepted
  // for CS, so the position in the list matters as well as the number. On vyn71q7 even pin 99
  // passes.
  const Case cases[] = {
      {"vyn71", {6, 17, 8, 11, 30}, "SPI Pin numbers must be in the range 0-29, 32, or 33.", false},
      {"vyn71", {6, 17, 8, 11, 33}, nullptr, false},
      {"vyn71t4", {6, 7, 8, 9, 22}, "SPI Pin numbers must be in the range 0-21, or 26-46.", false},
      {"vyn71t4", {6, 7, 19, 20, 46}, nullptr, true},
      {"vyn71t6", {6, 7, 8, 47, 9}, "SPI HD Pin number must be <= 46.", false},
      {"vyn71t6", {6, 7, 8, 9, 47}, nullptr, false},
      {"vyn71t6beta2", {6, 7, 8, 9, 49}, "SPI Pin numbers must be in the range 0-21, or 26-48.", false},
      {"vyn71m5", {6, 7, 8, 9, 22}, "SPI Pin numbers must be in the range 0-21.", false},
      {"vyn71w8beta2", {6, 7, 8, 9, 18}, nullptr, true},
      {"vyn71m1", {6, 7, 8, 9, 21}, "SPI Pin numbers must be in the range 0-20.", false},
      {"vyn71m1", {18, 19, 8, 9, 20}, nullptr, false},
      {"vyn71m7", {6, 7, 8, 9, 31}, "SPI Pin numbers must be in the range 0-30.", false},
      {"vyn71m9beta3", {12, 13, 8, 9, 30}, nullptr, true},
      {"vyn71w8", {6, 7, 8, 9, 28}, "SPI Pin numbers must be in the range 0-27.", false},
      {"vyn71w8", {26, 27, 8, 9, 10}, nullptr, true},
      {"vyn71q7", {60, 61, 62, 63, 99}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    ChipRig r(c.chip);
    ScopedConsoleCapture out;
    // A refused pin set has to throw with the exact text. An accepted one may still print a
    // warning, when a pin is shared with USB.
    if (c.error) {
      try {
        r.loader->check_spi_connection(c.pins);
        ADD_FAILURE() << "accepted";
      } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    } else {
      r.loader->check_spi_connection(c.pins);
      // one warning line however many USB pins are named
      EXPECT_EQ(std::count(out.out().begin(), out.out().end(), '\n'), c.warns ? 1 : 0) << out.out();
    }
  }
}

TEST(SpiPads, Vyn71EfuseLayout) {
  ChipRig r("vyn71");
  // Four five-bit fields are packed into this word from bit 0 up: CLK, Q, D and CS. HD comes from
  // another register at bit 4, and the result puts it before CS, giving 6, 17, 8, 11, 16.
  r.rom.regs[0x3FF5A014] = 6 | (17u << 5) | (8u << 10) | (16u << 15);
  r.rom.regs[0x3FF5A00C] = 11u << 4;
  EXPECT_EQ(r.loader->get_chip_spi_pads(), (std::array<uint32_t, 5>{6, 17, 8, 11, 16}));
}

TEST(Vddsdio, Vyn71SetsTheRegulatorOthersRefuse) {
  struct Case {
    const char* voltage;
    uint32_t value;
  };
  // The voltage is accepted in either case and printed in upper case. The three values share
  // 0x00600000: 1.8V adds the top bit, 1.9V also adds bits 25 to 30, and off adds nothing.
  for (const Case& c : {Case{"1.8v", 0x80600000}, Case{"1.9V", 0xFE600000}, Case{"off", 0x00600000}}) {
    ChipRig r("vyn71");
    ScopedConsoleCapture out;
    r.loader->override_vddsdio(c.voltage);
    EXPECT_EQ(r.rom.writes, (std::vector<RegWrite>{{0x3FF48074, c.value}}));
    std::string upper(c.voltage);
    // toupper needs a value that fits unsigned char, so the cast avoids passing a negative char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(out.out(), "VDDSDIO regulator set to " + upper + "\n");
  }
  {
    ChipRig r("vyn71");
    EXPECT_THROW(r.loader->override_vddsdio("3.3V"), FatalError);
    // The voltage is checked before any request goes out, so a refused value leaves the regulator
    // alone.
    EXPECT_TRUE(r.rom.ops.empty());
  }
  // The second column is the name the message carries, which can be that of another chip: vyn71m1
  // reports VYN71-M5.
  const std::pair<const char*, const char*> refusals[] = {
      {"vyn71m1", "VYN71-M5"},      {"vyn71m7beta", "VYN71-M5"}, {"vyn71m9beta3", "VYN71-M7"}, {"vyn71w8", "VYN71-M7"},
      {"vyn71w8beta2", "VYN71-W8"}, {"vyn71t4", "VYN71-T4"},     {"vyn71t6beta2", "VYN71-T6"}, {"vyn71q7", "VYN71-Q7"},
  };
  for (auto [name, base] : refusals) {
    SCOPED_TRACE(name);
    ChipRig r(name);
    try {
      r.loader->override_vddsdio("1.8V");
      ADD_FAILURE();
    } catch (const NotImplementedInROMError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("VDD_SDIO overrides are not supported for ") + base);
    }
    EXPECT_TRUE(r.rom.ops.empty());
  }
}

TEST(ReadFlashSlow, SixtyFourByteBlocks) {
  ChipRig r("vyn71m5");
  // The scripted reply fills each byte with the low byte of its own flash address, so a block that
  // is lost, repeated or out of order shows up in the data.
  r.rom.payload_for[VYNLoader::VYN_READ_FLASH_SLOW] = [](const Bytes& d) {
    uint32_t addr = d[0] | (d[1] << 8) | (d[2] << 16);
    uint32_t len = d[4];
    Bytes out;
    for (uint32_t i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(addr + i));
    return out;
  };
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  Bytes data = r.loader->read_flash_slow(0x1000, 100, [&](uint64_t a, uint64_t b) { progress.emplace_back(a, b); });
  ASSERT_EQ(data.size(), 100u);
  EXPECT_EQ(data[0], 0x00);
  EXPECT_EQ(data[99], 99);
  // 100 bytes are split into 64 and the remaining 36, the second request starting at 0x1000 + 64 =
  // 0x1040.
  EXPECT_EQ(r.rom.op_data, (std::vector<Bytes>{FakeRom::words({0x1000, 64}), FakeRom::words({0x1040, 36})}));
  // Two blocks were read but progress is reported once, with the full count.
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{100, 100}}));
}

TEST(ReadFlashSlow, ShortBlockAndRefusal) {
  {
    ChipRig r("vyn71");
    // Ten bytes come back whatever was asked for. A short block ends the read with an error
    // instead of being padded or retried.
    r.rom.payload_for[VYNLoader::VYN_READ_FLASH_SLOW] = [](const Bytes&) { return Bytes(10, 0xAA); };
    try {
      r.loader->read_flash_slow(0, 64, nullptr);
      FAIL();
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "Expected 64 byte block, got 10 bytes. Serial errors?");
    }
  }
  {
    ChipRig r("vyn71");
    // A hand-made failure reply takes the place of the scripted ROM. The hint about the flash size
    // is printed first, and the caller still gets the FatalError.
    r.port->set_responder([](MemoryTransport& p, const Bytes&) {
      p.feed(slip_frame(Bytes{0x01, 0x0E, 4, 0, 0, 0, 0, 0, 0x01, 0x63, 0, 0}));
    });
    ScopedConsoleCapture out;
    EXPECT_THROW(r.loader->read_flash_slow(0, 64, nullptr), FatalError);
    EXPECT_EQ(out.out(), "Hint: Consider specifying flash size using '--flash_size' argument\n");
  }
}

}  // namespace
}  // namespace quarvel
