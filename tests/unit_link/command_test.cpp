// Requests, reply matching, status checks, synchronisation and register access over an
// in-memory port.
#include <cerrno>
#include <functional>

#include "link_fixture.hpp"
#include "printing_events.hpp"
#include "quarvel/loader/loader_words.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/digest.hpp"

namespace quarvel::test {
namespace {

TEST_F(LinkTest, RequestPacketLayoutAndChecksumField) {
  // The port works in memory, so the reply is queued before the request is sent; otherwise command
  // would find nothing to read.
  port->feed(reply(0x07, 0));
  Bytes block = {0xC0, 0x11};
  loader->command(VYNLoader::VYN_MEM_DATA, block, 0xAB);
  auto reqs = requests(port->written());
  ASSERT_EQ(reqs.size(), 1u);
  // The packet is a zero direction byte, the opcode, a 16-bit length, a 32-bit checksum field and
  // the data, with numbers in little-endian order. The checksum field holds the argument 0xAB, not
  // a sum over the block. The data starts with 0xC0, the SLIP frame end, which has to be escaped
  // on the wire and is restored here.
  EXPECT_EQ(reqs[0], (Bytes{0x00, 0x07, 0x02, 0x00, 0xAB, 0x00, 0x00, 0x00, 0xC0, 0x11}));
  EXPECT_EQ(VYNLoader::checksum(Bytes{0x01, 0x02}), 0xEF ^ 0x01 ^ 0x02);
}

TEST(Checksum, EveryLengthAndOffsetFoldsLikeByteByByte) {
  // The sum runs a word at a time with a byte tail: lengths around the word size and
  // blocks that start off a word boundary must all give the byte-wise XOR.
  // The images' checksum (the foundation's, with its own seed) is the same fold.
  Bytes data(16400);
  // Adding i >> 8 keeps the pattern from repeating every 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  // The largest pair, 7 + 16393, uses up the 16400 bytes of the buffer exactly, so a longer length
  // or a higher offset needs a bigger one.
  for (size_t offset : {0, 1, 3, 4, 7}) {
    for (size_t len : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 4096, 16384, 16385, 16393}) {
      std::span<const uint8_t> s(data.data() + offset, len);
      uint8_t want = 0xEF;
      for (uint8_t b : s) want ^= b;
      EXPECT_EQ(VYNLoader::checksum(s), want) << "offset " << offset << " length " << len;
      // XOR with 0xEF takes the default seed out of want and leaves the bare fold of the data. A
      // different seed is then XORed on top.
      EXPECT_EQ(VYNLoader::checksum(s, 0x00), want ^ 0xEF) << "offset " << offset << " length " << len;
      EXPECT_EQ(quarvel::checksum(s, 0x5A), want ^ 0xEF ^ 0x5A) << "offset " << offset << " length " << len;
    }
  }
}

// read_reg has to pass over three packets that can't be its answer and return the value of the
// fourth.
TEST_F(LinkTest, ForeignRepliesAndJunkPacketsAreSkipped) {
  port->feed(join({slip_frame(Bytes{0x01, 0x0A, 0x00}),              // too short
                   slip_frame(Bytes{0x00, 0x0A, 0, 0, 1, 0, 0, 0}),  // not a response
                   reply(0x09, 0x55, {0x01, 0x02}),                  // other opcode, not a rejection
                   reply(0x0A, 0xCAFEF00D)}));
  EXPECT_EQ(loader->read_reg(0x3FF00000), 0xCAFEF00Du);
}

// A rejection arrives under another opcode, here 0x08, with status 0x01 and ROM_INVALID_RECV_MSG.
// It has to end the search at once and drop the input behind it, or the queued answer 7 would be
// taken for the reply to the next command.
TEST_F(LinkTest, RejectedCommandFlushesInput) {
  for (bool sdm : {false, true}) {
    // The fixture is set up again in each pass, so the reset count checked below covers this pass
    // alone.
    SetUp();
    loader->secure_download_mode = sdm;
    port->feed(join({reply(0x08, 0, {0x01, VYNLoader::ROM_INVALID_RECV_MSG}), reply(0x0A, 7)}));
    try {
      loader->read_reg(0x1000);
      FAIL();
    } catch (const UnsupportedCommandError& e) {
      EXPECT_STREQ(e.what(), sdm ? "This command (0xa) is not supported in Secure Download Mode"
                                 : "Invalid (unsupported) command 0xa");
    }
    EXPECT_EQ(port->input_resets(), 1u);
    EXPECT_EQ(port->pending_input(), 0u);
    // A fresh reader: the next reply is read normally.
    port->feed(reply(0x0A, 9));
    EXPECT_EQ(loader->read_reg(0x1000), 9u);
  }
}

TEST_F(LinkTest, HundredForeignPacketsEndTheSearch) {
  // The search covers 100 packets. After 99 foreign ones the answer is the 100th and is accepted;
  // after 100 it is the 101st and is not reached.
  for (int foreign : {99, 100}) {
    SetUp();
    for (int i = 0; i < foreign; ++i) port->feed(reply(0x09, 0));
    port->feed(reply(0x0A, 1));
    if (foreign < 100) {
      EXPECT_EQ(loader->read_reg(0), 1u);
    } else {
      try {
        loader->read_reg(0);
        FAIL();
      } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "Response doesn't match request");
      }
    }
  }
}

