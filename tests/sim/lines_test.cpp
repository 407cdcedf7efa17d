// The board's auto-reset circuit, the RFC 2217 side and the options record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pump.hpp"
#include "sim_fixture.hpp"
#include "telnet.hpp"

using namespace vynsim;
using namespace vynsim::test;

namespace {
// One setting of the two control lines, with the seconds to hold it before the next.
struct Step {
  bool dtr, rts;
  double wait;
};
// Runs a line sequence on a clock of its own; returns what the chip printed.
std::string reset_with(Sim& s, const std::vector<Step>& steps) {
  double t = 100;
  for (auto st : steps) {
    // The lines change at t and the chip is polled at t plus the wait, so anything that depends on
    // how long a level was held happens before the next change. A wait of 0 polls at the same
    // instant.
    s.dev().set_lines(st.dtr, st.rts, t);
    t += st.wait;
    s.dev().poll(t);
  }
  // Gives the chip another 0.2 seconds after the last change before its output is collected.
  t += 0.2;
  s.dev().poll(t);
  const Bytes out = s.dev().take_output_bytes();
  return std::string(out.begin(), out.end());
}
// RTS alone holds the chip in reset and DTR alone holds the boot strap. Here reset is held for 100
// ms, both lines are up for half a millisecond, and then the strap is held for 50 ms before
// everything is released.
const std::vector<Step> kClassic{
    {false, false, 0}, {false, true, 0.1}, {true, true, 0.0005}, {true, false, 0.05}, {false, false, 0}};
// Goes straight from RTS alone to DTR alone, without the state in between where both are raised.
const std::vector<Step> kTight{
    {false, false, 0}, {true, true, 0}, {false, true, 0.1}, {true, false, 0.05}, {false, false, 0}};
// A reset without any strap phase, so the chip starts its application.
const std::vector<Step> kHard{{false, true, 0.1}, {false, false, 0}};
// line changes one by one, each waiting for its acknowledgement
const std::vector<Step> kSlowClassic{
    {false, false, 0}, {false, true, 0.1}, {true, true, 0.06}, {true, false, 0.05}, {false, false, 0}};
}  // namespace

TEST(ResetCircuit, StrapHeldDuringResetEntersDownloadMode) {
  // All three timings must give the same result, including the slow one, where both lines stay
  // raised for 60 ms.
  for (const auto* seq : {&kClassic, &kTight, &kSlowClassic}) {
    Sim s;
    s.dev().set_lines(false, false, 0);
    const std::string msg = reset_with(s, *seq);
    // The boot code shows which way the chip went: 0x03 for download, 0x13 for the application.
    EXPECT_NE(msg.find("boot:0x03"), std::string::npos) << msg;
    EXPECT_NE(msg.find("waiting for download"), std::string::npos);
    EXPECT_EQ(s.dev().mode(), Mode::Download);
  }
}

