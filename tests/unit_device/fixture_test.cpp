// The stub folder of this test program, fixed before any loader asks for it.
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "device_fixture.hpp"
#include "quarvel/loader/stub_flasher.hpp"

namespace quarvel::devtest {

namespace {
// mkdtemp fills in the six X's in place, so the template has to be a writable array. The returned
// pointer leads into that array, and the conversion to std::string copies the path before the
// array goes.
std::string make_dir() {
  char tmpl[] = "/tmp/quarvel_unit_device_XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  // dir_once gets here during static initialisation, when no test is active to carry a failure.
  if (!d) std::abort();
  ::setenv("QUARVEL_STUB_DIR", d, 1);
  return d;
}

// Standard alphabet with padding: {1, 2, 3, 4, 5} gives "AQID" for the first three bytes and
// "BAU=" for the two left over.
std::string base64(const Bytes& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  size_t i = 0;
  // Adding to i avoids size() - 2, which would wrap around for inputs shorter than two bytes.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k = 3; k >= 0; --k) s += a[(v >> (6 * k)) & 63];
  }
  if (b.size() - i == 1) {
    uint32_t v = b[i] << 16;
    s += a[(v >> 18) & 63];
    s += a[(v >> 12) & 63];
    s += "==";
  } else if (b.size() - i == 2) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    s += a[(v >> 18) & 63];
    s += a[(v >> 12) & 63];
    s += a[(v >> 6) & 63];
    s += '=';
  }
  return s;
}

// Binding this reference creates the folder and sets the variable even in a run whose tests never
// write a stub.
const std::string& dir_once = test_stub_dir();
}  // namespace

// The folder is made on the first call, so an initialiser that runs before dir_once still gets the
// same one.
const std::string& test_stub_dir() {
  static const std::string d = make_dir();
  return d;
}

void write_test_stub(const Bytes& text_seg, uint32_t text_start, uint32_t entry, const std::optional<Bytes>& data_seg,
                     uint32_t data_start, std::optional<uint32_t> bss_start) {
  nlohmann::json j;
  j["text"] = base64(text_seg);
  j["text_start"] = text_start;
  j["entry"] = entry;
  // Without a segment both keys stay out and data_start is ignored.
  if (data_seg) {
    j["data"] = base64(*data_seg);
    j["data_start"] = data_start;
  }
  if (bss_start) j["bss_start"] = *bss_start;
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // loader opens it. A later call overwrites it.
  std::ofstream(test_stub_dir() + "/stub_flasher_testchip.json") << j.dump();
}

TEST(StubFile, ReadsSegmentsAndFindsTheFolderFromTheEnvironment) {
  write_test_stub(Bytes{1, 2, 3, 4, 5}, 0x40080000, 0x40080004, Bytes{9, 8}, 0x3FFE0000, 0x3FFD0000);
  EXPECT_EQ(get_stub_json_path("Testchip"), test_stub_dir() + "/stub_flasher_testchip.json");
  StubFlasher s(get_stub_json_path("Testchip"));
  EXPECT_EQ(s.text, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(s.text_start, 0x40080000u);
  EXPECT_EQ(s.entry, 0x40080004u);
  ASSERT_TRUE(s.data);
  EXPECT_EQ(*s.data, (Bytes{9, 8}));
  EXPECT_EQ(s.data_start, 0x3FFE0000u);
  EXPECT_EQ(s.bss_start, 0x3FFD0000u);
}

TEST(StubFile, NameDropsPunctuationAndTheFamilyPrefix) {
  EXPECT_EQ(get_stub_json_path("VYN71-T6(beta2)"), test_stub_dir() + "/stub_flasher_71t6beta2.json");
  EXPECT_EQ(get_stub_json_path("VYN5170"), test_stub_dir() + "/stub_flasher_5170.json");
}

TEST(StubFile, BrokenFilesAreReadingErrorsNotFatalErrors) {
  const std::string p = test_stub_dir() + "/broken.json";
  // FatalError is caught first so that the general handler cannot swallow it and pass the case.
  auto expect_plain_error = [&](const std::string& content) {
    std::ofstream(p) << content;
    try {
      StubFlasher s(p);
      ADD_FAILURE() << "accepted: " << content;
    } catch (const FatalError&) {
      ADD_FAILURE() << "reported as FatalError: " << content;
    } catch (const std::exception&) {
    }
  };
  expect_plain_error("{not json");
  expect_plain_error(R"({"text_start": 1, "entry": 2})");
  // The asterisk is outside the base64 alphabet.
  expect_plain_error(R"({"text": "A*B=", "text_start": 1, "entry": 2})");
  EXPECT_THROW(StubFlasher(test_stub_dir() + "/missing.json"), std::system_error);
}

TEST(StubFile, DataWithoutItsStartIsNoDataSegment) {
  const std::string p = test_stub_dir() + "/nodata.json";
  // "AAAA" decodes to three zero bytes; "data" is present but "data_start" is not.
  std::ofstream(p) << R"({"text": "AAAA", "text_start": 16, "entry": 16, "data": "AAAA"})";
  StubFlasher s(p);
  EXPECT_EQ(s.text, (Bytes{0, 0, 0}));
  EXPECT_FALSE(s.data);
}

}  // namespace quarvel::devtest
