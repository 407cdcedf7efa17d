/*
 * Reads flash through the loader from a scripted peer and compares the bytes, acknowledgements,
 * progress calls and elapsed time. The request handler copies the wanted range into pending and
 * sends the first packet; each acknowledgement then comes back as a raw frame and triggers the
 * next one, until pending is empty and the digest closes the stream. Tests bend this by filling
 * sizes or digest, or by replacing a handler, which has to happen after SetUp, since it resets
 * them, and before read_flash.
 */
#include "device_fixture.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::devtest {
namespace {

// A stub that streams `flash[offset, offset+length)` in packets of `sizes` (default
// 4096), one more packet per acknowledgement, then the digest frame `digest` (default the
// true MD5).
class ReadFlashTest : public DeviceTest {
 protected:
  // StreamFaults calls this again between its cases, so whatever one read leaves behind has to be
  // reset here; pending and start are overwritten by the next request instead.
  void SetUp() override {
    DeviceTest::SetUp();
    sent.clear();
    sizes.clear();
    digest.reset();
    acks.clear();
    done = false;
    flash.resize(0x20000);
    // i * 13 alone would repeat every 256 bytes; mixing in i >> 8 makes neighbouring 256-byte
    // pages differ, so data from a wrong offset shows.
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<uint8_t>((i * 13) ^ (i >> 8));
    peer->on_request = [this](const Request& r) -> std::optional<Reply> {
      if (r.op != VYNLoader::VYN_READ_FLASH) return Reply{};
      start = r.data;
      const uint32_t off = get32(r.data, 0), len = get32(r.data, 4);
      // There is no bounds check: offset plus length must stay within the 0x20000 bytes of flash.
      pending.assign(flash.begin() + off, flash.begin() + off + len);
      // The reply goes out by hand because it must precede the first packet; the nullopt below
      // then leaves nothing more to answer.
      peer->send_reply(r.op, Reply{});
      send_next();
      return std::nullopt;
    };
    peer->on_raw = [this](const Bytes& ack) {
      acks.push_back(get32(ack, 0));
      send_next();
    };
  }
  void send_next() {
    // The acknowledgement of the last data packet triggers the digest; anything that arrives after
    // it is ignored.
    if (done) return;
    if (pending.empty()) {
      // The default digest covers the bytes sent, not the flash array, so it also holds for an
      // empty read. The lambda runs even when a digest is set, but its result is then dropped.
      const Bytes d = digest.value_or([&] {
        Md5Digest m = md5(sent);
        return Bytes(m.begin(), m.end());
      }());
      peer->send_frame(d);
      done = true;
      return;
    }
    size_t n = 4096;
    if (!sizes.empty()) {
      n = sizes.front();
      sizes.pop_front();
    }
    // The last packet carries what is left: 10000 bytes go out as 4096, 4096 and 1808.
    n = std::min(n, pending.size());
    Bytes pkt(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    sent.insert(sent.end(), pkt.begin(), pkt.end());
    peer->send_frame(pkt);
  }

  Bytes flash, pending, sent, start;
  std::deque<size_t> sizes;
  std::optional<Bytes> digest;
  std::vector<uint32_t> acks;
  bool done = false;
};

TEST_F(ReadFlashTest, StreamIsAcknowledgedPacketByPacketAndReportsProgress) {
  auto s = stub();
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  Bytes got = s->read_flash(0x1003, 10000, [&](uint64_t a, uint64_t b) { progress.emplace_back(a, b); });
  EXPECT_EQ(got, Bytes(flash.begin() + 0x1003, flash.begin() + 0x1003 + 10000));
  EXPECT_EQ(start, words({0x1003, 10000, 0x1000, 64}));
  // An acknowledgement carries the running total of bytes received, not the size of the last
  // packet.
  EXPECT_EQ(acks, (std::vector<uint32_t>{4096, 8192, 10000}));
  using P = std::pair<uint64_t, uint64_t>;
  // Three packets give three calls, and a fourth repeats the total at the end. An empty read gets
  // just that closing call.
  EXPECT_EQ(progress, (std::vector<P>{{4096, 10000}, {8192, 10000}, {10000, 10000}, {10000, 10000}}));
}

TEST_F(ReadFlashTest, EmptyRangeStillChecksTheDigest) {
  auto s = stub();
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  EXPECT_TRUE(s->read_flash(0, 0, [&](uint64_t a, uint64_t b) { progress.emplace_back(a, b); }).empty());
  EXPECT_EQ(progress.size(), 1u);
  EXPECT_TRUE(done);
}

TEST_F(ReadFlashTest, StreamFaults) {
  struct Case {
    const char* name;
    std::deque<size_t> sizes;
    std::optional<Bytes> digest;
    std::string message;
  };
  // A short packet is an error only before the end: after 4096 of 10000 bytes a full 0x1000 is
  // due, but 0x800 arrives. The empty message marks the case whose text is computed below from the
  // real digest.
  const std::vector<Case> cases = {
      {"short packet", {4096, 2048}, std::nullopt, "Corrupt data, expected 0x1000 bytes but received 0x800 bytes"},
      {"long digest", {}, Bytes(17, 0xAB), "Expected digest, got: " + hexify(Bytes(17, 0xAB))},
      {"wrong digest", {}, Bytes(16, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before sizes and digest are assigned, because it clears both.
    SetUp();
    sizes = c.sizes;
    digest = c.digest;
    auto s = stub();
    try {
      s->read_flash(0, 10000);
      ADD_FAILURE() << "no error";
    } catch (const FatalError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      } else {
        Md5Digest m = md5(Bytes(flash.begin(), flash.begin() + 10000));
        EXPECT_EQ(std::string(e.what()), "Digest mismatch: expected 00000000000000000000000000000000, got " +
                                             hexify(Bytes(m.begin(), m.end())));
      }
    }
  }
}

TEST_F(ReadFlashTest, StubThatStopsSendingEndsTheReadInsteadOfHanging) {
  on_fake_clock();
  // The first packet still goes out with the reply, so exactly one acknowledgement is recorded
  // before the silence.
  peer->on_raw = [this](const Bytes& ack) { acks.push_back(get32(ack, 0)); };  // no more packets
  auto s = stub();
  const Clock::time_point t0 = clock.now();
  EXPECT_THROW(s->read_flash(0, 10000), FatalError);
  EXPECT_EQ(acks.size(), 1u);
  // The frame after the acknowledgement was waited for DEFAULT_TIMEOUT, on the loader's clock.
  EXPECT_EQ(port->read_waits().back(), Timeout(3.0));
  EXPECT_DOUBLE_EQ(Clock::seconds(clock.now() - t0).count(), 3.0);
}

TEST_F(ReadFlashTest, EachFrameHasADeadlineOfItsOwn) {
  on_fake_clock();
  peer->delay = 2.5;  // within DEFAULT_TIMEOUT for each frame, far beyond it for the whole read
  auto s = stub();
  const Clock::time_point t0 = clock.now();
  EXPECT_EQ(s->read_flash(0x1003, 10000), Bytes(flash.begin() + 0x1003, flash.begin() + 0x1003 + 10000));
  // The reply and the first frame, two more frames and the digest, each 2.5 s after the request or ack.
  EXPECT_DOUBLE_EQ(Clock::seconds(clock.now() - t0).count(), 4 * 2.5);
}

TEST_F(ReadFlashTest, RomLoaderWithoutSlowReadRefuses) {
  try {
    rom->read_flash(0, 64);
    FAIL();
  } catch (const NotImplementedInROMError& e) {
    EXPECT_STREQ(e.what(), "Testchip ROM does not support function read_flash_slow.");
  }
  // The refusal comes before anything is sent.
  EXPECT_TRUE(peer->requests.empty());
}

}  // namespace
}  // namespace quarvel::devtest
