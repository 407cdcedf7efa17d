/*
 * Checks what the loader puts on the port when it writes, erases and verifies flash, in ROM state
 * and in stub state. Most tests let the peer answer, call the loader, then compare the recorded
 * requests word by word; the framing test goes one level lower and compares raw bytes with frames
 * built independently by hand. The two states differ in block size, 0x400 against 0x4000, in the
 * extra encryption word of the ROM's begin commands and in the opcode for encrypted data. Calls
 * that a loader cannot serve, or that are misaligned, must fail before a request leaves.
 */
#include "device_fixture.hpp"
#include "printing_events.hpp"
#include "quarvel/session/flash_blocks.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::devtest {
namespace {

TEST_F(DeviceTest, TimeoutPerMbScalesWithDecimalMegabytesButNeverBelowTheLoadersDefault) {
  EXPECT_DOUBLE_EQ(rom->timeout_per_mb(30, 1000000), 30.0);
  // 30 s per megabyte of 1000000 bytes gives 1.5 s for 50000 bytes, which the 3 s floor lifts. The
  // next line has 16.777216 such megabytes at 8 s each, about 134.2 s.
  EXPECT_DOUBLE_EQ(rom->timeout_per_mb(30, 50000), 3.0);
  EXPECT_NEAR(rom->timeout_per_mb(8, 16 * 1024 * 1024), 134.2, 0.1);
  // The floor is the time-out of the settings this loader was handed.
  LinkSettings slow;
  // The same 1.5 s is now lifted to 5 s, while the 30 s result is above the floor and stays.
  slow.DEFAULT_TIMEOUT = 5;
  rom->set_settings(slow);
  EXPECT_DOUBLE_EQ(rom->timeout_per_mb(30, 50000), 5.0);
  EXPECT_DOUBLE_EQ(rom->timeout_per_mb(30, 1000000), 30.0);
  // In stub state the loader keeps the settings it was handed.
  EXPECT_DOUBLE_EQ(stub()->timeout_per_mb(30, 50000), 5.0);
}

TEST_F(DeviceTest, FlashBeginCountsBlocksAndAddsTheEncryptionWordOnlyForTheRom) {
  answer_all_ok();
  ScopedConsoleCapture out;
  // The block count is rounded up: 1025 bytes need two blocks of 1024, as 0x4001 bytes need two of
  // 0x4000 on the stub.
  EXPECT_EQ(rom->flash_begin(1025, 0x10000, true), 2u);
  EXPECT_EQ(rom->flash_begin(0, 0), 0u);
  auto s = stub();
  EXPECT_EQ(s->flash_begin(0x4001, 0x10000), 2u);

  auto begins = peer->of(VYNLoader::VYN_FLASH_BEGIN);
  ASSERT_EQ(begins.size(), 3u);
  // The words are size, block count, block size and offset; the fifth, sent in ROM state, is 1 for
  // an encrypted write.
  EXPECT_EQ(begins[0].data, words({1025, 2, 1024, 0x10000, 1}));
  EXPECT_EQ(begins[1].data, words({0, 0, 1024, 0, 0}));
  EXPECT_EQ(begins[2].data, words({0x4001, 2, 0x4000, 0x10000}));
  // Only the ROM's non-empty begin erases (and reports how long it took).
  EXPECT_EQ(out.out().rfind("Took ", 0), 0u);
  // The line above finds the text at position 0, and searching on from 1 proves that there is no
  // second report.
  EXPECT_EQ(out.out().find("Took ", 1), std::string::npos);
}

TEST_F(DeviceTest, BlockRefusedOnceIsSentAgainWithTheSameSequence) {
  int data_requests = 0;
  peer->on_request = [&](const Request& r) -> std::optional<Reply> {
    // The opcode is tested first, so the counter moves only on data requests and just the first of
    // them is refused.
    if (r.op == VYNLoader::VYN_FLASH_DATA && data_requests++ == 0) return Reply{0, {0xC1, 0x00}};
    return Reply{};
  };
  VYNLoader& l = *rom;
  ScopedConsoleCapture out;
  const Bytes block(1024, 0xAB);
  l.flash_block(block, 7);
  auto sent = peer->of(VYNLoader::VYN_FLASH_DATA);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, sent[1].data);
  // The sequence number is the second word of the data, at byte 4, after the block size.
  EXPECT_EQ(get32(sent[1].data, 4), 7u);
  // The checksum covers the block alone, not the four words in front of it.
  EXPECT_EQ(sent[0].chk, VYNLoader::checksum(block));
}

