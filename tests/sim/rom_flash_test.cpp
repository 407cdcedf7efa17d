// The ROM's own flash download: erase at begin, 1 KiB blocks, digest, slow
// read, compressed write, baud change, and VYN5170's erase arithmetic.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "digest.hpp"
#include "sim_fixture.hpp"

using namespace vynsim;
using namespace vynsim::test;

namespace {
// Fills a range with zeros by default. Erased flash reads 0xFF, so afterwards a test can tell
// exactly which bytes an erase has reached.
void prefill(SpiFlash& f, uint32_t from, uint32_t len, uint8_t v = 0x00) {
  Bytes b(len, v);
  f.program(from, b.data(), b.size());
}
}  // namespace

TEST(RomFlash, NeedsAttachThenErasesAtBeginAndWritesBlocks) {
  Sim s;
  prefill(s.flash(), 0, 0x10000);
  // The same request succeeds after attach, so the missing attach is the only reason for this
  // refusal.
  EXPECT_EQ(s.cmd(op::FLASH_BEGIN, words({0x800, 2, 0x400, 0x1000, 0})).code(), status::FLASH_NOT_INIT);
  s.attach();
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x800, 2, 0x400, 0x1000, 0})).code(), 0);
  // the whole sector is erased, not just the announced bytes
  EXPECT_EQ(s.flash().raw()[0x1FFF], 0xFF);
  // The bytes directly before and after the sector keep their zeros, so the erase covers 0x1000 to
  // 0x1FFF and no more.
  EXPECT_EQ(s.flash().raw()[0x0FFF], 0x00);
  EXPECT_EQ(s.flash().raw()[0x2000], 0x00);
  Bytes a(0x400, 0x11), b(0x400, 0x22);
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 0, a).code(), 0);
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 0, b).code(), status::INVALID_STATE);  // repeated seq
  // A plain data block must have the announced size. The refusal does not use up sequence number
  // 1, which the next line sends again with a full block.
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 1, Bytes(0x200, 1)).code(), status::BAD_BLOCKSIZE);
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 1, b).code(), 0);
  // Begin announced two blocks, so a third is refused although its sequence number would be next.
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 2, b).code(), status::TOO_MUCH_DATA);
  // Still 0x11: the refused repeat of block 0, filled with 0x22, was not written.
  EXPECT_EQ(s.flash().raw()[0x1000], 0x11);
  EXPECT_EQ(s.flash().raw()[0x1400], 0x22);
  // the ROM gives its digest as 32 hexadecimal characters
  auto md5 = s.cmd(op::SPI_FLASH_MD5, words({0x1000, 0x800, 0, 0}));
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  const Bytes d = md5_of(both.data(), both.size());
  char hex[33];
  // Each call writes two digits and a terminator, which the next call overwrites. The last
  // terminator lands in hex[32], so the array needs 33 characters.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  const Bytes text = md5.payload();
  EXPECT_EQ(std::string(text.begin(), text.end()), std::string(hex));
}

TEST(RomFlash, BeginChecksLengthsSizesAndRange) {
  Sim s;  // VYN71-M5: takes the encryption word
  s.attach();
  // Three words lack the offset and the encryption word.
  EXPECT_EQ(s.cmd(op::FLASH_BEGIN, words({0, 0, 0x400})).code(), status::BAD_DATA_LEN);
  // This ROM refuses 0x800 as the block size; the other cases here use 0x400.
  EXPECT_EQ(s.cmd(op::FLASH_BEGIN, words({0x1000, 1, 0x800, 0, 0})).code(), status::BAD_BLOCKSIZE);
  // The range would end at 0x401000, beyond the 4 MiB of flash, although its start is inside.
  EXPECT_EQ(s.cmd(op::FLASH_BEGIN, words({0x2000, 8, 0x400, 0x3FF000, 0})).code(), status::INVALID_ARG);
  // The last word is a flag that may be 0 or 1; 2 is refused.
  EXPECT_EQ(s.cmd(op::FLASH_BEGIN, words({0x1000, 4, 0x400, 0, 2})).code(), status::INVALID_ARG);
  Sim v(chip_config("vyn71"));  // without encrypted flash: exactly four words
  v.attach();
  EXPECT_EQ(v.cmd(op::FLASH_BEGIN, words({0x400, 1, 0x400, 0, 0})).code(), status::BAD_DATA_LEN);
  EXPECT_EQ(v.cmd(op::FLASH_BEGIN, words({0x400, 1, 0x400, 0})).code(), 0);
}

