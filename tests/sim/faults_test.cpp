// Faults switched on per run, and the request log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "digest.hpp"
#include "sim_fixture.hpp"

using namespace vynsim;
using namespace vynsim::test;

namespace {
// Sends one option through apply_option, so the tests also cover parsing of the option text. An
// exception from a bad value passes straight through to the caller, which the EXPECT_THROW checks
// below rely on.
Config faulty(const std::string& opt, const std::string& value = "") {
  Config c;
  apply_option(c, opt, value);
  return c;
}
}  // namespace

TEST(Faults, FailsTheNthDataBlockOnceWithTheStatus) {
  // The number before the colon counts data blocks from 1, while sequence numbers start at 0:
  // block 2 is sequence number 1.
  Sim s(faulty("fail-block", "2:0xC100"));
  s.attach();
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0xC00, 3, 0x400, 0, 0})).code(), 0);
  const Bytes b(0x400, 0x12);
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 0, b).code(), 0);
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 1, b).code(), 0xC100);
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 1, b).code(), 0);  // the retry goes through
  // Sequence number 2 is accepted next, so the refused try did not move the expected sequence
  // number on.
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 2, b).code(), 0);
}

TEST(Faults, RefusesTheNthBlockForTheGivenNumberOfTries) {
  // The optional third field is the number of tries to refuse. Both "all" and 0 refuse without a
  // limit; the 5 beside them is only how many refusals the loop below asks for.
  for (const auto& [value, refused] : {std::pair{"2:0xC100:2", 2}, {"2:0xC100:all", 5}, {"2:0xC100:0", 5}}) {
    SCOPED_TRACE(value);
    Sim s(faulty("fail-block", value));
    s.attach();
    ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x800, 2, 0x400, 0, 0})).code(), 0);
    const Bytes b(0x400, 0x34);
    EXPECT_EQ(s.data_block(op::FLASH_DATA, 0, b).code(), 0);
    for (int i = 0; i < refused; ++i) EXPECT_EQ(s.data_block(op::FLASH_DATA, 1, b).code(), 0xC100) << i;
    // Only the limited case has a try that succeeds. With "2:0xC100:2", tries one and two are
    // refused and the third goes through.
    if (refused < 5) {
      EXPECT_EQ(s.data_block(op::FLASH_DATA, 1, b).code(), 0);
    }
  }
  // A fourth field makes the whole value invalid.
  EXPECT_THROW(faulty("fail-block", "2:0xC100:3:4"), std::exception);
}

TEST(Faults, RamBlocksCountOnTheirOwn) {
  Config c = faulty("fail-mem-block", "1:0xC000");
  // Arms the flash fault next to the RAM one. No status is given here, so the last expectation
  // also pins down the default, 0xC100.
  c.faults.fail_block = 1;
  Sim s(c);
  ASSERT_EQ(s.cmd(op::MEM_BEGIN, words({8, 1, 0x1800, 0x3FC90000})).code(), 0);
  EXPECT_EQ(s.data_block(op::MEM_DATA, 0, Bytes(8, 1)).code(), 0xC000);
  EXPECT_EQ(s.data_block(op::MEM_DATA, 0, Bytes(8, 1)).code(), 0);
  s.attach();
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x400, 1, 0x400, 0, 0})).code(), 0);
  // This is the third data block the chip sees but the first one for flash. It fails, so the two
  // RAM blocks above did not use up the flash count.
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 0, Bytes(0x400, 1)).code(), 0xC100);
}

TEST(Faults, DropSilenceAndClose) {
  Sim drop(faulty("drop-reply", "READ_REG:2"));
  EXPECT_EQ(drop.cmd(op::READ_REG, words({kMagicRegAddr})).data[0], 0);
  // No answer is expected, so this uses send and replies instead of cmd, which has a reply to
  // return.
  drop.send(op::READ_REG, words({kMagicRegAddr}));
  EXPECT_TRUE(drop.replies().empty());
  // The third request is answered again: the fault takes away one reply and is then spent.
  EXPECT_EQ(drop.cmd(op::READ_REG, words({kMagicRegAddr})).value, 0x6921506Fu);

  // The number is how many requests are still answered: the first gets its reply, the second gets
  // none.
  Sim quiet(faulty("silent-after", "1"));
  EXPECT_EQ(quiet.cmd(op::READ_REG, words({kMagicRegAddr})).data[0], 0);
  quiet.send(op::READ_REG, words({kMagicRegAddr}));
  EXPECT_TRUE(quiet.replies().empty());

  // A bare number counts requests of every kind. The close is requested once the second has been
  // handled, not before it.
  Sim closing(faulty("close-after", "2"));
  closing.cmd(op::READ_REG, words({kMagicRegAddr}));
  EXPECT_FALSE(closing.dev().close_requested());
  closing.cmd(op::READ_REG, words({kMagicRegAddr}));
  EXPECT_TRUE(closing.dev().close_requested());

  // in the middle of a write: the third data block is answered, then the line drops
  Sim mid(faulty("close-after", "FLASH_DATA:3"));
  // The attach and begin requests do not count here, because the option names FLASH_DATA. Only
  // data blocks bring the close nearer.
  mid.attach();
  ASSERT_EQ(mid.cmd(op::FLASH_BEGIN, words({0x1000, 4, 0x400, 0, 0})).code(), 0);
  for (uint32_t i = 0; i < 3; ++i) {
    // Checked before each block, so a close requested after the first or second block would be
    // caught.
    EXPECT_FALSE(mid.dev().close_requested());
    EXPECT_EQ(mid.data_block(op::FLASH_DATA, i, Bytes(0x400, 1)).code(), 0);
  }
  EXPECT_TRUE(mid.dev().close_requested());
}

