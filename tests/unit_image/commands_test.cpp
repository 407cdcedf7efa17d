// The image commands called as library operations, for the refusals the command line
// cannot reach (its parser already rejects such values).
#include <gtest/gtest.h>

#include "image_test_util.hpp"
#include "quarvel/cmds/operations.hpp"

using namespace quarvel;
using namespace quarvel::image::testing;

namespace {
std::string fatal_message(void (*op)(Options&, EventSink&), Options& args) {
  try {
    op(args, null_events());
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no error)";
}
}  // namespace

TEST(MergeBinOperation, ChipAndInputChecks) {
  TempDir dir;
  Options args;
  args.set("chip", std::string("vyn99"));
  args.set("output", dir.file("o.bin"));
  args.set("addr_filename", std::vector<AddrFilename>{});
  EXPECT_EQ(fatal_message(cmds::merge_bin, args),
            "Invalid chip choice: 'vyn99' (choose from vyn5170, vyn71, vyn71t4, vyn71t6beta2, vyn71t6, vyn71m5, "
            "vyn71m7beta, vyn71w8beta1, vyn71w8beta2, vyn71m1, vyn71m7, vyn71m9beta3, vyn71w8, vyn71q7)");
  args.set("chip", std::string("vyn71m5"));
  EXPECT_EQ(fatal_message(cmds::merge_bin, args), "No input files specified");
  EXPECT_FALSE(std::filesystem::exists(dir.file("o.bin")));
}

TEST(MergeBinOperation, InputsGivenByPathOnly) {
  TempDir dir;
  spit(dir.file("a.bin"), filled(10, 0xAB));
  Options args;
  args.set("chip", std::string("vyn71m5"));
  args.set("output", dir.file("o.bin"));
  args.set("target_offset", int64_t{0x1000});
  AddrFilename p;
  p.address = 0x1004;
  p.name = p.path = dir.file("a.bin");
  args.set("addr_filename", std::vector<AddrFilename>{p});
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
  Options args;
  args.set("output", dir.file("out-"));
  args.set("segfile", std::vector<std::string>{dir.file("a.bin"), dir.file("a.bin")});
  args.set("segaddr", std::vector<int64_t>{0x40210000, 0x40220000});
  EXPECT_EQ(fatal_message(cmds::make_image, args), "Found 2 segments that could be irom0. Bad ELF file?");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // a.bin alone
}