// Without an opcode nothing is sent, and the next reply is returned whatever opcode it has.
TEST_F(LinkTest, CommandWithoutOpcodeTakesAnyReply) {
  port->feed(reply(0x33, 5, {1, 2, 3}));
  auto r = loader->command();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 5u);
  EXPECT_EQ(r->data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(port->written().empty());
  EXPECT_FALSE(loader->command(0x02, {}, 0, false));  // nothing awaited
}

// The status is the tail of the reply data, 2 or 4 bytes long depending on the loader, and what
// comes before it is the payload. With a 2-byte status, AA BB 00 00 gives the payload AA BB. With
// nothing but a status the payload is nullopt, not an empty block. Data shorter than the status is
// an error even if its bytes are zero.
TEST_F(LinkTest, StatusChecks) {
  struct Case {
    bool four;
    Bytes data;
    const char* error;  // nullptr: success
    std::optional<Bytes> payload;
  } cases[] = {
      {false, {0x01, 0x05}, "Failed to write target memory (result was 0105: Requested resource not found)", {}},
      {true,
       {0x01, 0x05, 0x00, 0x00},
       "Failed to write target memory (result was 01050000: Requested resource not found)",
       {}},
      {false, {0x00}, "Failed to write target memory. Only got 1 byte status response.", {}},
      {true, {0x00, 0x00}, "Failed to write target memory. Only got 2 byte status response.", {}},
      {false, {0x00, 0x00}, nullptr, std::nullopt},
      {false, {0xAA, 0xBB, 0x00, 0x00}, nullptr, Bytes{0xAA, 0xBB}},
      // Only the first status byte decides; the rest is shown.
      {true, {0x00, 0x09, 0x01, 0x02}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SetUp();
    std::unique_ptr<VYNLoader> l =
        c.four ? std::make_unique<FourStatusLoader>(port) : std::make_unique<VYNLoader>(port);
    port->feed(reply(0x09, 0x1234, c.data));
    try {
      CheckResult r = l->write_reg(0x60000000, 1);
      // Getting here means the call succeeded, so the case must have no error text. The handler
      // below checks the reverse.
      EXPECT_FALSE(c.error) << c.error;
      EXPECT_EQ(r.value, 0x1234u);
      EXPECT_EQ(r.payload, c.payload);
    } catch (const FatalError& e) {
      ASSERT_TRUE(c.error) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST_F(LinkTest, ReadRegChecksFirstDataByte) {
  // A register may well hold 0xFFFFFFFF, so the failure has to be taken from the status byte and
  // not from the value.
  port->feed(reply(0x0A, 0xFFFFFFFF, {0x01, 0x05}));
  try {
    loader->read_reg(0x3FF0005C);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Failed to read register address 3ff0005c (result was 0105: Requested resource not found)");
  }
  // No status byte at all is no success either.
  port->feed(reply(0x0A, 0, {}));
  EXPECT_THROW(loader->read_reg(0), FatalError);
}

// A group is four words: address, value, mask and delay. The first call fills one group. A nonzero
// last argument adds a second group whose mask of 0 selects no bits, so that it serves to carry
// the delay of 100.
TEST_F(LinkTest, WriteRegDelayAfterAddsSecondGroup) {
  port->feed(join({reply(0x09, 0), reply(0x09, 0)}));
  loader->write_reg(0x3FF00010, 0xAABBCCDD, 0xFF, 5);
  loader->write_reg(0x3FF00010, 1, 0xFFFFFFFF, 0, 100);
  auto reqs = requests(port->written());
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].size(), 8u + 16u);
  EXPECT_EQ(get32(reqs[0], 8), 0x3FF00010u);
  EXPECT_EQ(get32(reqs[0], 12), 0xAABBCCDDu);
  EXPECT_EQ(get32(reqs[0], 16), 0xFFu);
  EXPECT_EQ(get32(reqs[0], 20), 5u);
  ASSERT_EQ(reqs[1].size(), 8u + 32u);
  EXPECT_EQ(get32(reqs[1], 24), 0x60000078u);  // UART_DATE_REG_ADDR, value 0, mask 0
  EXPECT_EQ(get32(reqs[1], 28), 0u);
  EXPECT_EQ(get32(reqs[1], 32), 0u);
  EXPECT_EQ(get32(reqs[1], 36), 100u);
}

// The new value is shifted to the position of the mask's lowest set bit: 0xAABBCCDD without
// 0xFF00, combined with 0x1200, is 0xAABB12DD. The merging is done on this side after a read,
// which is why the write goes out with a full mask.
TEST_F(LinkTest, UpdateRegReplacesOnlyTheField) {
  port->feed(join({reply(0x0A, 0xAABBCCDD), reply(0x09, 0)}));
  EXPECT_EQ(loader->update_reg(0x1000, 0x0000FF00, 0x12), 0xAABB12DDu);
  auto reqs = requests(port->written());
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1][1], VYNLoader::VYN_WRITE_REG);
  EXPECT_EQ(get32(reqs[1], 12), 0xAABB12DDu);
  EXPECT_EQ(get32(reqs[1], 16), 0xFFFFFFFFu);
}

