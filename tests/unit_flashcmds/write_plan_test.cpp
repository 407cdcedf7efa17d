// The write plan's arithmetic: what each path makes the chip erase and program, the
// begin sizes that keep it to the file's sectors, and the refusals.
#include "quarvel/cmds/write_plan.hpp"

#include <gtest/gtest.h>

#include "quarvel/targets/vyn5170.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel::cmds {
namespace {

// A ROM path; `erase_count` absent: the ROM erases the sectors its begin covers.
WritePath rom(EraseCount erase_count = nullptr, bool compress = false) {
  WritePath p;
  p.stub = false;
  p.compress = compress;
  p.write_size = 0x400;
  p.erase_count = erase_count;
  return p;
}

PlannedWrite one(const WritePath& path, uint32_t address, uint64_t length, bool encrypted = false) {
  return plan_writes({{"f.bin", address, length, encrypted}}, path).writes.at(0);
}

TEST(WritePlan, Vyn5170RomEraseWordMakesTheChipEraseExactlyTheFileSectors) {
  struct Case {
    uint32_t address;
    uint64_t length;
    uint32_t word;
  } cases[] = {
      {0x0, 0x2000, 0x1000},         // two sectors in the head: the chip doubles one
      {0xF000, 0x2000, 0x1000},      // the head is one sector
      {0x10000, 0x100000, 0xF0000},  // past the head: the chip adds the head
      {0xE000, 0x5000, 0x3000},      // 5 sectors from a 2-sector head
      {0x3000, 0x1800, 0x1000},      // a part sector counts whole
  };
  for (const Case& c : cases) {
    const PlannedWrite w = one(rom(vyn5170_rom_erase_length), c.address, c.length);
    ASSERT_TRUE(w.erase_size) << std::hex << c.address;
    EXPECT_EQ(*w.erase_size, c.word) << std::hex << c.address;
    EXPECT_EQ(w.erased.start, w.announced.start);
    EXPECT_EQ(w.erased.end, w.announced.end) << std::hex << c.address;
    EXPECT_EQ(w.erased.start + vyn5170_rom_erase_length(c.address, c.word), w.erased.end);
  }
}

TEST(WritePlan, Vyn5170RomOverreachIsRefusedUnlessALaterFileOrEraseAllCoversIt) {
  const WritePath path = rom(vyn5170_rom_erase_length);
  EXPECT_THROW(plan_writes({{"a.bin", 0x0, 0x1000, false}}, path), FatalError);
  // Over a file written before: refused naming both.
  try {
    plan_writes({{"b.bin", 0x1000, 0x2000, false}, {"a.bin", 0x0, 0x1000, false}}, path);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("Writing a.bin at 0x0 makes this loader erase 0x00000000 to 0x00001fff, "
                                         "over b.bin at 0x1000"),
              std::string::npos)
        << e.what();
  }
  const WritePlan ok = plan_writes({{"a.bin", 0x0, 0x1000, false}, {"b.bin", 0x1000, 0x2000, false}}, path);
  EXPECT_EQ(ok.writes[0].erased.end, 0x2000u);
  WritePath all = path;
  all.erase_all = true;
  EXPECT_NO_THROW(plan_writes({{"a.bin", 0x0, 0x1000, false}}, all));
}

TEST(WritePlan, RomCompressedBeginAsksForNoMoreThanTheFileSectors) {
  const PlannedWrite a = one(rom(nullptr, true), 0x1F00, 100);
  ASSERT_TRUE(a.defl_write_size);
  EXPECT_EQ(*a.defl_write_size, 0x100u);
  EXPECT_FALSE(one(rom(nullptr, true), 0x2000, 3000).defl_write_size);
  EXPECT_FALSE(one(WritePath{}, 0x1F00, 100).defl_write_size);  // the stub is sent the size itself
}

TEST(WritePlan, EncryptedBlocksEndInsideTheFileSectors) {
  WritePath stub;
  EXPECT_EQ(one(stub, 0x8F00, 100, true).block_size, 0x100u);
  const PlannedWrite big = one(stub, 0x20000, 40000, true);
  EXPECT_EQ(big.block_size, 0x2000u);
  EXPECT_LE(big.programmed.end, big.announced.end);
  EXPECT_EQ(one(stub, 0x20000, 40000, false).block_size, 0x4000u);  // plain 0xFF padding changes nothing
  EXPECT_EQ(one(rom(), 0x8F00, 100, true).block_size, 0x100u);
}

TEST(WritePlan, FitCountsPaddingAndOverlapCountsEveryFile) {
  WritePath p;
  p.flash_end = 0x100000;
  EXPECT_NO_THROW(plan_writes({{"a.bin", 0xFF000, 0x1000, false}}, p));
  EXPECT_THROW(plan_writes({{"a.bin", 0xFF002, 0xFFE, false}}, p), FatalError);  // padded to 0x100002
  EXPECT_THROW(plan_writes({{"a.bin", 0xFF000, 0x1001, false}}, p), FatalError);
  try {
    plan_writes({{"plain.bin", 0x10000, 100, false}, {"enc.bin", 0x10800, 100, true}}, p);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "Files plain.bin at 0x10000 and enc.bin at 0x10800 share the flash sector at 0x10000: writing one "
                 "would erase the other.");
  }
  // An empty file writes and erases nothing.
  EXPECT_NO_THROW(plan_writes({{"a.bin", 0x10000, 100, false}, {"empty.bin", 0x10000, 0, true}}, p));
}

}  // namespace
}  // namespace quarvel::cmds

namespace quarvel::cmds {
namespace {

// A stretch of a file, as skipping unchanged sectors writes it: erased as its own sectors,
// and a compressed ROM begin sized to them rather than to whole blocks.
TEST(WritePlan, PartOfAFileIsErasedAsItsOwnSectors) {
  WritePath stub;
  const PlannedWrite w = one(stub, 0x10001, 0x9000);
  const PlannedWrite mid = plan_part(w, {0x13000, 0x15000}, stub);
  EXPECT_EQ(mid.file.address, 0x13000u);
  EXPECT_EQ(mid.erased.start, 0x13000u);
  EXPECT_EQ(mid.erased.end, 0x15000u);
  const PlannedWrite head = plan_part(w, {0x10001, 0x11000}, stub);
  EXPECT_EQ(head.erased.start, 0x10000u);
  EXPECT_EQ(head.erased.end, 0x11000u);

  const WritePath rom_z = rom(nullptr, true);
  const PlannedWrite zw = one(rom_z, 0x20000, 0x3100);
  // The tail's 0x100 bytes would be a whole 0x400 block; the sector holds it anyway.
  const PlannedWrite tail = plan_part(zw, {0x23000, 0x23100}, rom_z);
  EXPECT_FALSE(tail.defl_write_size);
  EXPECT_EQ(tail.erased.end, 0x24000u);
  // A head of 0x100 bytes: a whole block would make the ROM erase the next sector too.
  const PlannedWrite head_z = plan_part(one(rom_z, 0x21F00, 0x2000), {0x21F00, 0x22000}, rom_z);
  ASSERT_TRUE(head_z.defl_write_size);
  EXPECT_EQ(*head_z.defl_write_size, 0x100u);
  EXPECT_EQ(head_z.erased.start, 0x21000u);
  EXPECT_EQ(head_z.erased.end, 0x22000u);
}

}  // namespace
}  // namespace quarvel::cmds
