// VYN5170: the ROM's erase-length compensation, flash attach without an attach command
// and the refusals.
#include <gtest/gtest.h>

#include "quarvel/targets/vyn5170.hpp"
#include "unit_targets/rig.hpp"

namespace quarvel {
namespace {

using targets_test::ChipRig;
using targets_test::FakeChip;

TEST(Vyn5170, RomEraseSizeCompensatesTheRomsCount) {
  // The sizes fit a count in 4 KiB sectors, with the head running up to the next 16-sector
  // boundary. At offset 0, 0x10000 is 16 sectors, all head, so half is sent: 0x8000. At 0xF000,
  // 0x2000 is 2 sectors with a head of 1, so 2 - 1 = 1 sector is sent. An odd count rounds up: 3
  // sectors become 2.
  const struct {
    uint32_t offset, size, erase;
  } cases[] = {
      {0, 0x1000, 0x1000},      {0, 0x10000, 0x8000},         {0, 0x20000, 0x10000},    {0x1000, 0x3000, 0x2000},
      {0xF000, 0x2000, 0x1000}, {0x10000, 0x100000, 0xF0000}, {0x3000, 0x1800, 0x1000}, {0, 0, 0},
      {0, 1, 0x1000},
  };
  ChipRig r("vyn5170");
  for (const auto& c : cases)
    EXPECT_EQ(r.loader->get_erase_size(c.offset, c.size), c.erase) << std::hex << c.offset << " " << c.size;
  r.loader->switch_to_stub();
  // In stub state the size goes through untouched, not even rounded to a sector: 1 stays 1.
  for (const auto& c : cases) EXPECT_EQ(r.loader->get_erase_size(c.offset, c.size), c.size);
  // every VYN71-family chip sends the size unchanged
  ChipRig m5("vyn71m5");
  EXPECT_EQ(m5.loader->get_erase_size(0, 0x10000), 0x10000u);
}

TEST(Vyn5170, OnlyTheRomCountsErasesItsOwnWay) {
  // The compensated size above, sent to the ROM, erases just the data's sectors.
  ChipRig r("vyn5170");
  ASSERT_EQ(r.loader->erase_count(), &vyn5170_rom_erase_length);
  // A round trip: 0x10000 is sent as 0x8000, which the ROM's count turns back into 0x10000.
  EXPECT_EQ(r.loader->erase_count()(0, r.loader->get_erase_size(0, 0x10000)), 0x10000u);
  EXPECT_EQ(r.loader->erase_count()(0xF000, r.loader->get_erase_size(0xF000, 0x2000)), 0x2000u);
  EXPECT_EQ(r.loader->erase_count()(0, 0x10000), 0x20000u);  // the plain size erases twice the head
  r.loader->switch_to_stub();
  // A null function means that the size sent is the size erased, so callers have to check for null
  // before calling it.
  EXPECT_EQ(r.loader->erase_count(), nullptr);
  EXPECT_EQ(ChipRig("vyn71m5").loader->erase_count(), nullptr);
}

TEST(Vyn5170, RomAttachesFlashThroughAnEmptyFlashBegin) {
  ChipRig r("vyn5170");
  r.loader->flash_spi_attach(1);
  r.loader->flash_set_parameters(4 * 1024 * 1024);
  // A single request after both calls shows that attaching sends the flash begin and that setting
  // the parameters sends nothing to this ROM.
  ASSERT_EQ(r.chip.requests.size(), 1u);
  EXPECT_EQ(r.chip.requests[0].op, VYNLoader::VYN_FLASH_BEGIN);
  EXPECT_EQ(r.chip.requests[0].data, FakeChip::words({0, 0, 0x400, 0}));
  EXPECT_EQ(r.chip.count(VYNLoader::VYN_SPI_ATTACH), 0u);

  // the stub has the real commands
  r.loader->switch_to_stub();
  // The loader expects two status bytes once it is in stub state, so the fake chip has to answer
  // with the same length.
  r.chip.status_bytes = 2;
  r.chip.requests.clear();
  r.loader->flash_spi_attach(0);
  r.loader->flash_set_parameters(4 * 1024 * 1024);
  EXPECT_EQ(r.chip.count(VYNLoader::VYN_SPI_ATTACH), 1u);
  EXPECT_EQ(r.chip.count(VYNLoader::VYN_SPI_SET_PARAMS), 1u);
}

TEST(Vyn5170, RefusesVddsdioAndSpiPinsBeforeSendingAnything) {
  ChipRig rom("vyn5170");
  ChipRig stub("vyn5170");
  stub.loader->switch_to_stub();
  const uint32_t pins[] = {6, 7, 8, 9, 10};
  // Both states run the same checks, since switching to the stub must not lift either refusal.
  for (ChipRig* r : {&rom, &stub}) {
    VYNLoader* l = r->loader.get();
    try {
      l->override_vddsdio("1.8V");
      ADD_FAILURE();
    } catch (const NotSupportedError& e) {
      EXPECT_STREQ(e.what(), "Overriding VDDSDIO is not supported by VYN5170.");
    }
    try {
      l->check_spi_connection(pins);
      ADD_FAILURE();
    } catch (const NotSupportedError& e) {
      EXPECT_STREQ(e.what(), "Setting --spi-connection is not supported by VYN5170.");
    }
    EXPECT_TRUE(r->chip.requests.empty());
  }
}

TEST(Vyn5170, EfusesReadWordThreeFirst) {
  ChipRig r("vyn5170");
  // Word 2 holds bits 64 to 95, so bit 80 is its bit 16, or 0x00010000. Bit 79 is the neighbour
  // below it and must stay clear.
  r.chip.regs[0x3FF00058] = 0x00010000;  // bit 80
  const auto e = vyn5170_efuses(*r.loader);
  EXPECT_EQ(r.chip.reads, (std::vector<uint32_t>{0x3FF0005C, 0x3FF00058, 0x3FF00054, 0x3FF00050}));
  EXPECT_TRUE(e.bit(80));
  EXPECT_FALSE(e.bit(79));
}

}  // namespace
}  // namespace quarvel