TEST_F(DeviceTest, RetriesAreTracedWithTheTriesLeft) {
  peer->on_request = [&](const Request& r) -> std::optional<Reply> {
    if (r.op == VYNLoader::VYN_FLASH_DEFL_DATA) return Reply{0, {0xC1, 0x00}};
    return Reply{};
  };
  // A loader built with tracing shows the retry lines.
  VYNLoader rom(port, Chip{&test_def()}, 115200, true);
  rom.set_events(printed_events());
  rom.switch_to_stub();
  VYNLoader& l = rom;
  ScopedConsoleCapture out;
  try {
    l.flash_defl_block(Bytes(100, 1), 3);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Failed to write compressed data to flash after seq 3 (result was C100: Bad data checksum)");
  }
  // Three tries in all: the first two failures report 2 and 1 attempts left, and the third throws
  // instead of reporting 0.
  EXPECT_EQ(peer->of(VYNLoader::VYN_FLASH_DEFL_DATA).size(), 3u);
  EXPECT_NE(out.out().find("Compressed block write failed, retrying with 2 attempts left"), std::string::npos);
  EXPECT_NE(out.out().find("Compressed block write failed, retrying with 1 attempts left"), std::string::npos);
  EXPECT_EQ(out.out().find("retrying with 0"), std::string::npos);
}

TEST_F(DeviceTest, DeadReaderIsNotRetried) {
  peer->on_request = [](const Request&) { return std::nullopt; };  // silence: time-out
  // The time-out is retried once; that try finds the reader finished and gives up.
  EXPECT_THROW(rom->flash_block(Bytes(16, 0), 0), SlipStreamEnded);
  EXPECT_EQ(peer->of(VYNLoader::VYN_FLASH_DATA).size(), 2u);
}

TEST_F(DeviceTest, EncryptedBlocksUseTheirOwnOpcodeExceptOnAnEncryptingRom) {
  answer_all_ok();
  // A ROM is told about encryption in its begin command, so its data goes out under the plain
  // opcode; the stub has an opcode for it.
  rom->flash_encrypt_block(Bytes(16, 0), 0);
  stub()->flash_encrypt_block(Bytes(16, 0), 0);
  EXPECT_EQ(peer->of(VYNLoader::VYN_FLASH_DATA).size(), 1u);
  EXPECT_EQ(peer->of(VYNLoader::VYN_FLASH_ENCRYPT_DATA).size(), 1u);
}

