/*
 * Runs whole transfers from a temporary file to a PtyPeer and checks outcome, printed text,
 * received bytes and, for a hang-up, the time taken. send_through_peer sets up which chunks the
 * peer leaves unanswered, answers twice or hangs up on, and returns the results as a Transfer. The
 * last tests run read_logs alone on its own thread, with an Event standing between it and the test
 * as it does between reader and sender.
 */
#include "drovik/transmission.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "drovik/reader.hpp"
#include "pty_peer.hpp"
#include "temp_file.hpp"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Must equal the 4096 bytes after which PtyPeer answers; the silent, doubled and late sets count
// in these units.
constexpr std::size_t K = 4096;

// What one run left behind. The time covers start_transmission alone, without the setup or the
// final wait for the peer.
struct Transfer {
  Outcome outcome;
  std::string output;
  std::vector<unsigned char> received;
  Clock::duration took;
};

// The sets hold chunk numbers from 1, and hang_up_after 0 means no hang-up. The timeout is how
// long the sender waits for each acknowledgement, so a test with a silent chunk lasts at least
// that long.
Transfer send_through_peer(const std::string& content, std::set<std::size_t> silent = {}, std::size_t hang_up_after = 0,
                           std::set<std::size_t> doubled = {}, std::chrono::milliseconds timeout = 1500ms,
                           std::set<std::size_t> late = {}) {
  testing::TempFile file(content);
  testing::PtyPeer peer;
  peer.start(std::move(silent), hang_up_after, std::move(doubled), std::move(late));
  Transfer run;
  {
    testing::CapturedOutput output;
    const auto start = Clock::now();
    run.outcome = start_transmission(file.path(), peer.name(), timeout);
    run.took = Clock::now() - start;
    // CapturedOutput may be read only when the printing threads have ended, so this relies on
    // start_transmission having finished with its reader before it returns.
    run.output = output.text();
  }
  std::this_thread::sleep_for(50ms);  // let the last bytes reach the peer
  // Joins the serving thread, so the bytes copied next are final.
  peer.stop();
  run.received = peer.received();
  return run;
}

TEST(Transmission, EveryChunkAcknowledgedIsASuccess) {
  const std::string content = testing::pattern(3 * K);
  const Transfer run = send_through_peer(content);
  EXPECT_EQ(run.outcome, Outcome::success);
  EXPECT_THAT(run.output, HasSubstr("Starting transmission... File size: [12288 bytes]  | Total chunks: 3\n"));
  EXPECT_THAT(run.output, HasSubstr("Writing (33.3 %) - Sent chunk 1 of 3 [4096 bytes]\n"));
  EXPECT_THAT(run.output, HasSubstr("Writing (66.6 %) - Sent chunk 2 of 3 [8192 bytes]\n"));
  EXPECT_THAT(run.output, HasSubstr("Writing (100.0 %) - Sent chunk 3 of 3 [12288 bytes]\n"));
  // The peer sends "LOG(1) chunk sent END". The echo drops the first seven characters and the last
  // four before the line end, which leaves "chunk sent".
  EXPECT_THAT(run.output, HasSubstr("VYN71: chunk sent\n"));
  EXPECT_THAT(run.output, HasSubstr("****************************\n********  Success!  ********\n"
                                    "****************************\n"));
  // The reader's farewell may come before or after the closing lines.
  EXPECT_THAT(run.output, HasSubstr("DEBUG - Closing serial connection...\n"));
  EXPECT_THAT(run.output, HasSubstr("DEBUG - Serial connection closed. Exiting.\n"));
  ASSERT_EQ(run.received.size(), content.size());
  EXPECT_TRUE(testing::starts_with_bytes(run.received, content));
}

