// RAM download, recognising our stub images, and what the stub serves.
#include <gtest/gtest.h>
#include <zlib.h>

#include "digest.hpp"
#include "sim_fixture.hpp"

using namespace vynsim;
using namespace vynsim::test;

namespace {

Bytes zlib9(const Bytes& in) {
  // n goes in as the room in the buffer, here zlib's worst case, and comes back as the length
  // really used, to which the buffer is then cut.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  compress2(out.data(), &n, in.data(), in.size(), 9);
  out.resize(n);
  return out;
}

Bytes pattern(std::size_t n, uint32_t seed = 1) {
  Bytes b(n);
  for (auto& x : b) {
    // A linear congruential generator that wraps at 32 bits. The top byte is taken because the low
    // bits of such a generator repeat after a short period. The same seed gives the same bytes,
    // and they hardly compress, which keeps streams long.
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}
}  // namespace

TEST(RamDownload, StubImageOfEveryChipStartsWithGreeting) {
  for (const auto& c : all_chips()) {
    SCOPED_TRACE(c.name);
    Sim s(chip_config(c.name));
    EXPECT_EQ(s.run_stub(), (Bytes{'O', 'H', 'A', 'I'}));
    EXPECT_EQ(s.dev().mode(), Mode::Stub);
    s.send(op::SYNC, kSync);
    auto r = s.replies();
    ASSERT_EQ(r.size(), 8u);
    for (auto& x : r) {
      // The value tells who answered: the stub gives 0, while the ROM's is not 0, as the reboot
      // test further down checks.
      EXPECT_EQ(x.value, 0u);
      EXPECT_EQ(x.data.size(), 2u);  // stubs use two status bytes
    }
  }
}

TEST(RamDownload, BlockErrorsGetTheirStatus) {
  Sim s;
  const uint32_t ram = 0x3FC90000;
  EXPECT_EQ(s.data_block(op::MEM_DATA, 0, Bytes(16, 1)).code(), status::INVALID_STATE);                // no begin
  EXPECT_EQ(s.cmd(op::MEM_BEGIN, words({0x100, 1, 0x1800, 0x12345678})).code(), status::INVALID_ARG);  // not RAM
  EXPECT_EQ(s.cmd(op::MEM_BEGIN, words({0x100, 1, 0x8000, ram})).code(), status::BAD_BLOCKSIZE);
  EXPECT_EQ(s.cmd(op::MEM_BEGIN, words({0x100, 1, 0x1800})).code(), status::BAD_DATA_LEN);
  // Two blocks of 0x80 bytes make up the 0x100 announced. The refused blocks that follow do not
  // move the sequence on, so block 0 is still the one expected when it is finally sent correctly.
  ASSERT_EQ(s.cmd(op::MEM_BEGIN, words({0x100, 2, 0x80, ram})).code(), 0);
  const Bytes b(0x80, 0x33);
  // One flipped bit in the checksum is enough for a refusal.
  EXPECT_EQ(s.cmd(op::MEM_DATA, s.block(0, b), checksum(b) ^ 1).code(), status::BAD_CHECKSUM);
  EXPECT_EQ(s.data_block(op::MEM_DATA, 1, b).code(), status::INVALID_STATE);  // out of sequence
  Bytes lying = s.block(0, b);
  lying[0] = 0x81;  // sub-header length disagrees with the block
  // The checksum is right here, so the length is the only thing left to object to.
  EXPECT_EQ(s.cmd(op::MEM_DATA, lying, checksum(b)).code(), status::BAD_DATA_LEN);
  EXPECT_EQ(s.data_block(op::MEM_DATA, 0, b).code(), 0);
  EXPECT_EQ(s.data_block(op::MEM_DATA, 1, b).code(), 0);
  // All 0x100 announced bytes have arrived, so a third block is one too many although its number
  // is next in line.
  EXPECT_EQ(s.data_block(op::MEM_DATA, 2, b).code(), status::TOO_MUCH_DATA);
  // The last word of the area comes from the second block, which shows that it was placed behind
  // the first.
  EXPECT_EQ(s.read_reg(ram + 0xFC), 0x33333333u);
}

TEST(RamDownload, UserCodeRunsAndLoaderFallsSilent) {
  Sim s;
  ASSERT_EQ(s.cmd(op::MEM_BEGIN, words({4, 1, 0x1800, 0x40380000})).code(), 0);
  ASSERT_EQ(s.data_block(op::MEM_DATA, 0, {1, 2, 3, 4}).code(), 0);
  // These four bytes are no stub image, so the jump counts as starting user code. The loader still
  // answers MEM_END before it leaves.
  EXPECT_EQ(s.cmd(op::MEM_END, words({0, 0x40380000})).code(), 0);
  EXPECT_EQ(s.dev().mode(), Mode::App);
  s.send(op::SYNC, kSync);
  EXPECT_TRUE(s.replies().empty());
}

TEST(RamDownload, AnotherChipsStubCrashes) {
  // The VYN71-M5 image fits the RAM of a VYN71-M7(beta), but it is not that chip's code.
  const auto images = load_stub_images(default_stub_dir());
  const StubImage* m5 = nullptr;
  for (auto& i : images)
    if (i.chip == "vyn71m5") m5 = &i;
  ASSERT_NE(m5, nullptr);
  Sim u(chip_config("vyn71m7beta"));
  // An ASSERT inside a lambda returns from the lambda only, so the test goes on after a failed
  // upload and the checks at the end decide as well.
  auto upload = [&](uint32_t addr, const Bytes& seg) {
    // 0x17FF is the block size minus one, which rounds the count up.
    const uint32_t n = static_cast<uint32_t>((seg.size() + 0x17FF) / 0x1800);
    ASSERT_EQ(u.cmd(op::MEM_BEGIN, words({static_cast<uint32_t>(seg.size()), n, 0x1800, addr})).code(), 0);
    for (uint32_t i = 0; i < n; ++i) {
      Bytes part(seg.begin() + i * 0x1800, seg.begin() + std::min<std::size_t>(seg.size(), (i + 1) * 0x1800));
      ASSERT_EQ(u.data_block(op::MEM_DATA, i, part).code(), 0);
    }
  };
  upload(m5->text_start, m5->text);
  upload(*m5->data_start, m5->data);
  u.send(op::MEM_END, words({0, m5->entry}));
  // Called for its side effect: it drains the output into raw(), where the panic text is looked
  // for, since replies() keeps response frames only.
  u.replies();
  EXPECT_EQ(u.dev().mode(), Mode::Dead);
  const std::string seen(u.raw().begin(), u.raw().end());
  EXPECT_NE(seen.find("Guru Meditation Error: Core 0 panic'ed (IllegalInstruction)"), std::string::npos);
}

TEST(StubFlash, OneZlibStreamOverManyBlocks) {
  Sim s;
  s.run_stub();
  const Bytes img = pattern(100000);
  Bytes z = zlib9(img);
  const uint32_t bs = 0x4000, n = static_cast<uint32_t>((z.size() + bs - 1) / bs);
  ASSERT_GE(n, 2u);
  // The size is that of the inflated data, but the block count is that of the compressed stream.
  ASSERT_EQ(s.cmd(op::FLASH_DEFL_BEGIN, words({static_cast<uint32_t>(img.size()), n, bs, 0x10000})).code(), 0);
  for (uint32_t i = 0; i < n; ++i) {
    // The stream is cut at fixed offsets without regard to its structure, so the stub has to carry
    // its inflate state from one block to the next.
    Bytes part(z.begin() + i * bs, z.begin() + std::min<std::size_t>(z.size(), (i + 1) * bs));
    ASSERT_EQ(s.data_block(op::FLASH_DEFL_DATA, i, part).code(), 0) << i;
  }
  EXPECT_TRUE(std::equal(img.begin(), img.end(), s.flash().raw() + 0x10000));
  auto md5 = s.cmd(op::SPI_FLASH_MD5, words({0x10000, static_cast<uint32_t>(img.size()), 0, 0}));
  EXPECT_EQ(md5.payload(), md5_of(img.data(), img.size()));  // the stub sends raw bytes
  EXPECT_EQ(s.cmd(op::FLASH_BEGIN, words({0, 0, bs, 0})).code(), 0);
  // The argument 1 means stay in the stub. With 0 the device would go back to the ROM, as
  // FLASH_END does in the reboot test.
  EXPECT_EQ(s.cmd(op::FLASH_DEFL_END, words({1})).code(), 0);
  EXPECT_EQ(s.dev().mode(), Mode::Stub);
}

TEST(StubFlash, CorruptStreamAndOverflowAreReported) {
  Config c;
  // Makes the stub report an error in the answer to the block that caused it. The default ordering
  // has its own test below.
  c.stub_answers_after_write = true;
  Sim s(c);
  s.run_stub();
  ASSERT_EQ(s.cmd(op::FLASH_DEFL_BEGIN, words({1000, 1, 0x4000, 0})).code(), 0);
  // 0x77 cannot begin a zlib stream: its low four bits name the method, and deflate is 8, not 7.
  EXPECT_EQ(s.data_block(op::FLASH_DEFL_DATA, 0, Bytes(64, 0x77)).code(), status::INFLATE_ERROR);
  // a stream that inflates to more than announced
  Bytes z = zlib9(Bytes(5000, 0));
  ASSERT_EQ(s.cmd(op::FLASH_DEFL_BEGIN, words({1000, 1, 0x4000, 0})).code(), 0);
  EXPECT_EQ(s.data_block(op::FLASH_DEFL_DATA, 0, z).code(), status::TOO_MUCH_DATA);
  // No FLASH_BEGIN has opened a plain write here, so uncompressed data is refused.
  EXPECT_EQ(s.data_block(op::FLASH_DATA, 0, Bytes(0x4000)).code(), status::NOT_IN_FLASH_MODE);
}

// By default the stub answers a compressed block before writing it, so a failure of
// the write is told in the answer to the next flash command.
TEST(StubFlash, CompressedBlockIsAnsweredBeforeItIsWritten) {
  Sim s;
  s.run_stub();
  s.attach();
  const Bytes data = pattern(0x3000, 3);
  ASSERT_EQ(s.cmd(op::FLASH_DEFL_BEGIN, words({0x3000, 1, 0x4000, 0})).code(), 0);
  EXPECT_EQ(s.data_block(op::FLASH_DEFL_DATA, 0, zlib9(data)).code(), 0);
  // The early answer is a matter of order only: by the time the host sees it, the simulated write
  // is done too.
  EXPECT_EQ(Bytes(s.flash().raw(), s.flash().raw() + 0x3000), data);

  // Two blocks are announced so that there is a second answer to carry the failure of the first.
  // That second block is just as bad, but the error seen is still the one left by its predecessor.
  ASSERT_EQ(s.cmd(op::FLASH_DEFL_BEGIN, words({1000, 2, 0x4000, 0})).code(), 0);
  EXPECT_EQ(s.data_block(op::FLASH_DEFL_DATA, 0, Bytes(64, 0x77)).code(), 0);
  EXPECT_EQ(s.data_block(op::FLASH_DEFL_DATA, 1, Bytes(64, 0x77)).code(), status::INFLATE_ERROR);
  ASSERT_EQ(s.cmd(op::FLASH_DEFL_BEGIN, words({1000, 1, 0x4000, 0})).code(), 0);
  EXPECT_EQ(s.data_block(op::FLASH_DEFL_DATA, 0, Bytes(64, 0x77)).code(), 0);
  // With no further block to come, the end command is the one that delivers the error.
  EXPECT_EQ(s.cmd(op::FLASH_DEFL_END, words({1})).code(), status::INFLATE_ERROR);
}

TEST(StubFlash, EraseCommandsAndTheirChecks) {
  Config c;
  c.faults.erase_s_per_mib = 2.0;
  Sim s(c);
  s.run_stub();
  s.attach();
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x2000, 1, 0x4000, 0})).code(), 0);
  // Zeros, so that erased bytes, which read 0xFF, stand out.
  ASSERT_EQ(s.data_block(op::FLASH_DATA, 0, Bytes(0x4000, 0x00)).code(), 0);
  // 0x1800 is one and a half sectors, and an erase takes whole ones.
  EXPECT_EQ(s.cmd(op::ERASE_REGION, words({0x1000, 0x1800})).code(), status::INVALID_ARG);
  // Drops the time that earlier commands may have added, so that the next check sees this erase
  // alone.
  s.slept = 0;
  EXPECT_EQ(s.cmd(op::ERASE_REGION, words({0x1000, 0x1000})).code(), 0);
  // One sector is 1/256 MiB, so at 2 s per MiB it takes 0.0078125 s.
  EXPECT_NEAR(s.slept, 2.0 * 0x1000 / (1 << 20), 1e-9);
  // The last byte before the region must survive, and the first byte inside it must be erased.
  EXPECT_EQ(s.flash().raw()[0x0FFF], 0x00);
  EXPECT_EQ(s.flash().raw()[0x1000], 0xFF);
  // The default flash has 4 MiB, so this region begins just past its end.
  EXPECT_EQ(s.cmd(op::ERASE_REGION, words({0x400000, 0x1000})).code(), status::INVALID_ARG);
  EXPECT_EQ(s.cmd(op::ERASE_FLASH).code(), 0);
  EXPECT_EQ(s.flash().raw()[0], 0xFF);
}