TEST_F(LinkTest, TimeoutIsCappedPassedToTheReadsAndTracedAsRequested) {
  ScopedConsoleCapture capture;
  auto traced = std::make_unique<VYNLoader>(port, VYNLoader::VYN_ROM_BAUD, true, link);
  traced->set_events(printed_events());
  port->feed(reply(0x0A, 1));
  // 500 is above the default limit, so the read waits 240 while the trace still shows 500. The
  // next command finds no reply, and its 0.5 is passed on unchanged.
  traced->command(0x0A, {0, 0, 0, 0}, 0, true, 500.0);
  EXPECT_THROW(traced->command(0x0A, {}, 0, true, 0.5), FatalError);
  // Each read is handed its own wait; nothing is left set on the port between commands.
  EXPECT_EQ(port->read_waits(), (std::vector<Timeout>{240.0, 0.5}));
  EXPECT_NE(capture.out().find("command op=0x0a data len=4 wait_response=1 timeout=500.000 data=00000000"),
            std::string::npos)
      << capture.out();
  EXPECT_TRUE(capture.out().starts_with("TRACE +0.000 ")) << capture.out();
}

TEST_F(LinkTest, ConfiguredMaxTimeoutCaps) {
  LinkSettings s;
  // The configured limit takes the place of the default 240, so the 30 s asked for below become 2.
  s.MAX_TIMEOUT = 2;
  loader->set_settings(s);
  port->feed(reply(0x0A, 1));
  loader->read_reg(0, 30.0);
  EXPECT_EQ(port->read_waits().front(), Timeout(2.0));
}

