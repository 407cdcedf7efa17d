/*
 * Runs the upload of the stub into RAM against a scripted peer, then the commands whose form
 * depends on whether the ROM or the stub is listening. An upload reads the stub file, sends a
 * begin and its data blocks per segment, ends with the entry address and waits for the greeting,
 * after which the same loader object is in stub state. Tests that upload must therefore call
 * write_test_stub before run_stub and install a peer that answers the RAM end. Failures are told
 * apart by what came back: wrong bytes, no reply at all, or a greeting past its deadline.
 */
#include "device_fixture.hpp"
#include "quarvel/loader/stub_flasher.hpp"
#include "quarvel/session/session.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::devtest {
namespace {

// The factor 7 is odd, so the values run through 256 different bytes before they repeat.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

class RunStubTest : public DeviceTest {
 protected:
  // A peer that loads RAM and, after the RAM end, greets with `greeting`.
  void serve(Bytes greeting, bool answer_mem_end = true) {
    // The greeting and the flag are captured by value because the handler runs after serve has
    // returned.
    peer->on_request = [this, greeting, answer_mem_end](const Request& r) -> std::optional<Reply> {
      if (r.op == VYNLoader::VYN_MEM_END) {
        if (!answer_mem_end) return std::nullopt;
        // The reply has to come before the greeting, so both are sent by hand and nothing is
        // returned.
        peer->send_reply(r.op, Reply{});
        peer->send_frame(greeting);
        return std::nullopt;
      }
      return Reply{};
    };
  }
};

TEST_F(RunStubTest, UploadsTheCodeInRamBlocksAndHandsOverToTheStub) {
  const Bytes code = pattern(10000);
  write_test_stub(code, 0x40080000, 0x40080400);
  serve(text("OHAI"));
  ScopedConsoleCapture out;
  rom->run_stub();

  EXPECT_EQ(out.out(), "Uploading stub...\nRunning stub...\nStub running...\n");
  EXPECT_TRUE(rom->is_stub());

  auto begins = peer->of(VYNLoader::VYN_MEM_BEGIN);
  ASSERT_EQ(begins.size(), 1u) << "no data segment, so one begin";
  // The 10000 bytes need two blocks of 6144; the second carries the remaining 3856 and is not
  // padded.
  EXPECT_EQ(begins[0].data, words({10000, 2, 6144, 0x40080000}));
  auto blocks = peer->of(VYNLoader::VYN_MEM_DATA);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(get32(blocks[0].data, 0), 6144u);
  EXPECT_EQ(get32(blocks[0].data, 4), 0u);
  EXPECT_EQ(get32(blocks[1].data, 0), 3856u);
  EXPECT_EQ(get32(blocks[1].data, 4), 1u);
  // The block starts at byte 16, after the four words of size, sequence and two more.
  EXPECT_EQ(Bytes(blocks[1].data.begin() + 16, blocks[1].data.end()), Bytes(code.begin() + 6144, code.end()));
  EXPECT_EQ(blocks[1].chk, VYNLoader::checksum(Bytes(code.begin() + 6144, code.end())));
  auto ends = peer->of(VYNLoader::VYN_MEM_END);
  ASSERT_EQ(ends.size(), 1u);
  // The second word is the entry point, which lies 0x400 past the start of the code here.
  EXPECT_EQ(ends[0].data, words({0, 0x40080400}));
}

TEST_F(RunStubTest, SendsTheDataSegmentAfterTheCode) {
  write_test_stub(pattern(100), 0x40080000, 0x40080000, pattern(20), 0x3FFE0000);
  serve(text("OHAI"));
  ScopedConsoleCapture out;
  rom->run_stub();
  auto begins = peer->of(VYNLoader::VYN_MEM_BEGIN);
  ASSERT_EQ(begins.size(), 2u);
  // begins[0] is the code, so the data segment is second; its 20 bytes fit in one block.
  EXPECT_EQ(begins[1].data, words({20, 1, 6144, 0x3FFE0000}));
}

TEST_F(RunStubTest, WrongGreetingShowsTheBytesReceived) {
  write_test_stub(pattern(16), 0x40080000, 0x40080000);
  serve(text("OHAJ"));
  ScopedConsoleCapture out;
  try {
    rom->run_stub();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Failed to start stub. Unexpected response: b'OHAJ'");
  }
}

TEST_F(RunStubTest, WrongGreetingShowsOnlyUnprintableBytesEscaped) {
  write_test_stub(pattern(16), 0x40080000, 0x40080000);
  serve(text("it's\\\n"));
  ScopedConsoleCapture out;
  try {
    rom->run_stub();
    FAIL();
  } catch (const FatalError& e) {
    // The quote and the backslash pass through unchanged and the newline becomes \x0a. Of the two
    // backslashes in a row, the first is the peer's own and the second starts the escape.
    EXPECT_STREQ(e.what(), "Failed to start stub. Unexpected response: b'it's\\\\x0a'");
  }
}

TEST_F(RunStubTest, SilentRomAfterRamEndIsNoResponse) {
  write_test_stub(pattern(16), 0x40080000, 0x40080000);
  // The blocks are still answered; the silence starts with the RAM end.
  serve({}, /*answer_mem_end=*/false);
  ScopedConsoleCapture out;
  try {
    rom->run_stub();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to start stub. There was no response.\nTry increasing timeouts", 0),
              0u)
        << e.what();
  }
}

