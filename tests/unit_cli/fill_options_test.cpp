// From the parsed command line to each command's own options: the record's defaults and
// the command's agree, and what the device path found reaches the command as state.
#include "quarvel/cli/fill_options.hpp"

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "quarvel/cli/command_table.hpp"
#include "quarvel/cli/parser.hpp"
#include "quarvel/util/errors.hpp"

using namespace quarvel;
using Args = std::vector<std::string>;

// Each test starts with the option variables cleared, because the comparisons with struct defaults
// would otherwise fail on a machine that sets, say, a port. env puts the old values back when the
// fixture is destroyed.
class FillOptions : public ::testing::Test {
 protected:
  void SetUp() override { clear_option_environment(env); }
  Options parse(const Args& args) { return parse_args(build_command_table(), args); }
  // Gives commands an input file that exists. Repeated calls write the same three bytes to the
  // same path, so several command lines in one test can use it.
  std::string file() { return dir.file("a.bin", "abc"); }
  ScopedEnv env;
  ScratchDir dir;
};

TEST_F(FillOptions, WriteFlashCompressionFollowsTheStubState) {
  // The empty DeviceState passed below stands for a device path that found nothing special and
  // runs the stub.
  const Options plain = parse({"write_flash", "0x1000", file()});
  const cmds::WriteFlashOptions o = write_flash_options(plain, {});
  ASSERT_EQ(o.files.size(), 1u);
  EXPECT_EQ(o.files[0].address, 0x1000u);
  EXPECT_EQ(o.flash.mode, "keep");
  EXPECT_EQ(o.flash.freq, "keep");
  EXPECT_EQ(o.flash.size, "keep");
  // No value means that neither -z nor -u was given. compresses() then settles it from the stub
  // state: true here, false for the run without the stub below.
  EXPECT_EQ(o.compress, std::nullopt);
  EXPECT_EQ(o.compress_level, cmds::CompressLevel::Zlib9);
  EXPECT_TRUE(o.compresses());

  // The device path went without the stub (Secure Download Mode, say) and detected the size.
  DeviceState found;
  found.without_stub = true;
  found.flash_size = "2MB";
  const cmds::WriteFlashOptions rom =
      write_flash_options(parse({"write_flash", "-fs", "detect", "0x0", file()}), found);
  // The command line has no --no-stub, so this value can only come from found. In the same way
  // "detect" gives way to the size in found.
  EXPECT_TRUE(rom.without_stub);
  EXPECT_FALSE(rom.compresses());
  EXPECT_EQ(rom.flash.size, "2MB");

  struct Case {
    Args args;
    bool without_stub, compresses;
    cmds::CompressLevel level;
  };
  // Without the stub compression is off unless -z asks for it, and with the stub it is on unless
  // -u refuses it. A level given alone changes the level and leaves compression on.
  const std::vector<Case> cases = {
      {{"--no-stub", "write_flash", "0x0", file()}, true, false, cmds::CompressLevel::Zlib9},
      {{"--no-stub", "write_flash", "-z", "0x0", file()}, true, true, cmds::CompressLevel::Zlib9},
      {{"write_flash", "-u", "0x0", file()}, false, false, cmds::CompressLevel::Zlib9},
      {{"write_flash", "--compress-level", "best", "0x0", file()}, false, true, cmds::CompressLevel::Best},
  };
  for (const Case& c : cases) {
    const cmds::WriteFlashOptions w = write_flash_options(parse(c.args), {});
    EXPECT_EQ(w.without_stub, c.without_stub) << c.args[1];
    EXPECT_EQ(w.compresses(), c.compresses) << c.args[1];
    EXPECT_EQ(w.compress_level, c.level) << c.args[1];
  }
}

TEST_F(FillOptions, SizeAllComesFromTheDevicePath) {
  // ALL has no number at parse time, so the size must be taken from found, while the address still
  // comes from the command line.
  const Options args = parse({"read_flash", "0x3F000", "ALL", dir.path("out.bin")});
  DeviceState found;
  found.size = 0x1000;
  const cmds::ReadFlashOptions o = read_flash_options(args, found);
  EXPECT_EQ(o.address, 0x3F000u);
  EXPECT_EQ(o.size, 0x1000u);
  EXPECT_FALSE(o.no_progress);
  // One more than the largest 32-bit value. The shift is done in int64_t because shifting a 32-bit
  // int by 32 is undefined.
  found.size = int64_t{1} << 32;
  try {
    erase_region_options(parse({"erase_region", "0x0", "ALL"}), found);
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test, so
    // the handler below does not see it.
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Size 4294967296 does not fit in 32 bits (0 to 0xffffffff).");
  }
}