// One sync request has to bring eight replies, and seven are a failure. A stub is reported when
// all eight values are 0. One nonzero value rules it out, be it the first or the last, so the
// decision can't be made before the last reply is in.
TEST_F(LinkTest, SyncNeedsEightRepliesAndDetectsStub) {
  struct Case {
    std::vector<uint32_t> values;
    bool ok;
    bool stub;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, true, true},
      {{0x20120707, 0, 0, 0, 0, 0, 0, 0}, true, false},
      {{0, 0, 0, 0, 0, 0, 0, 1}, true, false},
      {{0, 0, 0, 0, 0, 0, 0}, false, false},
  };
  for (const auto& c : cases) {
    SetUp();
    for (uint32_t v : c.values) port->feed(reply(0x08, v));
    if (c.ok) {
      loader->sync();
      EXPECT_EQ(loader->sync_stub_detected, c.stub);
    } else {
      EXPECT_THROW(loader->sync(), FatalError);
    }
    EXPECT_EQ(port->read_waits().front(), Timeout(0.1));
    // 8 header bytes, 0x24 = 36 data bytes and two frame ends make 46. So exactly one request was
    // written, and no byte of it needed escaping.
    ASSERT_EQ(port->written().size(), 46u);
    Bytes head(port->written().begin(), port->written().begin() + 13);
    EXPECT_EQ(head, (Bytes{0xC0, 0x00, 0x08, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x07, 0x12, 0x20}));
  }
}

// A failed read finishes the packet reader, and it stays finished even if data arrives afterwards.
// flush_input puts a fresh reader in its place and drops pending input, which is why the reply is
// fed a second time.
TEST_F(LinkTest, StreamEndedAfterFailedReadUntilFlush) {
  try {
    loader->read_reg(0);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "No serial data received.");
  }
  port->feed(reply(0x0A, 3));
  EXPECT_THROW(loader->read_reg(0), SlipStreamEnded);
  loader->flush_input();
  port->feed(reply(0x0A, 3));
  EXPECT_EQ(loader->read_reg(0), 3u);
}

TEST_F(LinkTest, VanishedPortEndsWithSerialException) {
  // The port disappears in response to the request, between the write and the read. The loss has
  // to surface as a SerialException and not as a time-out.
  port->set_responder([](MemoryTransport& t, const Bytes&) { t.vanish(); });
  EXPECT_THROW(loader->read_reg(0), SerialException);
}

TEST_F(LinkTest, BaudRateAndWriteTimeout) {
  EXPECT_EQ(port->write_timeout(), Timeout(10.0));
  port->refuse_baud(3000000);
  try {
    loader->_set_port_baudrate(3000000);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Failed to set baud rate 3000000. The driver may not support this rate.");
  }
  loader->_set_port_baudrate(921600);
  EXPECT_EQ(port->baudrate(), 921600u);
  auto p2 = std::make_shared<MemoryTransport>();
  // A port that can't take a write time-out must not stop the constructor: the value stays unset,
  // and the baud rate is still applied.
  p2->set_has_write_timeout(false);
  VYNLoader l2(p2, 460800);
  EXPECT_EQ(p2->write_timeout(), std::nullopt);
  EXPECT_EQ(p2->baudrate(), 460800u);
}