TEST_F(RunStubTest, GreetingIsAwaitedUntilItsOwnDeadline) {
  write_test_stub(pattern(16), 0x40080000, 0x40080000);
  const struct {
    double after;  // seconds from the RAM end's reply to the greeting
    // The greeting has 3 s: at 2.9 s it is in time, at 3.1 s the loader has given up.
    bool started;
  } cases[] = {{2.9, true}, {3.1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    // Each case needs a loader in ROM state again, and the fake clock is installed after SetUp for
    // the new fixture.
    SetUp();
    on_fake_clock();
    peer->on_request = [&](const Request& r) -> std::optional<Reply> {
      if (r.op != VYNLoader::VYN_MEM_END) return Reply{};
      peer->send_reply(r.op, Reply{});
      // The reply is immediate and just the greeting is delayed, so the wait measured is the
      // greeting's own.
      port->feed_after(c.after, slip_frame(text("OHAI")));
      return std::nullopt;
    };
    ScopedConsoleCapture out;
    const Clock::time_point t0 = clock.now();
    if (c.started) {
      rom->run_stub();
    } else {
      try {
        rom->run_stub();
        ADD_FAILURE() << "a greeting after the deadline was taken";
      } catch (const FatalError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::timeout) << e.what();
      }
    }
    EXPECT_EQ(rom->is_stub(), c.started);
    // A success takes as long as the greeting did, and a failure ends at exactly 3 s rather than
    // when the late greeting arrives.
    EXPECT_DOUBLE_EQ(Clock::seconds(clock.now() - t0).count(), c.started ? c.after : 3.0);
  }
}

TEST_F(RunStubTest, StartingTheStubSwitchesTheSessionsOneLoaderInPlace) {
  write_test_stub(pattern(16), 0x40080000, 0x40080000);
  serve(text("OHAI"));
  rom->set_flash_write_size(0x400);  // fitted to the ROM
  ScopedConsoleCapture out;
  Session session;
  session.adopt(*rom);
  // Taken before the switch on purpose: if start_stub replaced the loader, this reference would no
  // longer match.
  VYNLoader& held = session.loader();
  ASSERT_EQ(session.start_stub(), StubStart::uploaded);
  EXPECT_EQ(&session.loader(), rom.get()) << "one loader for the whole run";
  EXPECT_EQ(&held, rom.get());
  EXPECT_TRUE(held.is_stub());
  EXPECT_EQ(held.flash_write_size(), 0x4000u) << "the ROM's block size does not carry over";
  // What only the stub offers works through the reference taken before.
  held.erase_region(0, 0x1000);
  EXPECT_EQ(peer->of(VYNLoader::VYN_ERASE_REGION).size(), 1u);
  EXPECT_EQ(session.start_stub(), StubStart::already_running);
  // Still one RAM end after two starts, so the second start uploaded nothing.
  EXPECT_EQ(peer->of(VYNLoader::VYN_MEM_END).size(), 1u);
}

TEST_F(RunStubTest, RunningStubIsNotUploadedAgain) {
  write_test_stub(pattern(16), 0x40080000, 0x40080000);
  answer_all_ok();
  // Stands for a sync that found a stub answering; run_stub then switches state without a single
  // request.
  rom->sync_stub_detected = true;
  ScopedConsoleCapture out;
  rom->run_stub();
  EXPECT_EQ(out.out(), "Stub is already running. No upload is necessary.\n");
  EXPECT_TRUE(peer->requests.empty());
  EXPECT_TRUE(rom->is_stub());
}