TEST(Faults, NoiseBeforeTheReplyWithOrWithoutCrashReport) {
  for (bool crash : {false, true}) {
    Config c = faulty("noise", "1");
    c.faults.noise_crash = crash;
    Sim s(c);
    s.send(op::READ_REG, words({kMagicRegAddr}));
    // Takes the raw output, since the bytes in front of the first delimiter are what matters here
    // and decoding would lose them.
    const Bytes out = s.dev().take_output_bytes();
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out[0], 0xC0);  // stray bytes come first
    const std::string text(out.begin(), out.end());
    // The crash text has to appear exactly when noise_crash is set, so the run without it also
    // checks that plain noise carries no report.
    EXPECT_EQ(text.find("Guru Meditation Error: Core 0 panic'ed (LoadProhibited)") != std::string::npos, crash);
    SlipDecoder d;
    auto f = d.feed(out.data(), out.size());
    ASSERT_FALSE(f.empty());
    // Looks at the last frame, so frames that the noise may happen to form do no harm. Byte 1 of a
    // reply is its opcode.
    EXPECT_EQ(f.back()[1], op::READ_REG);  // the reply itself still follows
  }
}

TEST(Faults, CorruptReplyAndWrongDigest) {
  Config c = faulty("corrupt-reply", "READ_REG:1");
  // Offset 4 counts from the start of the unframed reply. Direction, opcode and the two length
  // bytes come first, so byte 4 is the lowest byte of the little-endian value: 0x6F becomes 0x6E
  // and the value reads 0x6921506E.
  c.faults.corrupt_offset = 4;
  Sim s(c);
  EXPECT_EQ(s.cmd(op::READ_REG, words({kMagicRegAddr})).value, 0x6921506Fu ^ 1);
  EXPECT_EQ(s.cmd(op::READ_REG, words({kMagicRegAddr})).value, 0x6921506Fu);

  Sim m(faulty("md5-wrong"));
  m.attach();
  auto a = m.cmd(op::SPI_FLASH_MD5, words({0, 0x1000, 0, 0})).payload();
  // A second chip without the fault gives the digest to compare with. Both flashes are fresh and
  // hold the same bytes, so only the fault can make the answers differ.
  Sim ok;
  ok.attach();
  auto b = ok.cmd(op::SPI_FLASH_MD5, words({0, 0x1000, 0, 0})).payload();
  EXPECT_NE(a, b);
}

namespace {
// A running stub over a flash that holds a known 10000-byte range at 0x2000.
struct ReadFixture {
  explicit ReadFixture(const Config& c) : s(c) {
    s.run_stub();
    // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256
    // is 1. A packet sent twice or taken from the wrong offset would therefore show up in a
    // comparison.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    s.flash().program(0x2000, img.data(), img.size());
  }
  // Starts a read of the range; returns the data packets that came at once.
  std::vector<Bytes> start(uint32_t window) {
    // The words are offset, length, packet size and window. The window is the number of packets
    // the chip may send ahead of the host's acknowledgements.
    s.send(op::READ_FLASH, words({0x2000, 10000, 0x1000, window}));
    auto f = s.frames();
    EXPECT_FALSE(f.empty());
    if (!f.empty()) f.erase(f.begin());  // the start request's reply
    return f;
  }
  Sim s;
  Bytes img = Bytes(10000);
};

// Reduces packets to their lengths, so one assertion shows both how many came and how the data was
// divided.
std::vector<std::size_t> sizes(const std::vector<Bytes>& frames) {
  std::vector<std::size_t> n;
  for (auto& f : frames) n.push_back(f.size());
  return n;
}
}  // namespace

TEST(Faults, ShortReadPacketWhileDataRemainsThenTheRestFollows) {
  ReadFixture r(faulty("read-short-packet", "2"));
  // The range needs three packets here, so a window of 64 lets all of them come before any
  // acknowledgement.
  auto f = r.start(64);
  // the second packet is half full although 3856 bytes are still to come
  ASSERT_EQ(sizes(f), (std::vector<std::size_t>{0x1000, 0x800, 10000 - 0x1800}));
  Bytes got;
  for (auto& p : f) got.insert(got.end(), p.begin(), p.end());
  EXPECT_EQ(got, r.img);
  // every stream of the run has the fault
  for (uint32_t acked : {0x1000u, 0x1800u, 10000u}) r.s.send_raw(slip_encode(words({acked})));
  f = r.s.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], md5_of(r.img.data(), r.img.size()));
  EXPECT_EQ(sizes(r.start(64)), (std::vector<std::size_t>{0x1000, 0x800, 10000 - 0x1800}));
}

