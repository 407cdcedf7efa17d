// SLIP framing, the packet reader's states and errors, and crash-message detection.
#include <chrono>
#include <random>

#include "link_fixture.hpp"
#include "printing_events.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::test {
namespace {

// A frame opens and closes with 0xC0 even when the packet is empty. Inside it 0xC0 becomes 0xDB
// 0xDC and 0xDB becomes 0xDB 0xDD. The order matters: if 0xC0 were replaced first and 0xDB after
// it, one 0xC0 would turn into 0xDB 0xDC and then into 0xDB 0xDD 0xDC.
TEST(SlipFrame, EscapesEscapeByteBeforeEndByte) {
  struct Case {
    Bytes packet;
    Bytes framed;
  } cases[] = {
      {{}, {0xC0, 0xC0}},
      {{0x01, 0x02}, {0xC0, 0x01, 0x02, 0xC0}},
      {{0xC0, 0xDB}, {0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}},
      // An escape sequence already in the data must not be taken as one.
      {{0xDB, 0xDC}, {0xC0, 0xDB, 0xDD, 0xDC, 0xC0}},
  };
  for (const auto& c : cases) EXPECT_EQ(slip_frame(c.packet), c.framed);
}

TEST(SlipFrame, RunsOfOneSpecialAmongTheOtherFrameAsByteByByte) {
  // The framer looks for the two special bytes separately; long runs of one kind with the
  // other far away, at the ends or absent must still come out as the byte-wise escaping.
  auto bytewise = [](const Bytes& p) {
    // The reference framer decides on each byte alone, so no search or block copy can go wrong in
    // it. Its result is the expected value for slip_frame.
    Bytes out{SLIP_END};
    for (uint8_t b : p) {
      if (b == SLIP_END)
        out.insert(out.end(), {SLIP_ESC, SLIP_ESC_END});
      else if (b == SLIP_ESC)
        out.insert(out.end(), {SLIP_ESC, SLIP_ESC_ESC});
      else
        out.push_back(b);
    }
    out.push_back(SLIP_END);
    return out;
  };
  std::vector<Bytes> cases = {Bytes(5000, 0xDB), Bytes(5000, 0xC0), Bytes(5000, 0x55)};
  Bytes mixed(5000, 0xDB);
  // The only END is the last byte, so a search for it has to pass 4999 ESC bytes.
  mixed.back() = 0xC0;
  cases.push_back(mixed);
  // assign overwrites the whole buffer, which also clears the 0xC0 left at the end by the case
  // before.
  mixed.assign(5000, 0x00);
  mixed.front() = 0xC0;
  // Leaves one END, 2499 plain bytes, a run of 1500 ESC bytes and 1000 plain bytes, so copying has
  // to switch between plain and escaped stretches.
  for (size_t i = 2500; i < 4000; ++i) mixed[i] = 0xDB;
  cases.push_back(mixed);
  Bytes out;
  for (const auto& c : cases) {
    // The 0x55 case frames to 5002 bytes right after one of 10002, so a buffer that was not reset
    // would show a stale tail.
    slip_frame(c, out);  // a reused buffer keeps nothing of the frame before
    EXPECT_EQ(out, bytewise(c));
  }
}

TEST(SlipFrame, ReaderRestoresRandomPacketsSplitAcrossReads) {
  // The fixed seed gives the same packets in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  MemoryTransport port;
  Tracer quiet;
  SlipReader reader(port, quiet);
  std::vector<Bytes> sent;
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 299, so an empty packet is a valid draw too.
    Bytes p(rng() % 300);
    // Skewed towards the special bytes so escapes are everywhere.
    for (auto& b : p) b = (rng() % 4 == 0) ? (rng() % 2 ? 0xC0 : 0xDB) : static_cast<uint8_t>(rng());
    sent.push_back(p);
    port.feed(slip_frame(p));
  }
  // With at most 7 bytes per read, frame ends and escape pairs fall across read boundaries, and
  // the reader has to carry its state from one read to the next.
  port.set_read_chunk(7);
  // Stops at the first mismatch, because after one lost boundary the later packets would be
  // compared out of step.
  for (const auto& p : sent) ASSERT_EQ(reader.next(), p);
}