// Bytes outside printable ASCII become \x and two lowercase hex digits, including those with a
// short escape such as \n. Quotes and backslashes are left bare, so the result is meant for
// reading and can't be parsed back without ambiguity.
TEST(QuotedBytes, PrintableAsTheyAreEverythingElseEscaped) {
  struct Case {
    Bytes data;
    const char* shown;
  } cases[] = {
      {text("OHAJ"), "b'OHAJ'"},
      {text("it's a\\b"), "b'it's a\\b'"},
      {{'\n', '\r', '\t', 0x00, 0x1F, 0x7F, 0x80, 0xFF}, "b'\\x0a\\x0d\\x09\\x00\\x1f\\x7f\\x80\\xff'"},
      {{}, "b''"},
  };
  for (const auto& c : cases) EXPECT_EQ(loader_detail::quoted_bytes(c.data), c.shown);
}

// The hint follows the error number if there is one, and the text if the number is 0. In the text
// the number has to be matched whole, since "[Errno 2" also begins "[Errno 21]". The entry in
// capitals requires a search that ignores case. A busy device gets no hint.
TEST(OpenPort, MessagesAndHints) {
  const char* not_found = "Check if the port is correct and VYN connected";
  struct Case {
    const char* error;
    int os_errno;  // 0: the platform gave only the text
    const char* hint;
  } cases[] = {
      {"Cannot open /dev/x: [Errno 2] No such file or directory", ENOENT, not_found},
      {"Cannot open /dev/x: [Errno 2] No such file or directory", 0, not_found},
      {"FileNotFoundError: gone", 0, not_found},
      // Errno 20 to 29 are other errors, however their text begins.
      {"Cannot open /dev/x: [Errno 21] Is a directory", EISDIR, nullptr},
      {"Cannot open /dev/null: not a serial port: [Errno 25] Inappropriate ioctl for device", ENOTTY, nullptr},
      {"Cannot open /dev/x: [Errno 20] Not a directory", 0, nullptr},
      {"ACCESS IS DENIED", 0, "Check if the port is not used by another task"},
      {"Cannot open /dev/x: [Errno 13] Permission denied", EACCES,
       "Try to add user into dialout group: sudo usermod -a -G dialout $USER"},
      {"Cannot open /dev/x: [Errno 16] Device or resource busy", EBUSY, nullptr},
  };
  for (const auto& c : cases) {
    std::string expected =
        std::string("Could not open /dev/x, the port is busy or doesn't exist.\n(") + c.error + ")\n";
    if (c.hint) expected += std::string("\nHint: ") + c.hint + "\n";
    EXPECT_EQ(VYNLoader::could_not_open_message("/dev/x", c.error, c.os_errno), expected);
  }
}

TEST(OpenPort, MissingDeviceAndBadUrls) {
  try {
    VYNLoader l("/dev/ttyQUARVELNONE");
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "Could not open /dev/ttyQUARVELNONE, the port is busy or doesn't exist.\n"
                 "(Cannot open /dev/ttyQUARVELNONE: [Errno 2] No such file or directory)\n"
                 "\nHint: Check if the port is correct and VYN connected\n");
  }
  // These names fail for different reasons, but all have to come out in the same wrapped form. The
  // comparison stops before the reason in brackets, which can depend on the system.
  for (const char* name : {"/dev/null", "rfc2217://localhost", "rfc2217://127.0.0.1:1", "socket://:80",
                           "rfc2217://127.0.0.1:5000?bogus", "telnet://x:1"}) {
    try {
      VYNLoader l(name);
      ADD_FAILURE() << name;
    } catch (const FatalError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(std::string("Could not open ") + name + ", the port is busy"))
          << e.what();
    }
  }
  // Ports that exist but are not serial ports: the hint for a wrong name does not apply.
  for (std::string name : {std::string("/dev/null"), ::testing::TempDir()}) {
    try {
      VYNLoader l(name);
      ADD_FAILURE() << name;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()).find("Hint:"), std::string::npos) << e.what();
    }
  }
}