// SLIP by the book, a byte at a time: the frames the framer must produce, worked out
// without it.
Bytes frame_by_hand(const Bytes& packet) {
  Bytes out = {SLIP_END};
  // SLIP_END may appear only as a delimiter, so inside a packet it becomes a pair that starts with
  // SLIP_ESC. SLIP_ESC needs a pair of its own, or a plain data byte would be read as the start of
  // one.
  for (uint8_t b : packet) {
    if (b == SLIP_END) {
      out.push_back(SLIP_ESC);
      out.push_back(SLIP_ESC_END);
    } else if (b == SLIP_ESC) {
      out.push_back(SLIP_ESC);
      out.push_back(SLIP_ESC_ESC);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(SLIP_END);
  return out;
}

// Builds the whole request without the loader: a zero byte, the opcode, a 16-bit length with the
// low byte first, the checksum word, then four words and the block. The length counts the four
// words and the block but not the checksum, so a 0x400 block gives 0x410, sent as 0x10, 0x04. The
// checksum starts at 0xEF and takes in the block before escaping; framing comes last, so header
// bytes are escaped too.
Bytes data_request_by_hand(uint8_t op, uint32_t seq, const Bytes& block) {
  uint8_t chk = 0xEF;
  for (uint8_t b : block) chk ^= b;
  const size_t len = 16 + block.size();
  Bytes p = {0x00, op, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
  put32(p, chk);
  put32(p, static_cast<uint32_t>(block.size()));
  put32(p, seq);
  put32(p, 0);
  put32(p, 0);
  p.insert(p.end(), block.begin(), block.end());
  return frame_by_hand(p);
}

// The frames of one opcode exactly as they went out on the port, still escaped.
std::vector<Bytes> wire_frames(const Bytes& written, uint8_t op) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < written.size();) {
    EXPECT_EQ(written[at], SLIP_END) << "at " << at;
    // Escaping keeps SLIP_END out of the contents, so the next one after the opening byte closes
    // the frame.
    const size_t end =
        std::find(written.begin() + static_cast<std::ptrdiff_t>(at) + 1, written.end(), SLIP_END) - written.begin();
    // A frame without its closing byte is left out, which the caller notices as a wrong count.
    if (end == written.size()) break;
    Bytes f(written.begin() + static_cast<std::ptrdiff_t>(at), written.begin() + static_cast<std::ptrdiff_t>(end) + 1);
    // Byte 0 is the delimiter and byte 1 the zero that marks a request, so the opcode is at index
    // 2.
    if (f.size() > 2 && f[2] == op) out.push_back(std::move(f));
    // Each frame has its own opening and closing byte, so the next one starts after this end, not
    // on it.
    at = end + 1;
  }
  return out;
}

TEST_F(DeviceTest, DataBlocksReachThePortFramedByteForByte) {
  // Both special bytes, next to each other and on block edges, in every kind of block a
  // range goes in; a plain range ends in a short block padded with 0xFF.
  Bytes data(0x4000 + 0x400 + 37);
  // The 17445 bytes make 18 blocks of 0x400, the last with 37 bytes, or two of 0x4000, the second
  // with 1061.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 167 + (i >> 7));
  for (size_t i = 0; i + 1 < data.size(); i += 97) data[i] = (i / 97) % 2 ? SLIP_END : SLIP_ESC;
  // Odd positions get SLIP_ESC and even ones SLIP_END, so 0x3FF and 0x400 hold a pair split across
  // the ROM's first block boundary, and 0x3FFF and 0x4000 do the same for the stub. This runs
  // after the loop above so that the loop cannot overwrite it.
  for (size_t edge : {size_t{0}, size_t{0x3FF}, size_t{0x400}, size_t{0x3FFF}, size_t{0x4000}, data.size() - 1})
    data[edge] = edge % 2 ? SLIP_ESC : SLIP_END;
  data[0x200] = SLIP_ESC;
  data[0x201] = SLIP_END;

  struct Case {
    const char* name;
    bool on_stub, compressed, encrypted;
    uint8_t op;
    uint32_t block;
  } cases[] = {
      {"ROM plain", false, false, false, VYNLoader::VYN_FLASH_DATA, 0x400},
      {"ROM encrypting", false, false, true, VYNLoader::VYN_FLASH_DATA, 0x400},
      {"ROM compressed", false, true, false, VYNLoader::VYN_FLASH_DEFL_DATA, 0x400},
      {"stub plain", true, false, false, VYNLoader::VYN_FLASH_DATA, 0x4000},
      {"stub encrypted", true, false, true, VYNLoader::VYN_FLASH_ENCRYPT_DATA, 0x4000},
      {"stub compressed", true, true, false, VYNLoader::VYN_FLASH_DEFL_DATA, 0x4000},
  };
  for (const Case& c : cases) {
    // Starts each case from the ROM state, since a case on the stub switches the loader.
    SetUp();
    answer_all_ok();
    ScopedConsoleCapture quiet;
    VYNLoader& l = c.on_stub ? *stub() : *rom;
    // Drops whatever was written before the range, so the comparison starts with write_blocks.
    port->clear_written();
    BlockWrite w;
    w.address = 0x10000;
    w.data = data;
    w.encrypted = c.encrypted;
    // The bytes stand in for a deflated stream; what each block expands to is given, so
    // nothing inflates them.
    const std::vector<uint64_t> expansion((data.size() + c.block - 1) / c.block, c.block);
    // There is one expansion entry per block, 18 for the ROM and two for the stub, each claiming a
    // full block.
    if (c.compressed) {
      w.compressed = std::span<const uint8_t>(data);
      w.block_expansion = expansion;
    }
    write_blocks(l, w);

    std::vector<Bytes> want;
    for (size_t pos = 0, seq = 0; pos < data.size(); pos += c.block, ++seq) {
      Bytes block(data.begin() + static_cast<std::ptrdiff_t>(pos),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), pos + c.block)));
      // A plain block is filled up to the full size with 0xFF, while the last compressed block
      // goes out short.
      if (!c.compressed) block.resize(c.block, 0xFF);
      want.push_back(data_request_by_hand(c.op, static_cast<uint32_t>(seq), block));
    }
    // Filtering by opcode leaves out the begin and any other command around the data.
    const std::vector<Bytes> got = wire_frames(port->written(), c.op);
    // Stops here on a wrong count, because the loop below indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << c.name << ", block " << i;
  }
}

TEST_F(DeviceTest, CompressedBeginAnnouncesWhatEachLoaderWrites) {
  answer_all_ok();
  ScopedConsoleCapture out;
  EXPECT_EQ(rom->flash_defl_begin(5000, 1200, 0x1000), 2u);
  EXPECT_EQ(stub()->flash_defl_begin(5000, 1200, 0x1000), 1u);
  auto begins = peer->of(VYNLoader::VYN_FLASH_DEFL_BEGIN);
  ASSERT_EQ(begins.size(), 2u);
  // The ROM is told the size rounded up to whole blocks, 5 * 1024 = 5120, while the stub gets the
  // exact 5000. The block count comes from the 1200 compressed bytes: two of 1024 or one of 16384.
  EXPECT_EQ(begins[0].data, words({5120, 2, 1024, 0x1000, 0}));
  EXPECT_EQ(begins[1].data, words({5000, 1, 16384, 0x1000}));
  EXPECT_EQ(out.out().rfind("Compressed 5000 bytes to 1200...\nTook ", 0), 0u);
}