TEST(SlipReader, TwoPacketsInOneReadComeOneAfterTheOther) {
  MemoryTransport port;
  Tracer quiet;
  SlipReader reader(port, quiet);
  port.feed(join({slip_frame(Bytes{1, 2, 3}), slip_frame(Bytes{}), slip_frame(Bytes{4})}));
  EXPECT_EQ(reader.next(), (Bytes{1, 2, 3}));
  // The three frames are 5, 2 and 3 bytes long, and one read takes all ten.
  EXPECT_EQ(port.reads(), 1u);
  EXPECT_EQ(reader.next(), Bytes{});  // empty frame
  EXPECT_EQ(reader.next(), Bytes{4});
  EXPECT_EQ(port.reads(), 1u);  // the later packets came from the first read
}

TEST(SlipReader, TimeoutMessagesDependOnState) {
  struct Case {
    Bytes input;
    // Packets that must be read successfully before the failing call. Having had one changes the
    // message for silence from "no data" to "stream stopped".
    int packets_first;
    const char* message;
  } cases[] = {
      {{}, 0, "No serial data received."},
      {slip_frame(Bytes{9}), 1, "Serial data stream stopped: Possible serial noise or corruption."},
      {{0xC0, 1, 2, 0xDB, 0xDC}, 0, "Packet content transfer stopped (received 3 bytes)"},
      // A chip that began a reply and crashed: its report is inside the unclosed frame.
      {join({{0xC0, 1, 0x0A}, text("Guru Meditation Error: Core 0 panic'ed (LoadProhibited)\r\n")}), 0,
       "Guru Meditation Error detected (LoadProhibited)"},
  };
  for (const auto& c : cases) {
    MemoryTransport port;
    Tracer quiet;
    SlipReader reader(port, quiet);
    // In the third input the escape pair 0xDB 0xDC decodes to a single 0xC0, which is why five raw
    // bytes are reported as 3 received: 1, 2 and 0xC0.
    port.feed(c.input);
    for (int i = 0; i < c.packets_first; ++i) reader.next();
    try {
      reader.next();
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(SlipReader, OverlongFrameIsDroppedAndTheNextPacketStillComes) {
  MemoryTransport port;
  Tracer quiet;
  SlipReader reader(port, quiet);
  // The noise is properly delimited but exceeds the packet limit by 5000 bytes. The reader must
  // neither return it nor raise, so the first next() already yields the short packet behind it.
  Bytes noise(SLIP_MAX_PACKET + 5000, 'x');
  port.feed(join({{0xC0}, noise, {0xC0}, slip_frame(Bytes{1, 2})}));
  EXPECT_EQ(reader.next(), (Bytes{1, 2}));
}

// Opens a frame and then talks on without ever closing it, 4 KiB per millisecond of
// `clock`, until `give_up_after` bytes (then it falls silent, so a reader without a
// deadline still ends).
class EndlessFrame : public MemoryTransport {
 public:
  // The filler is copied, but the clock is only referenced and must outlive this port.
  EndlessFrame(std::string_view filler, size_t give_up_after, Clock& clock)
      : filler_(filler), give_up_(give_up_after), clock_(clock) {}
  size_t in_waiting() override { return served_ < give_up_ ? 4096 : 0; }
  size_t read_within(uint8_t* buf, size_t size, Timeout) override { return serve(buf, size); }
  // The cap of 4096 ties each millisecond to at most 4 KiB, however large the caller's buffer is.
  // The time-out argument is ignored because there is data at once until the limit.
  size_t read_available(uint8_t* buf, size_t size, Timeout) override {
    return serve(buf, std::min<size_t>(size, 4096));
  }
  size_t served() const { return served_; }

 private:
  // Each serving call moves the clock by 1 ms before it fills the buffer. Once the limit is
  // reached it returns 0 and leaves the clock alone.
  size_t serve(uint8_t* buf, size_t size) {
    if (served_ >= give_up_) return 0;
    clock_.sleep_for(std::chrono::milliseconds(1));
    // Clips the last piece so that served_ stops exactly at give_up_.
    size = std::min(size, give_up_ - served_);
    for (size_t i = 0; i < size; ++i, ++served_)
      buf[i] = served_ == 0 ? SLIP_END : static_cast<uint8_t>(filler_[served_ % filler_.size()]);
    return size;
  }

  std::string filler_;
  size_t give_up_;
  Clock& clock_;
  // Position in the whole stream as well as the byte count. Because it runs on across reads, the
  // filler continues without a seam and only byte 0 is an END.
  size_t served_ = 0;
};

TEST(SlipReader, FrameThatNeverClosesEndsAtTheCommandsTimeOut) {
  struct Case {
    const char* filler;
    const char* message_start;
  } cases[] = {
      {"boot log without end ", "Packet content transfer stopped (received "},
      {"rst:0x3 boot:0x13\r\nGuru Meditation Error: Core 1 panic'ed (IllegalInstruction)\r\n",
       "Guru Meditation Error detected (IllegalInstruction)"},
  };
  // At 4 KiB per millisecond, 16 MiB last 4096 ms on the fake clock, while 0.3 s covers about 1.2
  // MiB.
  constexpr size_t kGiveUp = 16 << 20;  // far more than 0.3 s of this peer
  for (const auto& c : cases) {
    FakeClock clock;
    auto port = std::make_shared<EndlessFrame>(c.filler, kGiveUp, clock);
    LinkContext link;
    // The loader must measure its deadline on the clock that the port advances; on another clock
    // the served data would not bring the time-out nearer.
    link.clock = &clock;
    VYNLoader loader(port, VYNLoader::VYN_ROM_BAUD, false, link);
    try {
      loader.read_reg(0x10, 0.3);
      ADD_FAILURE() << "no error for " << c.filler;
    } catch (const FatalError& e) {
      // Only the start is compared, since the first message goes on with a byte count that depends
      // on how much was read by the deadline.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << e.what();
    }
    EXPECT_LT(port->served(), kGiveUp) << "the peer, not the time-out, ended the command";
  }
}

TEST(SlipReader, FinishedReaderRaisesStreamEndedWithoutTouchingPort) {
  MemoryTransport port;
  Tracer quiet;
  SlipReader reader(port, quiet);
  EXPECT_THROW(reader.next(), FatalError);
  // Taken after the failing call, so that any later increase can only come from the finished
  // reader.
  size_t reads = port.reads();
  port.feed(slip_frame(Bytes{1}));  // data arriving later does not revive it
  EXPECT_THROW(reader.next(), SlipStreamEnded);
  EXPECT_EQ(port.reads(), reads);
  EXPECT_TRUE(reader.finished());
}

TEST(SlipReader, PortErrorAlsoFinishesReader) {
  MemoryTransport port;
  Tracer quiet;
  SlipReader reader(port, quiet);
  port.vanish();
  EXPECT_THROW(reader.next(), SerialException);
  // The second call reports the ended stream and not the port error again, so the original cause
  // is seen only once.
  EXPECT_THROW(reader.next(), SlipStreamEnded);
}

TEST(SlipReader, StrayBytesAndBadEscapes) {
  struct Case {
    Bytes input;
    const char* message;
  } cases[] = {
      {text("hello"), "Invalid head of packet (0x68): Possible serial noise or corruption."},
      {{0xC0, 0x01, 0xDB, 0x41, 0xC0}, "Invalid SLIP escape (0xdb, 0x41)"},
      {join({slip_frame(Bytes{1}), Bytes{0xFE}}),
       "Invalid head of packet (0xFE): Possible serial noise or corruption."},
  };
  for (const auto& c : cases) {
    MemoryTransport port;
    Tracer quiet;
    SlipReader reader(port, quiet);
    port.feed(c.input);
    port.set_read_chunk(c.input.size() > 6 ? 3 : 0);
    // Reads until something is thrown: the third input first yields the packet {1} and fails on
    // the 0xFE behind it.
    try {
      while (true) reader.next();
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_THROW(reader.next(), SlipStreamEnded);
  }
}

// Both report forms are recognised with their first letter missing, and the first also behind
// leading junk. The cause is the text in parentheses, or for "Fatal exception" the text between
// the colon and an epc1 line. Without a cause the general message remains, and a non-numeric
// exception number is no crash at all.
TEST(CrashMessage, CausesAreExtracted) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: no crash message
  } cases[] = {
      {"uru Meditation Error: Core 0 panic'ed (LoadProhibited). Exception was unhandled.",
       "Guru Meditation Error detected (LoadProhibited)"},
      {"xxGuru Meditation Error: Core 1 panic'ed (Cache disabled but cached memory region accessed)\r\n",
       "Guru Meditation Error detected (Cache disabled but cached memory region accessed)"},
      {"Guru Meditation Error: something else", "Guru Meditation Error detected"},
      {"Fatal exception (28): LoadProhibitedCause\r\nepc1=0x40100000",
       "Guru Meditation Error detected (LoadProhibitedCause)"},
      {"atal exception (0): IllegalInstruction\nepc1=0x4010 epc2=0",
       "Guru Meditation Error detected (IllegalInstruction)"},
      {"Fatal exception (9): no program counter here", "Guru Meditation Error detected"},
      {"Fatal exception (x): LoadProhibited epc", nullptr},
      {"boot:0x13 (SPI_FAST_FLASH_BOOT)", nullptr},
  };
  for (const auto& c : cases) {
    Bytes data = text(c.text);
    if (!c.message) {
      EXPECT_NO_THROW(check_for_crash_message(data)) << c.text;
      continue;
    }
    try {
      check_for_crash_message(data);
      ADD_FAILURE() << "no crash found in " << c.text;
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(CrashMessage, StrayCrashTextBeforePacketIsReported) {
  MemoryTransport port;
  Tracer quiet;
  SlipReader reader(port, quiet);
  // The message runs on past the first read; the rest is fetched before deciding.
  port.feed(join({text("uru Meditation Error: Core 0 panic'ed (LoadProhibited). Exception"), slip_frame(Bytes{1})}));
  // The first 45 bytes end in "(LoadPr", so a decision on them alone would find no closing
  // parenthesis and no cause.
  port.set_read_chunk(45);  // splits the cause across the two reads
  try {
    reader.next();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Guru Meditation Error detected (LoadProhibited)");
  }
}

TEST(HexFormatterTest, ShortAndSplitForms) {
  Bytes small = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(HexFormatter(small).str(), "00ab7f");
  Bytes data = text("0123456789ABCDEF\x01xyz");
  // Twenty bytes take the split form: 16 per line in two groups of 8, with the text beside them.
  // The short second line is padded to keep the text column aligned, and the unprintable 0x01
  // shows as a dot.
  EXPECT_EQ(HexFormatter(data).str(),
            "\n    3031323334353637 3839414243444546 | 0123456789ABCDEF"
            "\n    0178797a                          | .xyz");
  // With false as second argument the same bytes come out as one unbroken hex string.
  EXPECT_EQ(HexFormatter(data, false).str(),
            "3031323334353637383941424344454601"
            "78797a");
}

TEST(TracerTest, FirstLineShowsZeroAndOffPrintsNothing) {
  ScopedConsoleCapture capture;
  Tracer off(false);
  off.set_sink(quarvel::printed_events());
  off("never %s", HexFormatter(Bytes{1}));
  EXPECT_EQ(capture.out(), "");
  Tracer on(true);
  on.set_sink(quarvel::printed_events());
  Bytes d = {0xC0, 0x01};
  on("Write %d bytes: %s", 2, HexFormatter(d));
  on("plain");
  // The second time is checked only to its first decimal because real time passes between the
  // calls; this holds while they are less than 0.1 s apart.
  EXPECT_TRUE(capture.out().starts_with("TRACE +0.000 Write 2 bytes: c001\nTRACE +0.0")) << capture.out();
  EXPECT_NE(capture.out().find(" plain\n"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::test