TEST(StubFlash, ReadStreamKeepsToTheWindowAndEndsWithDigest) {
  Sim s;
  s.run_stub();
  const Bytes img = pattern(10000, 7);
  s.flash().program(0x2000, img.data(), img.size());
  // Address, length, packet size and the number of packets that may be under way without an
  // acknowledgement.
  s.send(op::READ_FLASH, words({0x2000, 10000, 0x1000, 1}));
  auto f = s.frames();
  ASSERT_EQ(f.size(), 2u);  // status, then one packet: the window is one
  EXPECT_EQ(f[1].size(), 0x1000u);
  Bytes got = f[1];
  // An acknowledgement carries the total received so far, not the size of the last packet. 4096
  // releases the second packet and 8192 the last, which holds the remaining 1808 bytes.
  for (uint32_t acked : {4096u, 8192u}) {
    s.send_raw(slip_encode(words({acked})));
    f = s.frames();
    ASSERT_EQ(f.size(), 1u);
    got.insert(got.end(), f[0].begin(), f[0].end());
  }
  EXPECT_EQ(f[0].size(), 10000u - 8192u);
  // The digest is held back until the whole length has been acknowledged.
  s.send_raw(slip_encode(words({10000})));
  f = s.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], md5_of(img.data(), img.size()));
  EXPECT_EQ(got, img);
  EXPECT_FALSE(s.dev().in_read_stream());
  // a wide window sends everything at once; an empty read only the digest
  s.send(op::READ_FLASH, words({0, 10000, 0x1000, 64}));
  // The status and three packets: 4096, 4096 and 1808 bytes.
  EXPECT_EQ(s.frames().size(), 4u);
  s.send_raw(slip_encode(words({10000})));
  EXPECT_EQ(s.frames().size(), 1u);
  s.send(op::READ_FLASH, words({0, 0, 0x1000, 64}));
  f = s.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1], md5_of(nullptr, 0));
  // 0x3FF000 + 0x2000 = 0x401000 runs past the end at 0x400000, so the read is refused before any
  // data is sent.
  EXPECT_EQ(s.cmd(op::READ_FLASH, words({0x3FF000, 0x2000, 0x1000, 64})).code(), status::INVALID_ARG);
  // a host that abandons a stream is served its next command
  s.send(op::READ_FLASH, words({0, 0x10000, 0x1000, 2}));
  // The status and the two packets the window allows. Nothing is acknowledged, so the stream is
  // still open when the register read arrives.
  EXPECT_EQ(s.frames().size(), 3u);
  EXPECT_EQ(s.read_reg(kMagicRegAddr), 0x6921506Fu);
  EXPECT_FALSE(s.dev().in_read_stream());
}