TEST(ResetCircuit, PlainResetBootsTheApplicationWhichIgnoresSync) {
  Sim s;
  // Starting from the running stub makes the test stricter: the reset has to end the stub as well
  // as choose the application.
  s.run_stub();
  const std::string msg = reset_with(s, kHard);
  EXPECT_NE(msg.find("boot:0x13"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("waiting for download"), std::string::npos);
  EXPECT_EQ(s.dev().mode(), Mode::App);
  Bytes sync{0x07, 0x07, 0x12, 0x20};
  // Completes a valid sync pattern of 36 bytes. The silence below is then due to the mode and not
  // to a malformed request.
  sync.insert(sync.end(), 32, 0x55);
  s.send(op::SYNC, sync);
  EXPECT_TRUE(s.replies().empty());
}

TEST(ResetCircuit, StrapBootMakesEveryResetBootTheApplication) {
  Config c;
  c.strap_boot = true;
  Sim s(c);
  // The strap already applies when the simulated chip is created, before any line has moved.
  EXPECT_EQ(s.dev().mode(), Mode::App);
  // kClassic enters download mode on a chip without this setting, so boot code 0x13 here shows
  // that the setting wins over the line sequence.
  EXPECT_NE(reset_with(s, kClassic).find("boot:0x13"), std::string::npos);
}

TEST(ResetCircuit, ResetForgetsTheStubAndVolatileState) {
  Sim s;
  s.run_stub();
  s.dev().set_lines(false, false, 0);
  reset_with(s, kTight);
  EXPECT_EQ(s.dev().mode(), Mode::Download);
  EXPECT_EQ(s.dev().baud(), kRomBaud);
  // the VYN71-family ROM has to attach the flash again
  EXPECT_EQ(s.cmd(op::FLASH_BEGIN, words({0x400, 1, 0x400, 0, 0})).code(), status::FLASH_NOT_INIT);
}

TEST(ResetCircuit, UsbSerialConsoleNeedsItsOwnSequence) {
  Config c = chip_config("vyn71m5");
  c.console = "usb-jtag-serial";
  // The download request, DTR alone for 0.1 seconds, comes before the reset here. RTS alone then
  // resets the chip, and releasing both lines lets it start.
  const std::vector<Step> usb{
      {false, false, 0}, {true, false, 0.1}, {true, true, 0}, {false, true, 0.1}, {false, false, 0}};
  Sim s(c);
  EXPECT_NE(reset_with(s, usb).find("waiting for download"), std::string::npos);
  EXPECT_NE(reset_with(s, kHard).find("boot:0x13"), std::string::npos);
  // the transistor sequence releases reset with no download request pending
  Sim t(c);
  // In the classic order RTS comes first and DTR only afterwards, so there is no request yet when
  // the reset takes place.
  EXPECT_EQ(reset_with(t, kClassic).find("waiting for download"), std::string::npos);
}

TEST(ResetCircuit, UsbSerialConsoleFollowsTheHostsLineChangesOneByOne) {
  Config c = chip_config("vyn71m5");
  c.console = "usb-jtag-serial";
  // Each line change as it arrives over a network port: every RTS change is followed by
  // DTR set again to its present state. The port was opened with DTR raised before RTS.
  const std::vector<Step> usb{{true, false, 0},  {true, true, 0},                          // open
                              {true, false, 0},  {true, false, 0},   {false, false, 0.1},  // idle
                              {true, false, 0},  {true, false, 0},   {true, false, 0.1},   // strap
                              {true, true, 0},   {true, true, 0},    {false, true, 0},     // into reset
                              {false, true, 0},  {false, true, 0.1}, {false, true, 0},
                              {false, false, 0}, {false, false, 0}};  // out of reset
  // The plain reset as it looks over a network port, with states repeated by the extra DTR
  // settings. The repeats must not count as new events.
  const std::vector<Step> hard{{false, true, 0}, {false, true, 0.1}, {false, false, 0}, {false, false, 0}};
  Sim s(c);
  s.run_stub();
  EXPECT_NE(reset_with(s, hard).find("boot:0x13"), std::string::npos);
  EXPECT_EQ(s.dev().mode(), Mode::App);
  // The chip is running its application at this point, so the sequence has to bring it back to
  // download mode from there.
  const std::string msg = reset_with(s, usb);
  EXPECT_NE(msg.find("boot:0x03"), std::string::npos) << msg;
  EXPECT_NE(msg.find("waiting for download"), std::string::npos);
  EXPECT_EQ(s.dev().mode(), Mode::Download);
  // The request that led to download mode was used up by that reset. If it were remembered, this
  // plain reset would enter download mode again.
  EXPECT_NE(reset_with(s, hard).find("boot:0x13"), std::string::npos);
  // A download request given up by dropping both lines leaves the next reset a plain one.
  const std::vector<Step> abandoned{{true, false, 0.1}, {false, false, 0.1}};
  // DTR is raised for 0.1 seconds and dropped without RTS ever rising. The output is of no
  // interest; what counts is that no request is left for the next reset.
  reset_with(s, abandoned);
  EXPECT_NE(reset_with(s, hard).find("boot:0x13"), std::string::npos);
  EXPECT_EQ(s.dev().mode(), Mode::App);
}

TEST(Telnet, NegotiatesOptionsAndComPortSettings) {
  uint32_t baud = 0;
  std::vector<std::pair<bool, bool>> lines;
  // The callbacks only record what the server decodes: the rate, then the pair of DTR and RTS. The
  // third has nothing to do in this test.
  TelnetServer t({[&](uint32_t b) { baud = b; }, [&](bool d, bool r) { lines.emplace_back(d, r); }, [] {}});
  EXPECT_FALSE(t.greeting().empty());
  Bytes reply;
  // WILL COM-PORT, DO SGA again (already on), DO 99 (unknown)
  const Bytes neg{255, 251, 44, 255, 253, 3, 255, 253, 99};
  EXPECT_TRUE(t.decode(neg.data(), neg.size(), reply).empty());
  // The server answers WILL COM-PORT with DO and the unknown option with WONT. The repeated DO
  // gets no answer, since answering a state that already holds could keep both sides negotiating
  // forever.
  EXPECT_EQ(reply, (Bytes{255, 253, 44, 255, 252, 99}));
  reply.clear();
  // Command 1 sets the rate as four bytes, highest first: 0x000E1000 is 921600. Command 5 sets a
  // control line, with 8 for DTR on and 11 for RTS on. The doubled 255 after 'a' stands for one
  // data byte of 255.
  const Bytes sb{255, 250, 44, 1, 0x00, 0x0E, 0x10, 0x00, 255, 240,  // 921600
                 255, 250, 44, 5, 8,    255,  240,  255,  250, 44,  5, 11, 255, 240, 'a', 255, 255, 'b'};
  EXPECT_EQ(t.decode(sb.data(), sb.size(), reply), (Bytes{'a', 255, 'b'}));
  EXPECT_EQ(baud, 921600u);
  // Each command changes one line, but the callback gets both, so the second call repeats the DTR
  // state set by the first.
  EXPECT_EQ(lines, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));
  // Answers use the command number plus 100, so 1 is confirmed by 101 and 5 by 105, each with the
  // value that was set.
  const Bytes want{255, 250, 44, 101, 0x00, 0x0E, 0x10, 0x00, 255, 240, 255, 250,
                   44,  105, 8,  255, 240,  255,  250,  44,   105, 11,  255, 240};
  EXPECT_EQ(reply, want);
  EXPECT_EQ(TelnetServer::escape({1, 255, 2}), (Bytes{1, 255, 255, 2}));
}