// Progress counts chunks sent and reaches 100.0 %, while the final share counts chunks
// acknowledged: 2 of 3, or 66.67 %. Success depends on the second figure.
TEST(Transmission, LostAcknowledgementOfTheLastChunkIsNoSuccess) {
  const Transfer run = send_through_peer(testing::pattern(3 * K), {3});
  EXPECT_EQ(run.outcome, Outcome::incomplete);
  EXPECT_THAT(run.output, HasSubstr("Writing (100.0 %) - Sent chunk 3 of 3 [12288 bytes]\n"
                                    "ERROR - No response received. Exiting...\n"));
  EXPECT_THAT(run.output, HasSubstr("********************************************\n"
                                    "ERROR - Download incomplete (66.67 %)\n"
                                    "********************************************\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("Success!")));
}

// Chunk 2 does reach the peer, which stays silent, so two chunks are received but one is
// acknowledged: 1/3 = 33.33 %.
TEST(Transmission, LostAcknowledgementOfAMiddleChunkStopsTheTransfer) {
  const Transfer run = send_through_peer(testing::pattern(3 * K), {2});
  EXPECT_EQ(run.outcome, Outcome::incomplete);
  EXPECT_THAT(run.output, HasSubstr("ERROR - No response received. Exiting...\n"));
  EXPECT_THAT(run.output, HasSubstr("ERROR - Download incomplete (33.33 %)\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("Sent chunk 3")));
  EXPECT_EQ(run.received.size(), 2 * K);  // nothing is re-sent or sent past the loss
}

TEST(Transmission, ASurplusAcknowledgementDoesNotCountForTheNextChunk) {
  // Chunk 1 is acknowledged twice at once, chunk 2 not at all: the second line had
  // arrived before chunk 2 was written, so it cannot be chunk 2's.
  const Transfer run = send_through_peer(testing::pattern(2 * K), {2}, 0, {1}, 1000ms);
  EXPECT_EQ(run.outcome, Outcome::incomplete);
  // Both lines are echoed; the reader may print the second one after a progress line.
  size_t echoed = 0;
  // Counts the echoes wherever they stand, since their place among the progress lines varies from
  // run to run.
  for (size_t at = run.output.find("VYN71: chunk sent\n"); at != std::string::npos;
       at = run.output.find("VYN71: chunk sent\n", at + 1))
    ++echoed;
  EXPECT_EQ(echoed, 2u);
  EXPECT_THAT(run.output, HasSubstr("ERROR - No response received. Exiting...\n"));
  EXPECT_THAT(run.output, HasSubstr("ERROR - Download incomplete (50.00 %)\n"));
}

TEST(Transmission, ASurplusAcknowledgementStillOnItsWayCountsForTheNextChunk) {
  // The limit of a line protocol without sequence numbers (drovik(1) says so): a
  // surplus line that comes after the next chunk was written is taken as its own.
  const Transfer run = send_through_peer(testing::pattern(2 * K), {2}, 0, {}, 3000ms, {1});
  EXPECT_EQ(run.outcome, Outcome::success);
  EXPECT_THAT(run.output, Not(HasSubstr("No response")));
}

TEST(Transmission, ADeviceThatHangsUpEndsTheTransferAtOnce) {
  // The peer closes its end when chunk 2 is complete, before answering it, so one chunk of three
  // counts. The 60 s time-out is far above the 20 s bound, which shows that the hang-up and not
  // the time-out ended the wait.
  const Transfer run = send_through_peer(testing::pattern(3 * K), {}, 2, {}, 60'000ms);
  EXPECT_EQ(run.outcome, Outcome::incomplete);
  EXPECT_LT(run.took, 20s);  // not the acknowledgement time-out
  EXPECT_THAT(run.output, HasSubstr("ERROR - (read_logs) serial connection interrupted. Error info:    "));
  EXPECT_THAT(run.output, HasSubstr("ERROR - Download incomplete (33.33 %)\n"));
  EXPECT_THAT(run.output, HasSubstr("DEBUG - [Serial connection already closed.] Exiting.\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("No response")));
}

// With no chunks there is nothing to acknowledge, and that counts as incomplete, not as success.
// The banner still appears, but no progress line does.
TEST(Transmission, EmptyFileSendsNothing) {
  const Transfer run = send_through_peer("");
  EXPECT_EQ(run.outcome, Outcome::incomplete);
  EXPECT_THAT(run.output, HasSubstr("File size: [0 bytes]  | Total chunks: 0\n"));
  EXPECT_THAT(run.output, HasSubstr("ERROR - Download incomplete (0.00 %)\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("Writing")));
  EXPECT_TRUE(run.received.empty());
}

TEST(Transmission, MissingFileIsATransmitErrorAndThePortIsStillClosed) {
  testing::PtyPeer peer;
  testing::CapturedOutput output;
  // The port is opened before the file is read, which is why a missing file still leads to the
  // closing message.
  EXPECT_EQ(start_transmission("/nonexistent/rx9.bin", peer.name(), 1s), Outcome::failed);
  EXPECT_THAT(output.text(),
              HasSubstr("**********************************************\n"
                        "ERROR - An error occurred while transmitting: cannot open '/nonexistent/rx9.bin': "
                        "No such file or directory\n"
                        "**********************************************\n"
                        "DEBUG - Closing serial connection...\n"));
  EXPECT_THAT(output.text(), Not(HasSubstr("Starting transmission")));
}

TEST(Transmission, PortThatCannotBeOpened) {
  testing::CapturedOutput output;
  // File and device are both missing, and the port's error is the one reported. The exact
  // comparison also rules out a banner or a closing message.
  EXPECT_EQ(start_transmission("/nonexistent/rx9.bin", "/dev/drovik-missing", 1s), Outcome::not_opened);
  EXPECT_EQ(output.text(), "ERROR - Could not open /dev/drovik-missing: No such file or directory\n");
}

// Runs read_logs without a sender: the test raises the expectation, feeds raw lines from the
// device side and looks at the echo and the Event afterwards.
class ReadLogsTest : public ::testing::Test {
 protected:
  void SetUp() override { port.open(peer.name(), 115200, 300ms); }
  // Runs the reader until `ack` is raised (or a few seconds pass), then closes.
  std::string read_until_ack(const std::string& from_device, std::chrono::milliseconds limit = 5s) {
    testing::CapturedOutput output;
    ack.expect();  // as the sender does before each chunk
    // std::thread copies its arguments, so std::ref is needed for the reader to signal this Event.
    // The port is passed by pointer, as it may be null.
    std::thread reader(read_logs, &port, std::ref(ack));
    peer.send(from_device);
    ack.wait_for(limit);
    // Closing wakes the reader if it is blocked on input and lets it finish. Joining first could
    // wait forever, and the text may be read only after the join.
    port.close();
    reader.join();
    return output.text();
  }
  testing::PtyPeer peer;
  SerialPort port;
  Event ack;
};

TEST_F(ReadLogsTest, AnUndecodableLineIsReportedAndReadingGoesOn) {
  // In the first line ABCDEFG fills positions 0 to 6, so the bad byte is at 7. "ab" is shorter
  // than the parts cut off and echoes as an empty text. The third line shows that reading went on.
  const std::string text = read_until_ack("ABCDEFG\xff\xfeWXYZ\nab\nABCDEFGchunk sentWXYZ\n");
  EXPECT_TRUE(ack.is_set());
  EXPECT_THAT(text, HasSubstr("ERROR - (read_logs) Exception:    (DecodeError) invalid UTF-8 byte 0xff at position 7\n"
                              "VYN71: \n"
                              "VYN71: chunk sent\n"));
  EXPECT_THAT(text, HasSubstr("DEBUG - (read_logs) [Serial connection already closed.] Exiting thread.\n"));
  // The reader stops the Event on its way out, yet the acknowledgement raised before that remains
  // set.
  EXPECT_TRUE(ack.stopped());
}

TEST_F(ReadLogsTest, AnAcknowledgementMustBeLiteral) {
  // No acknowledgement is expected, so the full limit is spent; one second keeps the test short.
  // Both lines are echoed although neither counts.
  const std::string text = read_until_ack("ABCDEFGchunk 3 sentWXYZ\nABCDEFGCHUNK SENTWXYZ\n", 1s);
  EXPECT_FALSE(ack.is_set());
  EXPECT_THAT(text, HasSubstr("VYN71: chunk 3 sent\nVYN71: CHUNK SENT\n"));
}

// Even without a port the Event must be stopped, or a sender waiting on it would sit out its whole
// time-out.
TEST(ReadLogs, WithoutAPort) {
  testing::CapturedOutput output;
  Event ack;
  read_logs(nullptr, ack);
  EXPECT_EQ(output.text(), "ERROR - (read_logs) No serial connection.\n");
  EXPECT_TRUE(ack.stopped());
}

}  // namespace
}  // namespace drovik
