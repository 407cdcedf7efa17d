// The JSON stream as a consumer reads it: lines that parse, one begin, results gathered
// into the one closing object, nothing after it, and text that is not UTF-8 kept usable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarvel/cli/human_printer.hpp"
#include "quarvel/cli/json_stream.hpp"

namespace quarvel {
namespace {

// Parses each line as it is written. The callback holds this, so a Captured must not be copied or
// moved, and objects comes before stream so that it exists for as long as the stream may write.
struct Captured {
  std::vector<nlohmann::json> objects;
  JsonStream stream{[this](std::string_view line) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one object per line";
    objects.push_back(nlohmann::json::parse(line));
  }};
};

TEST(JsonStream, ResultsAreGatheredIntoTheOneClosingObject) {
  Captured c;
  EventSink& sink = c.stream;
  // This stage turns into the begin line, and its command is repeated in the closing object.
  sink.stage("started", {{"version", "x"}, {"command", "write_flash"}, {"port", "/dev/ttyUSB0"}});
  sink.stage("started", {{"command", "again"}});  // a second begin is never written
  // Results write no line of their own. They are kept under their name until the stream is
  // finished.
  sink.result("chip", {{"chip", "VYN71-M5"}});
  sink.progress("write", 0x10000, 0, 100, {{"block", 1}, {"blocks", 1}});
  // Unlike result, which stores one object under a name, result_item appends to an array, so two
  // calls give two entries in order.
  sink.result_item("written", {{"address", 0x10000}});
  sink.result_item("written", {{"address", 0x20000}});
  sink.warning("empty_file", {{"file", "e.bin"}});
  sink.trace("TRACE +0.000 Write 2 bytes");
  c.stream.finish_result(0);
  sink.stage("leaving");
  c.stream.finish_error("failure", 2, "late");

  // Begin, progress, warning and result. The trace, the second begin and the two calls after
  // finish_result add nothing.
  ASSERT_EQ(c.objects.size(), 4u);
  const auto& begin = c.objects[0];
  EXPECT_EQ(begin["type"], "begin");
  EXPECT_EQ(begin["schema"], JSON_SCHEMA_VERSION);
  EXPECT_EQ(begin["command"], "write_flash");
  EXPECT_EQ(begin["port"], "/dev/ttyUSB0");
  EXPECT_FALSE(begin["version"].get<std::string>().empty());
  EXPECT_EQ(c.objects[1]["type"], "progress");
  EXPECT_EQ(c.objects[1]["done"], 0);
  // The extra fields of a progress event sit beside "done" in the same object, not in a nested
  // one.
  EXPECT_EQ(c.objects[1]["blocks"], 1);
  EXPECT_EQ(c.objects[2]["code"], "empty_file");
  EXPECT_EQ(c.objects[2]["message"], "WARNING: File e.bin is empty");
  const auto& end = c.objects[3];
  EXPECT_EQ(end["type"], "result");
  EXPECT_EQ(end["command"], "write_flash");
  EXPECT_EQ(end["values"]["chip"]["chip"], "VYN71-M5");
  ASSERT_EQ(end["values"]["written"].size(), 2u);
  EXPECT_EQ(end["values"]["written"][1]["address"], 0x20000);
}

TEST(JsonStream, AnErrorBeforeAnyBeginStillBeginsTheStream) {
  Captured c;
  // Nothing has started yet, so this is only stored. 0xFF cannot occur in UTF-8 and would make the
  // JSON text invalid.
  c.stream.result("image_file", {{"path", "bad\xff.bin"}});
  c.stream.finish_error("bad_input", 2, "File is empty\xc3");
  ASSERT_EQ(c.objects.size(), 2u);
  EXPECT_EQ(c.objects[0]["type"], "begin");
  EXPECT_TRUE(c.objects[0]["port"].is_null());
  EXPECT_EQ(c.objects[1]["kind"], "bad_input");
  EXPECT_EQ(c.objects[1]["exit_status"], 2);
  // The lone lead byte 0xC3 becomes U+FFFD, which is EF BF BD in UTF-8. The same replacement is
  // made in stored values, as the path below shows.
  EXPECT_EQ(c.objects[1]["message"], "File is empty\xEF\xBF\xBD");
  EXPECT_EQ(c.objects[1]["values"]["image_file"]["path"], "bad\xEF\xBF\xBD.bin");
}

// ordered_json keeps keys in the order they were written, which the check on the first two keys
// needs; plain json would sort them.
TEST(JsonStream, ABoardsStreamTagsEveryLineWithItsPortAndWritesNoBegin) {
  std::vector<nlohmann::ordered_json> lines;
  JsonStream board =
      JsonStream::for_board([&lines](std::string_view line) { lines.push_back(nlohmann::ordered_json::parse(line)); },
                            "write_flash", "/dev/ttyB");
  EventSink& sink = board;
  // Ignored, as the closing line shows: it carries the command given to for_board and not "other".
  sink.stage("started", {{"command", "other"}});
  sink.stage("connecting", {{"port", "/dev/ttyB"}});
  sink.progress("write", 0, 10, 100);
  sink.result("mac", {{"mac", "02:00:00:00:00:01"}});
  board.finish_error("refused", 2, "no");
  // Connecting, progress and the error. The mac result is held back and appears in the values of
  // the error line.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& o : lines) {
    ASSERT_GE(o.size(), 2u);
    EXPECT_EQ(o.begin().key(), "type");
    EXPECT_EQ(std::next(o.begin()).key(), "port");
    EXPECT_EQ(o["port"], "/dev/ttyB");
  }
  EXPECT_EQ(lines[0]["stage"], "connecting");
  EXPECT_EQ(lines[1]["done"], 10);
  EXPECT_EQ(lines[2]["type"], "error");
  EXPECT_EQ(lines[2]["command"], "write_flash");
  EXPECT_EQ(lines[2]["values"]["mac"]["mac"], "02:00:00:00:00:01");
}

// The first closing call wins: the result and the error that follow the summary are dropped, and
// the exit status stays 2.
TEST(JsonStream, ASummaryClosesTheRunsStream) {
  Captured c;
  c.stream.begin("chip_id", nullptr);
  c.stream.finish_summary(nlohmann::ordered_json::array({{{"port", "a"}, {"result", "ok"}}}), 2);
  c.stream.finish_result(0);
  c.stream.finish_error("stopped", 2, "the run stopped");
  ASSERT_EQ(c.objects.size(), 2u);
  EXPECT_EQ(c.objects[1]["type"], "summary");
  EXPECT_EQ(c.objects[1]["command"], "chip_id");
  EXPECT_EQ(c.objects[1]["exit_status"], 2);
  EXPECT_EQ(c.objects[1]["boards"][0]["port"], "a");
  EXPECT_TRUE(c.stream.finished());
}

TEST(EventText, WarningsReadAsTheirLinesWithoutLeadingBlankLines) {
  // The message is built from the code and the fields. It may span lines, but it starts with text,
  // as a consumer shows it by itself.
  Event e;
  e.kind = EventKind::warning;
  e.code = "compress_with_encrypt";
  e.fields = {{"file", "a.bin"}};
  EXPECT_EQ(event_text(e),
            "WARNING: - compress and encrypt options are mutually exclusive \nWill flash a.bin uncompressed");
  e.code = "a_code_no_printer_knows";
  // An unknown code renders to nothing and does not throw.
  EXPECT_TRUE(render_event(e).empty());
}

}  // namespace
}  // namespace quarvel