// The table's defaults are the structs' defaults, so a program that builds a struct
// gets what a bare command line does.
TEST_F(FillOptions, TableDefaultsMatchTheStructs) {
  const cmds::Elf2ImageOptions elf = elf2image_options(parse({"elf2image", "app.elf"}));
  // Expected values are read from a default-built struct and not written out, so a default changed
  // in just one of the two places fails here. The input is the exception, being given on the
  // command line.
  const cmds::Elf2ImageOptions bare;
  EXPECT_EQ(elf.input, "app.elf");
  EXPECT_EQ(elf.output, bare.output);
  EXPECT_EQ(elf.chip, bare.chip);
  EXPECT_EQ(elf.version, bare.version);
  EXPECT_EQ(elf.min_rev_full, bare.min_rev_full);
  EXPECT_EQ(elf.max_rev_full, bare.max_rev_full);
  EXPECT_EQ(elf.append_digest, bare.append_digest);
  EXPECT_EQ(elf.flash_mode, bare.flash_mode);
  EXPECT_EQ(elf.flash_freq, bare.flash_freq);
  EXPECT_EQ(elf.flash_size, bare.flash_size);
  EXPECT_EQ(elf.elf_sha256_offset, bare.elf_sha256_offset);
  // The flag is negative and the field positive, so giving the flag must turn the default true
  // into false.
  EXPECT_FALSE(elf2image_options(parse({"elf2image", "--dont-append-digest", "app.elf"})).append_digest);

  const cmds::MergeBinOptions merge =
      merge_bin_options(parse({"--chip", "vyn71", "merge_bin", "-o", "out.bin", "0x0", file()}));
  // Only the chip was given among the options compared here; the others must equal the struct's.
  const cmds::MergeBinOptions mbare;
  EXPECT_EQ(merge.chip, "vyn71");
  EXPECT_EQ(merge.format, mbare.format);
  EXPECT_EQ(merge.flash.mode, mbare.flash.mode);
  EXPECT_EQ(merge.flash.size, mbare.flash.size);
  EXPECT_EQ(merge.target_offset, mbare.target_offset);
  EXPECT_EQ(merge.chunk_size, mbare.chunk_size);

  // For these commands a single defaulted field is compared, each against a temporary default
  // struct.
  EXPECT_EQ(write_mem_options(parse({"write_mem", "0x10", "0x5"})).mask, cmds::WriteMemOptions{}.mask);
  EXPECT_EQ(read_flash_status_options(parse({"read_flash_status"})).bytes, cmds::ReadFlashStatusOptions{}.bytes);
  EXPECT_EQ(image_info_options(parse({"image_info", file()})).version, cmds::ImageInfoOptions{}.version);
}

TEST_F(FillOptions, DeviceOptionsOfTheDevicePath) {
  const DeviceOptions bare;
  // A command without options or flash addresses: the common options keep their defaults and the
  // optional parts stay empty.
  const DeviceOptions id = device_options(parse({"flash_id"}));
  EXPECT_EQ(id.port, bare.port);
  EXPECT_EQ(id.chip, bare.chip);
  EXPECT_EQ(id.baud, bare.baud);
  EXPECT_EQ(id.before, bare.before);
  EXPECT_EQ(id.after, bare.after);
  EXPECT_FALSE(id.no_stub);
  EXPECT_FALSE(id.spi_connection);
  EXPECT_FALSE(id.configure_flash_size);  // flash_id takes no --flash_size
  EXPECT_FALSE(id.flash_range);
  EXPECT_FALSE(id.leave_running);

  const DeviceOptions read = device_options(parse({"-p", "/dev/null", "-b", "460800", "--no-stub", "read_flash", "-sc",
                                                   "HSPI", "0x1000", "ALL", dir.path("out.bin")}));
  EXPECT_EQ(read.port, "/dev/null");
  EXPECT_EQ(read.baud, 460800u);
  EXPECT_TRUE(read.no_stub);
  // Stops the test here if the optional is empty, since the next line dereferences it.
  ASSERT_TRUE(read.spi_connection);
  EXPECT_EQ(read.spi_connection->name, "HSPI");
  // Whether the command has a flash size option is told apart from its value: read_flash has one,
  // so this is true even though the size is still the default "keep".
  EXPECT_TRUE(read.configure_flash_size);
  EXPECT_EQ(read.flash_size, "keep");
  ASSERT_TRUE(read.flash_range);
  EXPECT_EQ(read.flash_range->address, 0x1000);
  EXPECT_EQ(read.flash_range->size, std::nullopt) << "ALL is resolved by the device path";

  const DeviceOptions erase = device_options(parse({"erase_region", "0x1000", "0x2000"}));
  ASSERT_TRUE(erase.flash_range);
  // With a number in place of ALL the size is known at once and needs no device.
  EXPECT_EQ(erase.flash_range->size, 0x2000);
  // flash_id left this flag false above; load_ram sets it without any option.
  EXPECT_TRUE(device_options(parse({"load_ram", file()})).leave_running);
}