TEST_F(DeviceTest, EndsOfFlashModes) {
  answer_all_ok();
  rom->flash_defl_finish(false);
  EXPECT_TRUE(peer->requests.empty()) << "a ROM stays in download mode: nothing to send";
  rom->flash_defl_finish(true);
  rom->flash_finish(false);
  rom->run();
  ASSERT_EQ(peer->requests.size(), 4u);
  EXPECT_EQ(peer->requests[0].op, VYNLoader::VYN_FLASH_DEFL_END);
  // The word is 0 to reboot and 1 to stay, the reverse of the argument.
  EXPECT_EQ(peer->requests[0].data, words({0}));
  EXPECT_EQ(peer->requests[1].op, VYNLoader::VYN_FLASH_END);
  EXPECT_EQ(peer->requests[1].data, words({1}));
  // run() sends an empty begin first, then the end command with 1.
  EXPECT_EQ(peer->requests[2].op, VYNLoader::VYN_FLASH_BEGIN);
  EXPECT_EQ(peer->requests[2].data, words({0, 0, 1024, 0, 0}));
  EXPECT_EQ(peer->requests[3].data, words({1}));
}

TEST_F(DeviceTest, Md5AcceptsTextAndRawDigests) {
  const Bytes raw = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  const std::string hex = "d41d8cd98f00b204e9800998ecf8427e";
  Bytes answer;
  // answer is captured by reference, so each assignment below changes the next reply; the two zero
  // bytes added are the status that follows the digest.
  peer->on_request = [&](const Request&) {
    Bytes d = answer;
    d.push_back(0);
    d.push_back(0);
    return std::optional<Reply>(Reply{0, d});
  };
  answer = raw;
  EXPECT_EQ(rom->flash_md5sum(0x1000, 0x2000), hex);
  answer = Bytes(hex.begin(), hex.end());
  EXPECT_EQ(stub()->flash_md5sum(0x1000, 0x2000), hex);
  EXPECT_EQ(peer->requests[0].data, words({0x1000, 0x2000, 0, 0}));
  // Three bytes are neither a raw digest of 16 nor a text one of 32. The message shows printable
  // bytes as they are and 0x01 as an escape.
  answer = {'a', 0x01, 'b'};
  try {
    rom->flash_md5sum(0, 16);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "MD5Sum command returned unexpected result: b'a\\x01b'");
  }
}

TEST_F(DeviceTest, EraseRegionChecksAlignmentAndIsStubOnly) {
  answer_all_ok();
  try {
    rom->erase_flash();
    FAIL();
  } catch (const NotImplementedInROMError& e) {
    EXPECT_STREQ(e.what(), "Testchip ROM does not support function erase_flash.");
  }
  EXPECT_THROW(rom->erase_region(0, 4096), NotImplementedInROMError);
  auto s = stub();
  try {
    // 0x1800 is one and a half sectors of 4096; the start of 0x800 below is half a sector.
    s->erase_region(0x1000, 0x1800);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Size of data to erase must be a multiple of 4096");
  }
  try {
    s->erase_region(0x800, 0x1000);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Offset to erase from must be a multiple of 4096");
  }
  // Covers the ROM refusals and both alignment errors: none of them reached the port.
  EXPECT_TRUE(peer->requests.empty());
  s->erase_region(0x1000, 0x2000);
  s->erase_flash();
  ASSERT_EQ(peer->requests.size(), 2u);
  EXPECT_EQ(peer->requests[0].data, words({0x1000, 0x2000}));
  EXPECT_EQ(peer->requests[1].op, VYNLoader::VYN_ERASE_FLASH);
}

TEST(FlashGuards, OldestRomLacksCompressedWrites) {
  auto port = std::make_shared<MemoryTransport>();
  FakePeer peer(port);
  // The name given here appears in the error texts, and the flag is what makes this ROM refuse
  // both calls.
  TestRom rom(port, "VYN5170", /*rom_has_md5=*/false);
  try {
    rom.flash_defl_begin(10, 10, 0);
    FAIL();
  } catch (const NotImplementedInROMError& e) {
    EXPECT_STREQ(e.what(), "VYN5170 ROM does not support function flash_defl_begin.");
  }
  EXPECT_THROW(rom.flash_md5sum(0, 16), NotImplementedInROMError);
  EXPECT_TRUE(peer.requests.empty());
}

}  // namespace
}  // namespace quarvel::devtest