TEST(StubFlash, EncryptedWriteStoresPlaintextAndMarksRange) {
  Sim s(chip_config("vyn71t6"));
  s.run_stub();
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x4000, 1, 0x4000, 0x20000})).code(), 0);
  const Bytes b = pattern(0x4000, 3);
  ASSERT_EQ(s.data_block(op::FLASH_ENCRYPT_DATA, 0, b).code(), 0);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), s.flash().raw() + 0x20000));
  ASSERT_EQ(s.flash().encrypted_ranges().size(), 1u);
  // The end of a range is exclusive: 0x20000 + 0x4000 = 0x24000.
  EXPECT_EQ(s.flash().encrypted_ranges()[0], (std::pair<uint32_t, uint32_t>{0x20000, 0x24000}));
}

TEST(StubFlash, EncryptedWriteRefusedWhenEfuseDisablesIt) {
  Config c = chip_config("vyn71t6");
  c.efuse.dis_download_encrypt = true;
  Sim s(c);
  s.run_stub();
  // The begin command is the same for plain and encrypted writes, so it succeeds and the refusal
  // comes with the data.
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0x4000, 1, 0x4000, 0})).code(), 0);
  EXPECT_EQ(s.data_block(op::FLASH_ENCRYPT_DATA, 0, Bytes(0x4000, 1)).code(), status::NOT_SUPPORTED);
}

