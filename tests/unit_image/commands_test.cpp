// The image commands called as library operations, for the refusals the command line
// cannot reach (its parser already rejects such values).
#include <gtest/gtest.h>

#include "image_test_util.hpp"
#include "quarvel/cmds/operations.hpp"

using namespace quarvel;
using namespace quarvel::image::testing;

namespace {
// Runs one operation with its events discarded and returns the text of the FatalError it throws.
// The options type is deduced from the function, so the same helper serves merge_bin and
// make_image. An exception of another type is not caught here and fails the test by itself.
template <class O>
std::string fatal_message(void (*op)(const O&, EventSink&), const O& args) {
  try {
    op(args, null_events());
  } catch (const FatalError& e) {
    return e.what();
  }
  // Matches none of the expected messages, so an operation that wrongly succeeds shows up as a
  // readable mismatch.
  return "(no error)";
}
}  // namespace

TEST(MergeBinOperation, ChipAndInputChecks) {
  TempDir dir;
  cmds::MergeBinOptions args;
  args.chip = "vyn99";
  args.output = dir.file("o.bin");
  EXPECT_EQ(fatal_message(cmds::merge_bin, args),
            "Invalid chip choice: 'vyn99' (choose from vyn5170, vyn71, vyn71t4, vyn71t6beta2, vyn71t6, vyn71m5, "
            "vyn71m7beta, vyn71w8beta1, vyn71w8beta2, vyn71m1, vyn71m7, vyn71m9beta3, vyn71w8, vyn71q7)");
  args.chip = "vyn71m5";
  EXPECT_EQ(fatal_message(cmds::merge_bin, args), "No input files specified");
  EXPECT_FALSE(std::filesystem::exists(dir.file("o.bin")));
}

TEST(MergeBinOperation, InputsGivenByPathOnly) {
  TempDir dir;
  spit(dir.file("a.bin"), filled(10, 0xAB));
  cmds::MergeBinOptions args;
  args.chip = "vyn71m5";
  args.output = dir.file("o.bin");
  // The output starts at the target offset and not at the first file: the data sits at 0x1004, so
  // 0x1004 - 0x1000 = 4 bytes of 0xFF come first and the total is 4 + 10 = 14.
  args.target_offset = 0x1000;
  AddrFilename p;
  p.address = 0x1004;
  p.name = p.path = dir.file("a.bin");
  args.files = {p};
  EventLog log;
  cmds::merge_bin(args, log);
  ASSERT_NE(log.find("merged"), nullptr);
  EXPECT_EQ(log.find("merged")->fields["bytes"], 14);
  Bytes want = filled(4, 0xFF);
  want.insert(want.end(), 10, 0xAB);
  EXPECT_EQ(slurp(dir.file("o.bin")), want);
}

TEST(MakeImageOperation, TwoFlashSegmentsAreRefusedWithoutOutput) {
  TempDir dir;
  spit(dir.file("a.bin"), filled(8, 1));
  cmds::MakeImageOptions args;
  args.output = dir.file("out-");
  args.segfiles = {dir.file("a.bin"), dir.file("a.bin")};
  args.segaddrs = {0x40210000, 0x40220000};
  EXPECT_EQ(fatal_message(cmds::make_image, args), "Found 2 segments that could be irom0. Bad ELF file?");
  // Counting directory entries catches output under whatever suffix might follow the "out-"
  // prefix.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // a.bin alone
}
