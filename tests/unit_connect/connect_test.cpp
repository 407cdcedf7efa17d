/*
 * Runs the loader's reset selection, connection, identification and soft-reset paths against a
 * simulated ROM on an in-memory port, so no hardware is needed. A test builds a Rig, scripts the
 * ROM or the port before calling the loader, and then compares what was recorded: line changes and
 * pauses in the port's log, decoded requests in the ROM, and captured console text. Pauses go into
 * the same log as the line changes instead of being waited out, which lets reset timing be checked
 * exactly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/console.hpp"
#include "unit_connect/fake_rom.hpp"

namespace quarvel {
namespace {

using testing::DefLoader;
using testing::FakeRom;
using testing::LinePort;
using testing::RecordSleeps;
using testing::security_payload_12;
using testing::security_payload_20;

using testing::chip;

// "UnixTightReset 0.05" for each strategy of the list a loader would use.
std::vector<std::string> strategy_names(VYNLoader& l, std::string_view mode) {
  std::vector<std::string> out;
  // The strategies are only asked for their name and delay; none is run, so the port's log stays
  // untouched by this helper.
  for (auto& s : l._construct_reset_strategy_sequence(mode))
    out.push_back(std::string(s->name()) + " " + testing::seconds_text(s->reset_delay()));
  return out;
}

// Member order matters: sleeps refers to *port and loader is given the address of sleeps, so they
// must be declared, and thus built, in this order; destruction then runs in reverse. The port's
// responder also holds the address of rom, so a Rig must stay where it was built and not be copied
// or moved.
struct Rig {
  explicit Rig(std::string name = "/dev/ttyUSB3", const ChipDef& d = VYNLOADER_DEF, bool stub = false)
      : port(std::make_shared<LinePort>(name)),
        sleeps(*port),
        loader(port, d, VYNLoader::VYN_ROM_BAUD, stub, LinkContext{{}, &sleeps}) {
    rom.attach(*port);
    // The ROM ends its replies with this many status bytes, which must agree with what the loader
    // expects: two from a stub, the chip's own count from a ROM.
    rom.status_bytes = stub ? 2 : d.STATUS_BYTES_LENGTH;
    loader.cache.usb_pid = 0xEA60;  // a plain USB serial bridge; no enumeration in tests
  }
  std::shared_ptr<LinePort> port;
  RecordSleeps sleeps;
  FakeRom rom;
  DefLoader loader;
};

TEST(StrategyChoice, PerSystemPortAndProductId) {
  ScopedConsoleCapture quiet;
  {
    Rig r;
    // Both line strategies appear with a short delay and then one half a second longer, tight
    // variants first.
    EXPECT_EQ(strategy_names(r.loader, "default_reset"),
              (std::vector<std::string>{"UnixTightReset 0.05", "UnixTightReset 0.55", "ClassicReset 0.05",
                                        "ClassicReset 0.55"}));
    EXPECT_EQ(strategy_names(r.loader, "usb_reset"), (std::vector<std::string>{"USBJTAGSerialReset 0.05"}));
  }
  {
    Rig r;
    // With this product ID even "default_reset" leads to the single USB strategy that the block
    // above had to ask for by mode.
    r.loader.cache.usb_pid = VYNLoader::USB_JTAG_SERIAL_PID;
    EXPECT_EQ(strategy_names(r.loader, "default_reset"), (std::vector<std::string>{"USBJTAGSerialReset 0.05"}));
  }
  {
    Rig r("rfc2217://localhost:4000");
    // Drops the ID that Rig presets, so the choice rests on the port name. The tight variants are
    // then absent from the expected list.
    r.loader.cache.usb_pid.reset();
    EXPECT_EQ(strategy_names(r.loader, "default_reset"),
              (std::vector<std::string>{"ClassicReset 0.05", "ClassicReset 0.55"}));
  }
}

TEST(StrategyChoice, ConfiguredDelaysAndSequence) {
  ScopedConsoleCapture quiet;
  LinkSettings s;
  s.reset_delay = 0.2;
  {
    Rig r;
    r.loader.set_settings(s);
    // A configured delay replaces the short and the long value alike; the list keeps its four
    // entries, so 0.2 shows up twice per strategy.
    EXPECT_EQ(
        strategy_names(r.loader, "default_reset"),
        (std::vector<std::string>{"UnixTightReset 0.2", "UnixTightReset 0.2", "ClassicReset 0.2", "ClassicReset 0.2"}));
  }
  // The settings still hold the 0.2 delay, yet the expected entry reports 0.05. The custom
  // sequence also overrides the mode, since "usb_reset" would otherwise give the USB strategy.
  s.custom_reset_sequence = "D0|R1|W0.1|R0";
  {
    Rig r;
    r.loader.set_settings(s);
    EXPECT_EQ(strategy_names(r.loader, "usb_reset"), (std::vector<std::string>{"CustomReset 0.05"}));
  }
}

TEST(StrategyChoice, FpgaBoardsGetLongDelaysOnVyn71Only) {
  ScopedConsoleCapture quiet;
  // Set before either Rig is built and kept until both lists exist, so it covers the whole
  // selection. The blanks around the 1 check that the value is accepted with surrounding spaces.
  setenv("QUARVEL_ENV_FPGA", " 1 ", 1);
  Rig vyn71("/dev/ttyUSB3", chip("vyn71"));
  Rig m5("/dev/ttyUSB3", chip("vyn71m5"));
  auto names71 = strategy_names(vyn71.loader, "default_reset");
  auto names_m5 = strategy_names(m5.loader, "default_reset");
  // The environment belongs to the whole process, so the variable is removed before the checks and
  // cannot lengthen the delays of later tests.
  unsetenv("QUARVEL_ENV_FPGA");
  EXPECT_EQ(names71,
            (std::vector<std::string>{"UnixTightReset 7", "UnixTightReset 7", "ClassicReset 7", "ClassicReset 7"}));
  EXPECT_EQ(names_m5.front(), "UnixTightReset 0.05");
}

TEST(GetPid, OnlyComAndDevPortsAreLookedUp) {
  Rig r("socket://localhost:1");
  // Rig fills the cached product ID; without clearing it there would be no reason to look one up
  // and no message to check.
  r.loader.cache.usb_pid.reset();
  ScopedConsoleCapture out;
  EXPECT_EQ(r.loader._get_pid(), std::nullopt);
  EXPECT_EQ(out.out(), "\nDevice PID identification is only supported on COM and /dev/ serial ports.\n");
}

TEST(GetPid, UnknownDevicePortFallsBackWithoutCaching) {
  Rig r("/dev/quarvel-no-such-port");
  r.loader.cache.usb_pid.reset();
  ScopedConsoleCapture out;
  EXPECT_EQ(r.loader._get_pid(), std::nullopt);
  EXPECT_EQ(r.loader._get_pid(), std::nullopt);
  const std::string line =
      "\nFailed to get PID of a device on /dev/quarvel-no-such-port, using standard reset sequence.\n";
  // Two identical lines mean that the second call tried the lookup again; a remembered failure
  // would have printed the message once.
  EXPECT_EQ(out.out(), line + line);
}

// Splits a port log into the line sequences of each reset: runs of line changes and
// pauses that come before the next request. Names each by its strategy and delay.
std::vector<std::string> resets_in(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  std::vector<std::string> cur;
  // Ends the current run and starts a new one. A run holding pauses but no line change gives no
  // entry, so waits between the synchronisations of one attempt are not taken for resets. Later
  // pauses overwrite earlier ones: "BOTH=0,0", "W0.1", "W0.05" becomes "tight 0.05".
  auto close = [&] {
    bool has_line = false, tight = false;
    std::string last_wait;
    for (auto& e : cur) {
      // Line changes are logged as "DTR=", "RTS=" or "BOTH=", so a leading W can only mean a
      // pause.
      if (e[0] == 'W')
        last_wait = e.substr(1);
      else
        has_line = true;
      // A change of both lines in one call is what tells the tight strategy from the classic one,
      // which sets them separately.
      if (e.starts_with("BOTH")) tight = true;
    }
    if (has_line) out.push_back(std::string(tight ? "tight " : "classic ") + last_wait);
    cur.clear();
  };
  for (auto& e : log) {
    if (e == "TX")
      close();
    else
      cur.push_back(e);
  }
  // The last run has no request after it to close it; if it is empty, this adds nothing.
  close();
  return out;
}

TEST(Connect, SevenFailingAttemptsCycleTheFourStrategies) {
  Rig r;
  r.rom.ignore_syncs = 1000;
  // Mark each request so the resets between them can be told apart.
  r.port->set_responder([&](MemoryTransport&, const Bytes&) { r.port->log.push_back("TX"); });
  ScopedConsoleCapture out;
  try {
    r.loader.connect("default_reset", 7);
    FAIL() << "connected";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to connect to Ondrel device: No serial data received.\n"
              "For troubleshooting steps visit: docs/TROUBLESHOOTING.md in the quarvel sources");
  }
  // The list wraps around: attempt five starts again at the first strategy, and attempt seven uses
  // the third, "classic 0.05".
  EXPECT_EQ(resets_in(r.port->log),
            (std::vector<std::string>{"tight 0.05", "tight 0.55", "classic 0.05", "classic 0.55", "tight 0.05",
                                      "tight 0.55", "classic 0.05"}));
  // five synchronisations per attempt, a dot for each failure, the line ended
  EXPECT_EQ(out.out(), "Connecting..." + std::string(35, '.') + "\n");
}

TEST(Connect, ZeroAttemptsNeverGiveUp) {
  Rig r;
  // At five synchronisations per attempt, 47 ignored ones use up nine attempts and two tries of
  // the tenth, so the 48th is answered. The ROM counts a request before deciding to ignore it, so
  // syncs includes the answered one.
  r.rom.ignore_syncs = 47;  // more than seven attempts' worth
  ScopedConsoleCapture out;
  r.loader.connect("default_reset", 0, true);
  EXPECT_EQ(r.rom.syncs, 48);
}

TEST(Connect, NoResetNoSyncSendsNothing) {
  Rig r;
  ScopedConsoleCapture out;
  r.loader.connect("no_reset_no_sync", std::nullopt, true);
  EXPECT_TRUE(r.port->written().empty());
  EXPECT_TRUE(r.port->log.empty());
  EXPECT_EQ(out.out(),
            "WARNING: Pre-connection option \"no_reset_no_sync\" was selected. Connection may fail if the chip is not "
            "in bootloader or flasher stub mode.\nConnecting...\n");
}

TEST(Connect, NoResetSynchronisesWithoutTouchingTheLines) {
  Rig r;
  ScopedConsoleCapture out;
  r.loader.connect("no_reset", std::nullopt, true, false);
  // Pauses are logged too, so an empty log rules out reset delays as well as line changes.
  EXPECT_TRUE(r.port->log.empty());
  EXPECT_EQ(r.rom.syncs, 1);
  EXPECT_EQ(out.out(), "Connecting...\n");
}

// A null boot_text selects a generated long log instead of a fixed text. The error is the part
// expected between the fixed prefix and the troubleshooting line.
struct BootCase {
  const char* boot_text;
  const char* error;
};

TEST(Connect, BootMessageExplainsAFailedSync) {
  // A hex mode followed by "waiting for download", on the same or a later line, means that the
  // chip listens but does not hear the host; a mode without it is a wrong boot mode. "boot:0xZZ"
  // has no hex digits and counts as no banner, and a bare "boot:0x" must not stop the search from
  // finding the "boot:0x7" after it.
  const BootCase cases[] = {
      {"ets Jun  8 2016 00:22:57\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n",
       "Wrong boot mode detected (0x13)! The chip needs to be in download mode."},
      {"rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n",
       "Download mode successfully detected, but getting no sync reply: The serial TX path seems to be down."},
      {"no boot banner at all", "No serial data received."},
      {"boot:0xZZ is not a boot mode", "No serial data received."},
      {"boot:0x\nboot:0x7 (waiting for download)",
       "Download mode successfully detected, but getting no sync reply: "
       "The serial TX path seems to be down."},
      {nullptr, "Wrong boot mode detected (0x13)! The chip needs to be in download mode."},
  };
  for (const BootCase& c : cases) {
    // nullptr: the banner inside a long application log
    std::string text =
        c.boot_text ? c.boot_text : std::string(300000, 'x') + "\r\nboot:0x13 (app)\r\n" + std::string(300000, 'y');
    // The generated text is over 600,000 characters long, so the trace shows just its start.
    SCOPED_TRACE(text.substr(0, 60));
    Rig r;
    r.rom.ignore_syncs = 1000;
    // The chip prints its banner when it leaves reset.
    r.port->on_lines = [text](LinePort& p) {
      // The hook runs after the port has taken the new levels, so rts() is the current state and
      // low means that reset is released. Any line change that leaves RTS low feeds the text
      // again, so one reset may deliver it more than once.
      if (!p.rts()) p.feed(Bytes(text.begin(), text.end()));
    };
    ScopedConsoleCapture out;
    try {
      r.loader.connect("default_reset", 1);
      ADD_FAILURE() << "connected";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Failed to connect to Ondrel device: ") + c.error +
                    "\nFor troubleshooting steps visit: docs/TROUBLESHOOTING.md in the quarvel sources");
    }
  }
}

TEST(Connect, RefusedLinesWarnOnceAndEveryAttemptStillSynchronises) {
  // The record that the warning was already shown outlives a single loader, so an earlier test
  // could have used it up.
  reset_not_reset_warning_for_tests();
  Rig r("/dev/pts/7");
  // The port now throws from its line setters before changing or logging anything, as a
  // pseudo-terminal without modem lines would.
  r.port->refuse_lines_errno = ENOTTY;
  r.rom.ignore_syncs = 1000;
  ScopedConsoleCapture out;
  EXPECT_THROW(r.loader.connect("default_reset", 3), FatalError);
  // Three attempts of five synchronisations: a refused reset does not cut its attempt short.
  EXPECT_EQ(r.rom.syncs, 15);
  std::string o = out.out();
  size_t first = o.find("WARNING: Chip was NOT reset.");
  // This must stop the test on a miss, because npos + 1 wraps to 0 and the search below would
  // merely repeat the first one.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(o.find("WARNING: Chip was NOT reset.", first + 1), std::string::npos);
}

TEST(Connect, BadCustomSequenceFailsAfterConnectingIsPrintedBeforeAnyAttempt) {
  LinkSettings s;
  s.custom_reset_sequence = "R1|W0.1|X";
  Rig r;
  r.loader.set_settings(s);
  ScopedConsoleCapture out;
  try {
    r.loader.connect();
    FAIL() << "connected";
  } catch (const FatalError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Invalid \"custom_reset_sequence\" option format: "));
  }
  // The exception leaves before the progress line is ended, hence no newline.
  EXPECT_EQ(out.out(), "Connecting...");
  EXPECT_TRUE(r.port->written().empty());
  // "R1" and "W0.1" are valid and come before the bad "X"; the empty log shows that the sequence
  // is checked as a whole before any part of it runs.
  EXPECT_TRUE(r.port->log.empty());
}

TEST(Connect, LowBaudNoteForVyn71M1) {
  Rig r("/dev/ttyUSB3", chip("vyn71m1"));
  // Lies below the 115200 Bd that the note recommends, so the note is expected between the reason
  // and the troubleshooting line.
  r.port->set_baudrate(9600);
  r.rom.ignore_syncs = 1000;
  ScopedConsoleCapture out;
  try {
    r.loader.connect("no_reset", 1);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to connect to VYN71-M1: No serial data received.\n"
              "Note: Please set a higher baud rate (--baud) if VYN71-M1 doesn't connect (at least 115200 Bd is "
              "recommended).\nFor troubleshooting steps visit: docs/TROUBLESHOOTING.md in the quarvel sources");
  }
}

TEST(Connect, NamedChipChecksMagicValueAndChipId) {
  {  // the named chip: post-connect hook runs
    Rig r("/dev/ttyUSB3", chip("vyn71m5"));
    r.rom.regs[VYNLoader::CHIP_DETECT_MAGIC_REG_ADDR] = 0x4361606F;
    // ID 5 agrees with this chip, and so does the magic value above, so no warning is expected.
    // The next block uses a different magic value that also belongs to VYN71-M5: one chip may have
    // several.
    r.rom.security_info = security_payload_20(5);
    ScopedConsoleCapture out;
    r.loader.connect();
    EXPECT_EQ(out.out(), "Connecting...\n");
    EXPECT_FALSE(r.loader.secure_download_mode);
    EXPECT_FALSE(r.loader.stub_is_disabled);
    EXPECT_EQ(r.loader.post_connects, 1);
  }
  {  // another chip of the catalogue
    Rig r("/dev/ttyUSB3", chip("vyn71"));
    r.rom.regs[VYNLoader::CHIP_DETECT_MAGIC_REG_ADDR] = 0x6921506F;
    ScopedConsoleCapture out;
    try {
      r.loader.connect();
      FAIL();
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "This chip is VYN71-M5 not VYN71. Wrong --chip argument?");
    }
    // The mismatch is thrown before the post-connect hook gets its turn.
    EXPECT_EQ(r.loader.post_connects, 0);
  }
  {  // a value no chip claims: warning only
    Rig r("/dev/ttyUSB3", chip("vyn71"));
    r.rom.regs[VYNLoader::CHIP_DETECT_MAGIC_REG_ADDR] = 0x12345678;
    ScopedConsoleCapture out;
    // An unknown magic value is not proof of a wrong chip, so connecting goes on and the hook
    // still runs.
    r.loader.connect();
    EXPECT_EQ(out.out(),
              "Connecting...\nWARNING: This chip doesn't appear to be a VYN71 (chip magic value 0x12345678). "
              "Probably it is unsupported by this version of quarvel.\n");
    EXPECT_EQ(r.loader.post_connects, 1);
  }
}

TEST(Connect, ChipIdMismatchWarnsAndDisablesTheStub) {
  Rig r("/dev/ttyUSB3", chip("vyn71t6"));
  r.rom.regs[VYNLoader::CHIP_DETECT_MAGIC_REG_ADDR] = 0x00000009;
  // The magic value passes without a warning, so the ID alone disagrees: 6 reported, 9 expected.
  r.rom.security_info = security_payload_20(6);
  ScopedConsoleCapture out;
  r.loader.connect();
  EXPECT_EQ(out.out(),
            "Connecting...\nWARNING: Chip ID 6 (VYN71-T6(beta 3)) doesn't match expected Chip ID 9. quarvel may not "
            "work correctly.\n");
  EXPECT_TRUE(r.loader.stub_is_disabled);
}

TEST(Connect, SecureDownloadModeIsRecognisedAndConnectingSucceeds) {
  Rig r("/dev/ttyUSB3", chip("vyn71m5"));
  r.rom.secure_download_mode = true;
  // Register reads are refused in this mode, so the magic value is unavailable and the chip ID is
  // what remains to check the chip by.
  r.rom.security_info = security_payload_20(5);
  ScopedConsoleCapture out;
  r.loader.connect();
  EXPECT_TRUE(r.loader.secure_download_mode);
  EXPECT_EQ(r.loader.post_connects, 1);
  // The refused register read does not cost another connection attempt.
  EXPECT_EQ(r.rom.syncs, 1);
}

TEST(Connect, SecureDownloadModeRefusingTheChipIdRetriesOnceThenFails) {
  Rig r("/dev/ttyUSB3", chip("vyn71m5"));
  r.rom.secure_download_mode = true;  // no security info either
  ScopedConsoleCapture out;
  // A refused register read alone is tolerated, as the test above shows. Here the security-info
  // request is refused as well, and that refusal reaches the caller with its own exception type.
  EXPECT_THROW(r.loader.connect(), UnsupportedCommandError);
  EXPECT_EQ(r.rom.syncs, 2);  // one more attempt before the second check
}

TEST(Connect, ChipsWithoutChipIdSkipTheCheck) {
  Rig r("/dev/ttyUSB3", chip("vyn71t4"));
  r.rom.regs[VYNLoader::CHIP_DETECT_MAGIC_REG_ADDR] = 0x000007C6;
  ScopedConsoleCapture out;
  r.loader.connect();
  // The ROM records an opcode before deciding how to answer, so even a refused request would show
  // up here.
  for (uint8_t op : r.rom.ops) EXPECT_NE(op, VYNLoader::VYN_GET_SECURITY_INFO);
  EXPECT_EQ(r.loader.post_connects, 1);
}

TEST(SecurityInfo, BothPayloadFormsAndShortReplies) {
  {
    Rig r;
    // The short form is 12 bytes: a flags word, the crypt count and seven key purposes. It ends
    // before the chip ID, which therefore stays empty and makes get_chip_id() throw.
    r.rom.security_info = security_payload_12(0x5);
    auto info = r.loader.get_security_info();
    EXPECT_EQ(info.flags, 0x5u);
    EXPECT_FALSE(info.chip_id);
    EXPECT_FALSE(info.api_version);
    EXPECT_THROW(r.loader.get_chip_id(), ReplyFormatError);
  }
  {
    Rig r;
    Bytes p = security_payload_20(13, 3, 0x100);
    p[4] = 7;   // crypt count
    p[11] = 4;  // last key purpose
    r.rom.security_info = p;
    auto info = r.loader.get_security_info();
    EXPECT_EQ(info.flags, 0x100u);
    EXPECT_EQ(info.flash_crypt_cnt, 7);
    // The purposes start at byte 5, after four flag bytes and the count, so byte 11 is index 6.
    EXPECT_EQ(info.key_purposes[6], 4);
    EXPECT_EQ(info.chip_id, 13u);
    EXPECT_EQ(info.api_version, 3u);
    EXPECT_EQ(r.loader.get_chip_id(), 13u);
    EXPECT_EQ(r.loader.get_chip_id(), 13u);  // cached: one request
    int requests = 0;
    for (uint8_t op : r.rom.ops) requests += op == VYNLoader::VYN_GET_SECURITY_INFO;
    // One request came from get_security_info() and one from the first get_chip_id(); the second
    // get_chip_id() sent none.
    EXPECT_EQ(requests, 2);  // the record itself is not cached, the chip ID is
  }
  {
    Rig r;
    // Sixteen bytes fit neither the 12-byte nor the 20-byte form.
    r.rom.security_info = Bytes(16, 0);
    EXPECT_THROW(r.loader.get_security_info(), ReplyFormatError);
  }
  {
    Rig r;
    // An empty payload differs from an unset one: the ROM accepts the request and sends its status
    // bytes, where an unset value would make it refuse.
    r.rom.security_info = Bytes{};  // status only
    EXPECT_THROW(r.loader.get_security_info(), ReplyFormatError);
    EXPECT_THROW(r.loader.get_chip_id(), ReplyFormatError);
  }
}

TEST(ChipId, GuardRefusesOlderChipsBeforeSending) {
  for (const char* name : {"vyn5170", "vyn71", "vyn71t4"}) {
    Rig r("/dev/ttyUSB3", chip(name));
    try {
      r.loader.get_chip_id();
      ADD_FAILURE() << name;
    } catch (const NotImplementedInROMError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(chip(name).CHIP_NAME) + " ROM does not support function get_chip_id.");
    }
    // Nothing written means that the guard acts on the chip definition alone, without asking the
    // device.
    EXPECT_TRUE(r.port->written().empty());
  }
  // A running stub does not lift the guard.
  Rig stub("/dev/ttyUSB3", chip("vyn71t4"), true);
  EXPECT_THROW(stub.loader.get_chip_id(), NotImplementedInROMError);
}

TEST(UartNo, ReadOnceLowByte) {
  Rig r("/dev/ttyUSB3", chip("vyn71t6"));
  // The low byte of 0xABCD0103 is 3; the set bits above it check the masking. Addresses not filled
  // in read as 0 from the fake, so reading a different register would not give 3.
  r.rom.regs[0x3FCEF14C] = 0xABCD0103;
  EXPECT_EQ(r.loader.get_uart_no(), 3u);
  EXPECT_EQ(r.loader.get_uart_no(), 3u);
  // Two calls but one register read: the second answer comes from the loader's cache.
  EXPECT_EQ(r.rom.reads.size(), 1u);
}

TEST(MemoryRegion, FirstRowWithTheName) {
  Rig r("/dev/ttyUSB3", chip("vyn71"));
  EXPECT_EQ(r.loader.get_memory_region("IROM"), std::make_pair(0x40000000u, 0x40070000u));
  // An unknown name gives an empty result and does not throw.
  EXPECT_EQ(r.loader.get_memory_region("NOPE"), std::nullopt);
}

TEST(Resets, HardResetThroughRts) {
  Rig r;
  ScopedConsoleCapture out;
  r.loader.hard_reset();
  EXPECT_EQ(out.out(), "Hard resetting via RTS pin...\n");
  // RTS is held for 0.1 s and then released. DTR is written low after each RTS change, and that
  // order is part of what is checked.
  EXPECT_EQ(r.port->log, (std::vector<std::string>{"RTS=1", "DTR=0", "W0.1", "RTS=0", "DTR=0"}));
}

TEST(Resets, SoftReset) {
  {  // ROM staying in the bootloader: nothing to do
    Rig r("/dev/ttyUSB3", chip("vyn71m5"));
    r.loader.soft_reset(true);
    EXPECT_TRUE(r.port->written().empty());
  }
  {  // stub of any chip but VYN5170 cannot start the application
    Rig r("/dev/ttyUSB3", chip("vyn71m5"), true);
    try {
      r.loader.soft_reset(false);
      FAIL();
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "Soft resetting is currently only supported on VYN5170");
    }
    EXPECT_TRUE(r.port->written().empty());
  }
  {  // VYN5170 stub: run the user code, no reply awaited
    Rig r("/dev/ttyUSB3", chip("vyn5170"), true);
    // With no responder, nothing can answer. Returning normally shows that the loader does not
    // wait for a reply.
    r.port->set_responder(nullptr);
    r.loader.soft_reset(false);
    // The request is a bare eight-byte header with opcode 0xD3 and no data, wrapped in a SLIP
    // frame.
    EXPECT_EQ(r.port->written(), slip_frame(Bytes{0x00, 0xD3, 0, 0, 0, 0, 0, 0}));
  }
  {  // stub back to the ROM: empty flash begin, then an end that reboots (0)
    Rig r("/dev/ttyUSB3", chip("vyn71m5"), true);
    r.loader.soft_reset(true);
    // An ASSERT, since the lines below index op_data, which has one entry per recorded request.
    ASSERT_EQ(r.rom.ops, (std::vector<uint8_t>{VYNLoader::VYN_FLASH_BEGIN, VYNLoader::VYN_FLASH_END}));
    EXPECT_EQ(r.rom.op_data[0], FakeRom::words({0, 0, 0x4000, 0}));
    EXPECT_EQ(r.rom.op_data[1], FakeRom::words({0}));
  }
  {  // ROM into the application: empty flash begin, then an end without reboot (1)
    Rig r("/dev/ttyUSB3", chip("vyn71m5"));
    ScopedConsoleCapture out;
    r.loader.soft_reset(false);
    ASSERT_EQ(r.rom.ops, (std::vector<uint8_t>{VYNLoader::VYN_FLASH_BEGIN, VYNLoader::VYN_FLASH_END}));
    // The word is the reverse of a reboot flag: 1 here for no reboot, 0 in the block above for a
    // reboot.
    EXPECT_EQ(r.rom.op_data[1], FakeRom::words({1}));
  }
}

}  // namespace
}  // namespace quarvel