TEST(RomFlash, EncryptedBeginMarksTheBlocks) {
  Sim s;
  s.attach();
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x400, 1, 0x400, 0x8000, 1})).code(), 0);
  ASSERT_EQ(s.data_block(op::FLASH_DATA, 0, Bytes(0x400, 0x42)).code(), 0);
  ASSERT_EQ(s.flash().encrypted_ranges().size(), 1u);
  EXPECT_EQ(s.flash().encrypted_ranges()[0].first, 0x8000u);
  // a later plain write over the range clears the mark there
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x400, 1, 0x400, 0x8000, 0})).code(), 0);
  // No data block has been sent since the second begin, so it is the begin with its erase that
  // clears the mark.
  EXPECT_TRUE(s.flash().encrypted_ranges().empty());
}

TEST(RomFlash, EndWithOneRunsTheApplication) {
  Sim s;
  s.attach();
  // A begin with size 0 and no blocks opens a download without any data, so that the end command
  // can follow.
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0, 0, 0x400, 0, 0})).code(), 0);
  // The request is still answered before the chip leaves download mode.
  EXPECT_EQ(s.cmd(op::FLASH_END, words({1})).code(), 0);
  EXPECT_EQ(s.dev().mode(), Mode::App);
}

TEST(RomFlash, CompressedWriteOnVyn71FamilyRom) {
  Sim s(chip_config("vyn71"));
  s.attach();
  Bytes img(5000);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7);
  // compressBound gives the largest size the result can have. compress2 then stores the real size
  // in zn, and the buffer is cut to it.
  uLongf zn = compressBound(img.size());
  Bytes z(zn);
  compress2(z.data(), &zn, img.data(), img.size(), 9);
  z.resize(zn);
  // Rounds up, so a last block that is only partly filled is counted too.
  const uint32_t blocks = static_cast<uint32_t>((z.size() + 0x3FF) / 0x400);
  // The first word is the size after unpacking, rounded up to whole 1 KiB blocks: 5000 becomes
  // 5120. The block count refers to the compressed data instead.
  ASSERT_EQ(s.cmd(op::FLASH_DEFL_BEGIN, words({5120, blocks, 0x400, 0x3000})).code(), 0);
  for (uint32_t i = 0; i < blocks; ++i) {
    // The last piece may be shorter than 0x400. Unlike a plain data block, a compressed one is
    // accepted at that length.
    Bytes part(z.begin() + i * 0x400, z.begin() + std::min<std::size_t>(z.size(), (i + 1) * 0x400));
    ASSERT_EQ(s.data_block(op::FLASH_DEFL_DATA, i, part).code(), 0);
  }
  EXPECT_TRUE(std::equal(img.begin(), img.end(), s.flash().raw() + 0x3000));
}

TEST(RomFlash, SlowReadAnswersWholeBlocks) {
  Sim s;
  s.attach();
  Bytes b(100);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  s.flash().program(0x100, b.data(), b.size());
  // Asks for 36 bytes, starting 64 bytes into the pattern. The reply is always 64 bytes long, so
  // the host has to cut it to the length it wanted.
  auto r = s.cmd(op::READ_FLASH_SLOW, words({0x100 + 64, 36}));
  ASSERT_EQ(r.payload().size(), 64u);
  EXPECT_EQ(r.payload()[0], 64);
  // Index 35 is the last byte asked for and the last one of the pattern: 64 + 35 = 99.
  EXPECT_EQ(r.payload()[35], 99);
  // 64 bytes is the most one request may ask for.
  EXPECT_EQ(s.cmd(op::READ_FLASH_SLOW, words({0, 65})).code(), status::BAD_DATA_LEN);
  // 0x400000 is the first address after the 4 MiB flash.
  EXPECT_EQ(s.cmd(op::READ_FLASH_SLOW, words({0x400000, 4})).code(), status::INVALID_ARG);
}

