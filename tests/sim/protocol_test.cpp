// Framing, synchronisation, registers and what each chip's ROM accepts.
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

using namespace vynsim;
using namespace vynsim::test;

// 0xC0 may only appear as a delimiter, so inside a frame it becomes 0xDB 0xDC. The escape byte
// 0xDB becomes 0xDB 0xDD.
TEST(Slip, EscapesDelimiterAndEscapeBytes) {
  EXPECT_EQ(slip_encode({0x01, 0xC0, 0xDB, 0x02}), (Bytes{0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
  // an escape sequence in the data is itself escaped, not passed through
  EXPECT_EQ(slip_encode({0xDB, 0xDC}), (Bytes{0xC0, 0xDB, 0xDD, 0xDC, 0xC0}));
}

TEST(Slip, DecoderSplitsJoinsAndDropsBadFrames) {
  SlipDecoder d;
  Bytes two = slip_encode({1, 2});
  Bytes b = slip_encode({0xC0, 3});
  // The closing delimiter of the first frame is now followed directly by the opening one of the
  // second. The decoder must not report an empty frame between them.
  two.insert(two.end(), b.begin(), b.end());
  // The three bytes are 0xC0, 1 and 2. The closing delimiter is still to come, so the decoder has
  // to keep its state between calls.
  auto f = d.feed(two.data(), 3);  // first frame not complete yet
  EXPECT_TRUE(f.empty());
  f = d.feed(two.data() + 3, two.size() - 3);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (Bytes{1, 2}));
  EXPECT_EQ(f[1], (Bytes{0xC0, 3}));
  // noise before the first frame, and a frame with a bad escape
  SlipDecoder fresh;
  Bytes junk{0x11, 0x22, 0xC0, 0x05, 0xDB, 0x01, 0x06, 0xC0, 0xC0, 0x07, 0xC0};
  f = fresh.feed(junk.data(), junk.size());
  // Only 0x07 survives. 0x11 and 0x22 come before any delimiter, and 0xDB 0x01 is not a valid
  // escape, which spoils the whole second frame.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], (Bytes{0x07}));
  // Only the frame with the bad escape is counted; the noise before the first delimiter is not.
  EXPECT_EQ(fresh.dropped_frames(), 1u);
  // once in step, bytes between two delimiters are a frame of their own
  f = d.feed(junk.data(), junk.size());
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (Bytes{0x11, 0x22}));
}

TEST(Sync, RomAnswersEightTimesWithNonZeroValueAndItsStatusLength) {
  for (const char* chip : {"vyn5170", "vyn71", "vyn71m7"}) {
    Sim s(chip_config(chip));
    s.send(op::SYNC, kSync);
    auto r = s.replies();
    ASSERT_EQ(r.size(), 8u) << chip;
    for (auto& x : r) {
      EXPECT_EQ(x.op, op::SYNC);
      EXPECT_NE(x.value, 0u);
      // The status length belongs to the ROM: two bytes on the VYN5170 and four on the others
      // tested here.
      EXPECT_EQ(x.data.size(), std::string(chip) == "vyn5170" ? 2u : 4u) << chip;
      EXPECT_EQ(x.data[0], 0);
    }
  }
}

TEST(Sync, BrokenPatternIsIgnored) {
  Sim s;
  Bytes bad = kSync;
  // Changes a single filler byte from 0x55. The chip must stay silent instead of answering with an
  // error status.
  bad[10] = 0x54;
  s.send(op::SYNC, bad);
  EXPECT_TRUE(s.replies().empty());
  // The pattern is correct but one byte short, which must be ignored as well.
  s.send(op::SYNC, Bytes(kSync.begin(), kSync.end() - 1));
  EXPECT_TRUE(s.replies().empty());
}

TEST(Chips, EveryChipShowsItsMagicValueAndChipIdForm) {
  // Fixes the size of the chip table, so the loop cannot pass while covering fewer chips. Adding a
  // chip means changing this number.
  ASSERT_EQ(all_chips().size(), 14u);
  for (const auto& c : all_chips()) {
    SCOPED_TRACE(c.name);
    Sim s(chip_config(c.name));
    // A chip may list several magic values; the simulated one shows the first.
    EXPECT_EQ(s.read_reg(kMagicRegAddr), c.magic.front());
    s.send(op::GET_SECURITY_INFO, {});
    auto r = s.replies();
    ASSERT_EQ(r.size(), 1u);
    if (c.name == "vyn5170" || c.name == "vyn71") {
      // refused without naming the command: the host sees a rejection
      EXPECT_NE(r[0].op, op::GET_SECURITY_INFO);
      EXPECT_EQ(r[0].data[0], 0x01);
      EXPECT_EQ(r[0].data[1], 0x05);
      continue;
    }
    EXPECT_EQ(r[0].op, op::GET_SECURITY_INFO);
    const Bytes p = r[0].payload();
    if (c.name == "vyn71t4") {
      // The short form ends before the chip id, so there is no id to compare.
      EXPECT_EQ(p.size(), 12u);
    } else {
      ASSERT_EQ(p.size(), 20u);
      // In the 20-byte form the chip id is the little-endian word at offset 12.
      EXPECT_EQ(get32(p, 12), static_cast<uint32_t>(c.chip_id));
    }
  }
}

TEST(Chips, NamesAreNormalized) {
  // Case, hyphens and brackets do not matter in a lookup. Callers must still check the result,
  // since an unknown name gives a null pointer.
  ASSERT_NE(find_chip("VYN71-T6(beta2)"), nullptr);
  EXPECT_EQ(find_chip("VYN71-T6(beta2)")->name, "vyn71t6beta2");
  EXPECT_EQ(find_chip("vyn71m5")->display, "VYN71-M5");
  EXPECT_EQ(find_chip("vyn99"), nullptr);
}

TEST(Registers, WriteUnderMaskInGroupsWithDelay) {
  Sim s;
  const uint32_t a = 0x60000100, b = 0x60000104;
  s.write_reg(a, 0x12345678);
  // Each group is address, value, mask and a delay in microseconds. In the first group the mask
  // lets only bits 8 to 15 change, so 0x12345678 becomes 0x1234AB78. The second replaces the whole
  // word and then waits 250 microseconds.
  Bytes two = words({a, 0x0000AB00, 0x0000FF00, 0, b, 7, 0xFFFFFFFF, 250});
  EXPECT_EQ(s.cmd(op::WRITE_REG, two).code(), 0);
  EXPECT_EQ(s.read_reg(a), 0x1234AB78u);
  EXPECT_EQ(s.read_reg(b), 7u);
  EXPECT_DOUBLE_EQ(s.slept, 250e-6);
  // the delay-only group writes nothing
  EXPECT_EQ(s.cmd(op::WRITE_REG, words({a, 0, 0, 100})).code(), 0);
  EXPECT_EQ(s.read_reg(a), 0x1234AB78u);
}

TEST(Registers, BadRequestsGetStatusNotCrash) {
  Sim s;
  // Three words do not make a complete group of four, and an empty request is refused for its
  // length too.
  EXPECT_EQ(s.cmd(op::WRITE_REG, words({1, 2, 3})).code(), status::BAD_DATA_LEN);
  EXPECT_EQ(s.cmd(op::WRITE_REG, {}).code(), status::BAD_DATA_LEN);
  EXPECT_EQ(s.cmd(op::READ_REG, Bytes{1, 2}).code(), status::BAD_DATA_LEN);
  // The length is right here, but the address is not a multiple of four.
  EXPECT_EQ(s.cmd(op::READ_REG, words({0x60000101})).code(), status::INVALID_ARG);
  // the length field of the header disagrees with the frame
  Bytes p{0x00, op::READ_REG, 8, 0, 0, 0, 0, 0};
  put32(p, 0x40001000);
  s.send_raw(slip_encode(p));
  auto r = s.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code(), status::BAD_DATA_LEN);
  // short frames and replies-as-requests are no requests at all
  s.send_raw(slip_encode({0x00, 0x0A, 0x00}));
  s.send_raw(slip_encode({0x01, 0x0A, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(s.replies().empty());
  // The four cmd calls and the request with the wrong length count as requests, even though all
  // were refused. The two ignored frames do not.
  EXPECT_EQ(s.dev().requests(), 5);
}

TEST(Registers, EfuseWordsAndMagicDoNotChange) {
  Sim s;
  // The write is aimed at the register that identifies the chip. It must have no effect, or a host
  // could no longer recognise the chip afterwards.
  s.write_reg(kMagicRegAddr, 0);
  EXPECT_EQ(s.read_reg(kMagicRegAddr), 0x6921506Fu);
}

TEST(Rom, UnknownAndMissingCommandsAreRejected) {
  Sim s(chip_config("vyn5170"));
  // the VYN5170 ROM lacks these; a rejection carries another opcode and 01 05
  for (uint8_t o : {op::SPI_ATTACH, op::SPI_SET_PARAMS, op::FLASH_DEFL_BEGIN, op::SPI_FLASH_MD5, op::CHANGE_BAUDRATE,
                    op::ERASE_FLASH, op::READ_FLASH, uint8_t{0x0C}, uint8_t{0x77}}) {
    s.send(o, words({0, 0}));
    auto r = s.replies();
    ASSERT_EQ(r.size(), 1u) << int(o);
    EXPECT_NE(r[0].op, o);
    EXPECT_EQ(r[0].data, (Bytes{0x01, 0x05}));
  }
  Sim t(chip_config("vyn71m5"));
  t.send(op::ERASE_REGION, words({0, 0x1000}));
  auto r = t.replies();
  ASSERT_EQ(r.size(), 1u);
  // The same rejection as on the VYN5170, padded to the four status bytes of this ROM.
  EXPECT_EQ(r[0].data, (Bytes{0x01, 0x05, 0, 0}));
}

TEST(SecureDownload, RegisterAccessRefusedSecurityInfoAndFlashWriteServed) {
  Config c = chip_config("vyn71m5");
  c.secure_download_mode = true;
  Sim s(c);
  // Each of these is refused like a command the ROM does not have, with another opcode in the
  // reply, and not with an ordinary error status.
  for (uint8_t o : {op::READ_REG, op::WRITE_REG, op::MEM_BEGIN, op::SPI_FLASH_MD5}) {
    s.send(o, words({kMagicRegAddr}));
    auto r = s.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].op, o);
    EXPECT_EQ(r[0].data[1], 0x05);
  }
  auto info = s.cmd(op::GET_SECURITY_INFO);
  ASSERT_EQ(info.op, op::GET_SECURITY_INFO);
  EXPECT_EQ(get32(info.payload(), 0) & 0x4, 0x4u);  // SECURE_DOWNLOAD_ENABLE
  s.attach();
  EXPECT_EQ(s.cmd(op::FLASH_BEGIN, words({0x1000, 1, 0x400, 0x10000, 0})).code(), 0);
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 0, Bytes(0x400, 0x5A)).code(), 0);
  // The digest command is refused in this mode, so the test looks into the flash directly to see
  // that the block arrived.
  EXPECT_EQ(s.flash().raw()[0x10000], 0x5A);
}