TEST(Pump, RatesThatDisagreeGarbleTheLink) {
  Sim s;
  Pump p(s.dev(), s.cfg());
  Bytes req{0x00, op::READ_REG, 4, 0, 0, 0, 0, 0};
  put32(req, kMagicRegAddr);
  const Bytes framed = slip_encode(req);
  // the ROM takes whatever rate the host syncs at
  p.set_host_baud(9600);
  // A first byte of 0xC0 is the opening delimiter of a reply, which tells a readable answer from a
  // garbled or empty one.
  EXPECT_EQ(p.exchange(framed.data(), framed.size()).front(), 0xC0);
  Bytes change{0x00, op::CHANGE_BAUDRATE, 8, 0, 0, 0, 0, 0};
  put32(change, 460800);
  // The second word is the old rate, sent as 0 to the ROM.
  put32(change, 0);
  const Bytes cf = slip_encode(change);
  EXPECT_EQ(p.exchange(cf.data(), cf.size()).front(), 0xC0);  // answered at the old rate
  // the host has not followed yet: nothing gets through either way
  EXPECT_TRUE(p.exchange(framed.data(), framed.size()).empty());
  p.set_host_baud(460800);
  // The same request goes through once the host has changed to 460800, so the exchange that was
  // lost left nothing behind that blocks the link.
  EXPECT_EQ(p.exchange(framed.data(), framed.size()).front(), 0xC0);
}

TEST(Pump, PaceAndLatencyTakeTheirTime) {
  Config c;
  c.faults.pace = true;
  c.faults.latency_ms = 16;
  Sim s(c);
  Pump p(s.dev(), s.cfg());
  Bytes req{0x00, op::READ_REG, 4, 0, 0, 0, 0, 0};
  put32(req, kMagicRegAddr);
  const Bytes framed = slip_encode(req);
  // Clears the sleep total, so only the time of this exchange is measured.
  s.slept = 0;
  const Bytes out = p.exchange(framed.data(), framed.size());
  // A byte takes ten bit times on the line: start bit, eight data bits and stop bit. Both
  // directions count, and the 16 ms latency is added once. With 14 bytes each way this is 280 /
  // 115200 = 2.43 ms plus 16 ms.
  EXPECT_NEAR(s.slept, (framed.size() + out.size()) * 10.0 / 115200 + 0.016, 1e-9);
}

TEST(Options, CommandLineAndProfileFillTheSameRecord) {
  const std::string prof = ::testing::TempDir() + "vynsim_profile.json";
  {
    std::ofstream f(prof);
    // Profile keys may be written with underscores or hyphens, and values may be numbers,
    // booleans, strings, lists or a register map.
    f << R"({"chip": "VYN71-T6", "mac": "aa:bb:cc:00:11:22", "key_purposes": [1,2,3,4,5,6],
                 "secure-boot": true, "reg": {"0x60000100": "0x55"}, "latency": 3})";
  }
  // Mixes the accepted forms: a value after an equals sign, a value as the next argument, and a
  // switch without a value. The 9 passed below must match the number of entries.
  const char* argv[] = {"vynsim", "--profile",    prof.c_str(),      "--major=1", "--flash-size",
                        "2MB",    "--drop-reply", "SPI_FLASH_MD5:3", "--pace"};
  Config c = parse_command_line(9, const_cast<char**>(argv));
  // The name from the profile is stored in its normalized form, without the hyphen and in lower
  // case.
  EXPECT_EQ(c.chip, "vyn71t6");
  EXPECT_EQ(c.efuse.mac, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22}));
  EXPECT_EQ(c.efuse.key_purposes[5], 6);
  EXPECT_TRUE(c.efuse.secure_boot);
  EXPECT_EQ(c.regs.at(0x60000100), 0x55u);
  EXPECT_EQ(c.efuse.major, 1);
  EXPECT_EQ(c.flash_size, 2u << 20);
  // The command name is resolved to its opcode, 0x13, while the number after the colon becomes the
  // count.
  EXPECT_EQ(c.faults.drop_reply.opcode, 0x13);
  EXPECT_EQ(c.faults.drop_reply.nth, 3);
  EXPECT_TRUE(c.faults.pace);
  EXPECT_DOUBLE_EQ(c.faults.latency_ms, 3);
  std::filesystem::remove(prof);
  // An unknown chip, a MAC address of three bytes, an unknown option, a missing value and a
  // profile that cannot be opened all end in the same exception type.
  for (auto bad : std::vector<std::vector<const char*>>{{"vynsim", "--chip", "vyn99"},
                                                        {"vynsim", "--mac", "1:2:3"},
                                                        {"vynsim", "--bogus"},
                                                        {"vynsim", "--latency"},
                                                        {"vynsim", "--profile", "/nonexistent.json"}}) {
    EXPECT_THROW(parse_command_line(static_cast<int>(bad.size()), const_cast<char**>(bad.data())), UsageError);
  }
}