TEST(RomBaud, RomsScaleTheRateByTheirCrystal) {
  struct Case {
    const char* chip;
    int crystal;
    double rom_cal;
    uint32_t sent;
    uint32_t expect;
  };
  // VYN71 believes its calibrated crystal; VYN71-M1 and VYN71-M9(beta3) believe 40 MHz.
  const Case cases[] = {{"vyn71", 40, 26.5e6, 117415, 177230},
                        {"vyn71", 26, 26.5e6, 117415, 115200},
                        {"vyn71m1", 26, 0, 708923, 460800},
                        {"vyn71m9beta3", 48, 0, 384000, 460800},
                        {"vyn71m5", 40, 0, 921600, 921600}};
  for (const auto& c : cases) {
    Config cfg = chip_config(c.chip);
    cfg.efuse.crystal_mhz = c.crystal;
    cfg.efuse.rom_cal_xtal_hz = c.rom_cal;
    Sim s(cfg);
    EXPECT_EQ(s.cmd(op::CHANGE_BAUDRATE, words({c.sent, 0})).code(), 0);
    // The real rate is the requested one times the true crystal over the one the ROM believes in.
    // For 117415 with 40 MHz against 26.5 MHz this gives 177230; for 708923 with 26 against 40 it
    // gives 460800. The division leaves fractions, so the check allows a difference of 1.
    EXPECT_NEAR(s.dev().baud(), c.expect, 1) << c.chip;
  }
}

TEST(Vyn5170Rom, EraseRoutineNeedsTheHostsCorrection) {
  // Host-corrected lengths (offset, size -> length sent) erase exactly the
  // sectors of the data; the plain size erases too much.
  struct Case {
    uint32_t offset, size, sent;
  };
  // The length to send depends on where the data starts and how long it is: 0x10000 bytes at
  // offset 0 are sent as 0x8000, half the size, while 0x100000 bytes at 0x10000 are sent as
  // 0xF0000, which is 0x10000 less.
  const Case cases[] = {{0, 0x1000, 0x1000},      {0, 0x10000, 0x8000},     {0, 0x20000, 0x10000},
                        {0x1000, 0x3000, 0x2000}, {0xF000, 0x2000, 0x1000}, {0x10000, 0x100000, 0xF0000},
                        {0x3000, 0x1800, 0x1000}};
  for (const auto& c : cases) {
    Sim s(chip_config("vyn5170"));
    prefill(s.flash(), 0, 0x200000);
    // No attach comes first, since the VYN5170 ROM has no such command. The block count is 0
    // because only the erase matters here.
    ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({c.sent, 0, 0x400, c.offset})).code(), 0);
    // Rounds the end of the data up to a whole sector: 0x3000 + 0x1800 = 0x4800 becomes 0x5000.
    const uint32_t end = (c.offset + c.size + 0xFFF) / 0x1000 * 0x1000;
    const uint8_t* f = s.flash().raw();
    EXPECT_TRUE(std::all_of(f + c.offset, f + end, [](uint8_t v) { return v == 0xFF; })) << std::hex << c.offset;
    // at most one sector beyond the data is lost to the ROM's rounding
    EXPECT_EQ(f[end + 0x1000], 0x00) << std::hex << c.offset << " " << c.size;
  }
  Sim s(chip_config("vyn5170"));
  prefill(s.flash(), 0, 0x40000);
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x10000, 0, 0x400, 0})).code(), 0);
  // The data would end just before 0x10000, yet this byte is erased too.
  EXPECT_EQ(s.flash().raw()[0x10000], 0xFF);  // uncorrected: the next block goes too
}

TEST(FlashFile, ChangesAreWrittenThroughAndSeenByTheNextRun) {
  const std::string path = ::testing::TempDir() + "vynsim_flash_file.bin";
  std::filesystem::remove(path);
  // The state file beside the image has to go as well, or marks from an earlier run could be taken
  // over.
  std::filesystem::remove(path + ".state.json");
  Config c;
  c.flash_file = path;
  c.flash_size = 0x100000;
  {
    Sim s(c);
    s.attach();
    ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x400, 1, 0x400, 0x2000, 1})).code(), 0);
    ASSERT_EQ(s.data_block(op::FLASH_DATA, 0, Bytes(0x400, 0xA5)).code(), 0);
    // the file already holds it while the chip still runs
    std::ifstream in(path, std::ios::binary);
    // Reads through a separate stream while the chip object still exists, so a version that saved
    // only on destruction would fail here.
    in.seekg(0x2000);
    EXPECT_EQ(in.get(), 0xA5);
    // The file has the full flash size from the start, although only one block has been written.
    EXPECT_EQ(std::filesystem::file_size(path), 0x100000u);
  }
  Sim again(c);
  // The last byte of the block is there, and the byte after it still reads as erased.
  EXPECT_EQ(again.flash().raw()[0x23FF], 0xA5);
  EXPECT_EQ(again.flash().raw()[0x2400], 0xFF);
  // The record of encrypted ranges has to come back with the bytes, since the contents alone do
  // not show how they were written.
  ASSERT_EQ(again.flash().encrypted_ranges().size(), 1u);
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".state.json");
}