TEST_F(DeviceTest, MemFinishFlagsAJumplessEnd) {
  answer_all_ok();
  rom->mem_finish(0);
  rom->mem_finish(0x40080000);
  auto ends = peer->of(VYNLoader::VYN_MEM_END);
  ASSERT_EQ(ends.size(), 2u);
  // The first word is 1 when the entry is 0, meaning no jump, and 0 when there is an address to
  // jump to.
  EXPECT_EQ(ends[0].data, words({1, 0}));
  EXPECT_EQ(ends[1].data, words({0, 0x40080000}));
}

TEST_F(DeviceTest, MemFinishFailureMattersOnlyOnTheStub) {
  // The status bytes report a failure: in ROM state it is ignored, in stub state it throws.
  peer->on_request = [](const Request&) { return std::optional<Reply>(Reply{0, {1, 0x05}}); };
  EXPECT_NO_THROW(rom->mem_finish(0x40080000));
  auto s = stub();
  EXPECT_THROW(s->mem_finish(0x40080000), FatalError);
}

TEST_F(DeviceTest, StubRefusesRamLoadsOverItself) {
  // code 0x40080000-0x40080100, data 0x3FFE0000-0x3FFE0040 with bss from 0x3FFD0000
  write_test_stub(pattern(0x100), 0x40080000, 0x40080000, pattern(0x40), 0x3FFE0000, 0x3FFD0000);
  answer_all_ok();
  auto s = stub();
  try {
    // 0x4007FF00 plus 0x200 ends at 0x40080100, so the load runs over the whole code segment
    // although it starts below it.
    s->mem_begin(0x200, 1, 0x1800, 0x4007FF00);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "Software loader is resident at 0x40080000-0x40080100. Can't load binary at overlapping address "
                 "range 0x4007ff00-0x40080100. Either change binary loading address, or use the --no-stub option "
                 "to disable the software loader.");
  }
  // 0x3FFD8000 is below the data segment, but the protected range starts at the bss, 0x3FFD0000,
  // and runs to 0x3FFE0040.
  EXPECT_THROW(s->mem_begin(0x10, 1, 0x1800, 0x3FFD8000), FatalError) << "inside bss..data";
  EXPECT_TRUE(peer->requests.empty()) << "refused before anything is sent";

  // The end of a range is exclusive, so a load at 0x40080100 touches the code without overlapping
  // it.
  s->mem_begin(0x100, 1, 0x1800, 0x40080100);  // just after the code
  // A second loader on the same port stays in ROM state; peer records its begin too, which makes
  // two.
  TestRom rom_state(port);
  rom_state.mem_begin(0x200, 1, 0x1800, 0x4007FF00);  // the ROM has no stub to protect
  EXPECT_EQ(peer->of(VYNLoader::VYN_MEM_BEGIN).size(), 2u);
}

TEST_F(DeviceTest, ChangeBaudSendsTheOldRateOnlyToTheStub) {
  answer_all_ok();
  ScopedConsoleCapture out;
  rom->change_baud(115200);
  auto s = stub();
  s->change_baud(921600);
  EXPECT_EQ(port->baudrate(), 921600u);
  s->change_baud(460800);
  auto reqs = peer->of(VYNLoader::VYN_CHANGE_BAUDRATE);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].data, words({115200, 0}));
  // The second word is the rate in use before the change: 115200 first, then the 921600 set by the
  // previous call. The ROM gets 0 there.
  EXPECT_EQ(reqs[1].data, words({921600, 115200}));
  EXPECT_EQ(reqs[2].data, words({460800, 921600}));
  EXPECT_NE(out.out().find("Changing baud rate to 921600\nChanged.\n"), std::string::npos);
}

TEST(ChangeBaud, OldestRomCannotChangeBaud) {
  auto port = std::make_shared<MemoryTransport>();
  FakePeer peer(port);
  TestRom rom(port, "VYN5170", /*rom_has_md5=*/false);
  try {
    rom.change_baud(921600);
    FAIL();
  } catch (const NotImplementedInROMError& e) {
    EXPECT_STREQ(e.what(), "VYN5170 ROM does not support function change_baud.");
  }
  EXPECT_TRUE(peer.requests.empty());
}

}  // namespace
}  // namespace quarvel::devtest