TEST(StubFlash, EndWithRebootHandsBackToRom) {
  Sim s;
  s.run_stub();
  ASSERT_EQ(s.cmd(op::FLASH_BEGIN, words({0, 0, 0x4000, 0})).code(), 0);
  s.send(op::FLASH_END, words({0}));
  // Drains what the end command produced, so that the eight replies counted below belong to SYNC.
  s.frames();
  EXPECT_EQ(s.dev().mode(), Mode::Download);
  s.send(op::SYNC, kSync);
  auto r = s.replies();
  ASSERT_EQ(r.size(), 8u);
  // A value other than 0 and four status bytes show that the ROM is answering again, not the stub.
  EXPECT_NE(r[0].value, 0u);
  EXPECT_EQ(r[0].data.size(), 4u);
}

TEST(StubBaud, ChangeNeedsTheOldRate) {
  Sim s;
  s.run_stub();
  auto chunk_rate = [&] {
    // Each chunk of output is tagged with the rate it was sent at. The helper also empties the
    // output, so a second call sees new chunks only.
    auto out = s.dev().take_output();
    return out.empty() ? 0u : out.back().baud;
  };
  s.send(op::CHANGE_BAUDRATE, words({921600, 115200}));
  EXPECT_EQ(chunk_rate(), 115200u);  // the answer still goes at the old rate
  EXPECT_EQ(s.dev().baud(), 921600u);
  // The second word must name the rate in use, now 921600. With 0 the two sides no longer agree
  // and the link is lost.
  s.send(op::CHANGE_BAUDRATE, words({460800, 0}));
  chunk_rate();
  EXPECT_TRUE(s.dev().link_broken());
}

TEST(Vyn5170Stub, RunUserCodeStartsTheApplicationSilently) {
  Sim s(chip_config("vyn5170"));
  s.run_stub();
  // Sent without cmd(), which would expect a reply, and this command gives none.
  s.send(op::RUN_USER_CODE, {});
  EXPECT_TRUE(s.replies().empty());
  EXPECT_EQ(s.dev().mode(), Mode::App);
  Sim t(chip_config("vyn71m5"));
  t.run_stub();
  // Other stubs do not know the command and say so.
  EXPECT_EQ(t.cmd(op::RUN_USER_CODE).code(), status::INVALID_COMMAND);
}

TEST(StubMemory, OverwritingTheRunningStubCrashesIt) {
  Sim s;
  s.run_stub();
  // Announcing a download over the stub's own code is accepted. The crash comes with the block
  // that overwrites it.
  ASSERT_EQ(s.cmd(op::MEM_BEGIN, words({0x100, 1, 0x1800, 0x403DE000})).code(), 0);
  s.data_block(op::MEM_DATA, 0, Bytes(0x100, 0));
  EXPECT_EQ(s.dev().mode(), Mode::Dead);
}