TEST(StubState, StartsAFreshReaderOnTheSamePortAndKeepsTheCache) {
  // Chip is given a pointer to this definition, so the definition has to outlive the loader.
  static constexpr ChipDef WITH_STUB{.CHIP_NAME = "Testchip", .STATUS_BYTES_LENGTH = 4, .HAS_STUB = true};
  auto port = std::make_shared<MemoryTransport>();
  FakeClock clock;
  LinkContext link;
  link.clock = &clock;
  VYNLoader l(port, Chip{&WITH_STUB}, VYNLoader::VYN_ROM_BAUD, false, link);
  l.secure_download_mode = true;
  l.cache.uart_no = 3;
  // The deadline is the current time and nothing has been fed, so the read fails at once. read_reg
  // works at the end without a flush_input, which shows that switch_to_stub itself put in a new
  // reader.
  EXPECT_THROW(l.read(clock.now()), FatalError);  // the ROM's reader is finished
  EXPECT_EQ(l.status_bytes_length(), 4u);
  l.switch_to_stub();
  EXPECT_TRUE(l.is_stub());
  // The chip definition's 4 status bytes apply to the ROM; after the switch the status is 2 bytes
  // long.
  EXPECT_EQ(l.status_bytes_length(), 2u);
  EXPECT_TRUE(l.secure_download_mode);
  EXPECT_EQ(l.cache.uart_no, 3u);
  port->feed(reply(0x0A, 4));
  EXPECT_EQ(l.read_reg(0), 4u);
}

// A peer that keeps the line busy without ever answering: the command's time-out ends the
// exchange however often bytes come, and each read waits only what is left of it. All on
// a clock that moves only as the port waits, so nothing really sleeps.
TEST(ExchangeDeadline, BoundsTheWholeExchangeNotEachRead) {
  const struct Case {
    const char* name;
    std::function<void(MemoryTransport&)> talk;  // what the peer does after the request
    const char* error;
  } cases[] = {
      {"silent", [](MemoryTransport&) {}, "No serial data received."},
      {"a byte every 0.4 s of a frame never closed",
       [](MemoryTransport& t) {
         t.feed({SLIP_END});
         // Bytes come at 0.4, 0.8 and so on up to 2.8 s, and the next would come at 3.2, past the
         // limit of 3. That makes the 7 bytes in the message.
         for (int i = 1; i < 100; ++i) t.feed_after(0.4 * i, {0x55});
       },
       "Packet content transfer stopped (received 7 bytes)"},
      // Without the one deadline, a hundred of these would have been read, for 70 s.
      {"a reply to another request every 0.7 s",
       [](MemoryTransport& t) {
         // Within the 3 s, replies come at 0.7, 1.4, 2.1 and 2.8 s, so the final wait has about
         // 0.2 s left.
         for (int i = 1; i < 100; ++i) t.feed_after(0.7 * i, reply(VYNLoader::VYN_WRITE_REG, 0));
       },
       "Serial data stream stopped: Possible serial noise or corruption."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto port = std::make_shared<MemoryTransport>();
    // Port and loader have to share one clock: the port moves it forward by waiting, and the
    // loader measures its deadline on it.
    port->set_clock(clock);
    LinkContext link;
    link.clock = &clock;
    VYNLoader l(port, VYNLoader::VYN_ROM_BAUD, false, link);
    port->set_responder([&](MemoryTransport& t, const Bytes&) { c.talk(t); });
    const Clock::time_point t0 = clock.now();
    try {
      l.read_reg(0x1000, 3.0);
      ADD_FAILURE() << "answered";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(e.kind(), ErrorKind::timeout);
    }
    // The time spent is the limit itself, without a last full wait on top.
    EXPECT_DOUBLE_EQ(Clock::seconds(clock.now() - t0).count(), 3.0);
    const std::vector<Timeout>& waits = port->read_waits();
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.front(), Timeout(3.0));
    for (size_t i = 1; i < waits.size(); ++i) EXPECT_LE(*waits[i], *waits[i - 1]);
    // With the silent peer the first wait uses up all 3 s, so there is no later one to check.
    if (waits.size() > 1) {
      EXPECT_LT(*waits.back(), 0.7) << "the last read waited only what was left";
    }
  }
}

}  // namespace
}  // namespace quarvel::test