TEST(Faults, ShortReadPacketKeepsItsPlaceInTheWindow) {
  // With a window of one, a host that acknowledges the short packet still gets the rest.
  ReadFixture r(faulty("read-short-packet", "1"));
  // A window of one holds the stream after each packet. The first is cut to 0x800, half of the
  // 0x1000 asked for.
  EXPECT_EQ(sizes(r.start(1)), std::vector<std::size_t>{0x800});
  r.s.send_raw(slip_encode(words({0x800})));
  // Full-sized packets resume after the cut one, which brings the total to 0x1800 for the next
  // acknowledgement.
  EXPECT_EQ(sizes(r.s.frames()), std::vector<std::size_t>{0x1000});
  r.s.send_raw(slip_encode(words({0x1800})));
  EXPECT_EQ(sizes(r.s.frames()), std::vector<std::size_t>{10000 - 0x1800});
  r.s.send_raw(slip_encode(words({10000})));
  // Acknowledging the last byte releases the 16-byte MD5 digest, and with it the stream ends.
  EXPECT_EQ(sizes(r.s.frames()), std::vector<std::size_t>{16});
  EXPECT_FALSE(r.s.dev().in_read_stream());
}

TEST(Faults, ShortReadPacketLeavesAFinalPacketAlone) {
  // the third packet is the last one and short anyway: nothing to cut
  ReadFixture r(faulty("read-short-packet", "3"));
  // The last packet holds 10000 - 8192 = 1808 bytes, so the packet count reaches it but its length
  // stays as it was.
  EXPECT_EQ(sizes(r.start(64)), (std::vector<std::size_t>{0x1000, 0x1000, 10000 - 0x2000}));
}

TEST(Faults, ReadDigestFrameOfAnotherLength) {
  for (const char* n : {"8", "17", "16"}) {
    ReadFixture r(faulty("read-digest-length", n));
    EXPECT_EQ(r.start(64).size(), 3u);
    // One acknowledgement of the full length covers all three packets at once.
    r.s.send_raw(slip_encode(words({10000})));
    auto f = r.s.frames();
    ASSERT_EQ(f.size(), 1u) << n;
    Bytes want = md5_of(r.img.data(), r.img.size());
    // Builds the expected frame from the true digest: 8 keeps its first eight bytes, 17 adds a
    // zero byte at the end, and 16 leaves it unchanged.
    want.resize(std::stoul(n), 0x00);
    EXPECT_EQ(f[0], want) << n;
    EXPECT_FALSE(r.s.dev().in_read_stream());
  }
  // Zero, a length of 16385 and text that is not a number are refused when the option is parsed,
  // before any chip exists.
  for (const char* bad : {"0", "16385", "x"}) EXPECT_THROW(faulty("read-digest-length", bad), UsageError) << bad;
}

TEST(Faults, SlowEraseAtTheRomsBegin) {
  Sim s(faulty("erase-time", "4"));
  s.attach();
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x80000, 512, 0x400, 0, 0})).code(), 0);
  // The option gives seconds per MiB. 0x80000 bytes are half a MiB, so 4 gives 2 seconds. They are
  // added to slept rather than really waited for.
  EXPECT_NEAR(s.slept, 2.0, 1e-9);
}

TEST(Log, OneJsonLinePerRequestAndReplyWithByteCounts) {
  const std::string path = ::testing::TempDir() + "vynsim_log_test.jsonl";
  std::filesystem::remove(path);
  {
    Config c;
    // The inner scope ends before the file is read, which destroys the log and closes its file.
    // The log is declared before the device that points to it, so it also outlives that device.
    EventLog log(path);
    SpiFlash flash(0, c.flash_id);
    Device d(c, flash, {}, &log);
    // The eight header bytes are direction 0 for a request, the opcode, a little-endian length of
    // 4 and four checksum bytes left at zero.
    Bytes p{0x00, op::READ_REG, 4, 0, 0, 0, 0, 0};
    put32(p, kMagicRegAddr);
    d.receive(slip_encode(p));
    d.take_output();
  }
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
  // Keeps only the lines that describe traffic, so other events in the log do not disturb the
  // count.
  std::vector<nlohmann::json> wire;
  for (auto& j : lines)
    if (j.contains("dir")) wire.push_back(j);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0]["dir"], "request");
  EXPECT_EQ(wire[0]["name"], "READ_REG");
  EXPECT_EQ(wire[0]["words"][0], kMagicRegAddr);
  EXPECT_EQ(wire[0]["rx_bytes"], 14);  // 12 bytes framed with two delimiters
  EXPECT_EQ(wire[1]["dir"], "reply");
  EXPECT_EQ(wire[1]["value"], 0x6921506F);
  // The log shows the two status bytes as four hexadecimal digits.
  EXPECT_EQ(wire[1]["status"], "0000");
  EXPECT_EQ(wire[1]["tx_bytes"], 14);  // header and four status bytes, framed
  std::filesystem::remove(path);
}
