// Randomly damaged inputs: the readers must answer with a FatalError (or load), never
// crash, hang or allocate what the damaged sizes claim. Run under the sanitizers too.
#include <gtest/gtest.h>

#include <random>

#include "image_test_util.hpp"
#include "quarvel/image/elf_file.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/util/console.hpp"

using namespace quarvel;
using namespace quarvel::image;
using namespace quarvel::image::testing;

namespace {
// Overwrites a few bytes, biased towards the headers where sizes and offsets live.
void damage(Bytes& b, std::mt19937& rng) {
  int n = 1 + int(rng() % 6);
  for (int i = 0; i < n; ++i) {
    size_t at = rng() % 2 ? rng() % std::min<size_t>(b.size(), 64) : rng() % b.size();
    b[at] = rng() % 3 ? uint8_t(rng()) : 0xFF;
  }
  if (rng() % 4 == 0) b.resize(rng() % b.size());
}
}  // namespace

TEST(HostileInput, DamagedElfFiles) {
  std::mt19937 rng(99);
  TempDir dir;
  const std::string path = dir.file("d.elf");
  Bytes good = slurp(fixture("riscv_app.elf"));
  // Also damage the section and program header tables themselves.
  const size_t shoff = rd32(good, 32);
  ScopedConsoleCapture quiet;
  for (int round = 0; round < 1500; ++round) {
    Bytes b = good;
    damage(b, rng);
    if (round % 2 && b.size() > shoff + 40 * 21) {
      for (int k = 0; k < 3; ++k) b[shoff + rng() % (40 * 21)] = uint8_t(rng());
    }
    spit(path, b);
    try {
      ELFFile e(path);
      for (const auto& s : e.sections()) EXPECT_LE(s.data.size(), b.size() + 3);
      (void)e.segments();
    } catch (const FatalError&) {
    }
  }
}

TEST(HostileInput, DamagedImagesForEveryChip) {
  std::mt19937 rng(7);
  VYN71FirmwareImage img(chip_constants("vyn71m5"));
  img.segments.emplace_back(0x3C000020, filled(300, 1));
  img.segments.emplace_back(0x3FC88000, filled(100, 2));
  img.segments.emplace_back(0x42010020, filled(64, 3));
  const Bytes good = img.build();
  const char* chips[] = {"vyn5170", "vyn71", "vyn71t6", "vyn71m5", "vyn71m7", "vyn71q7"};
  ScopedConsoleCapture quiet;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = good;
    damage(b, rng);
    if (round % 3 == 0 && !b.empty()) b[0] = rng() % 2 ? 0xEA : 0xE9;
    try {
      auto loaded = load_firmware_image_from_bytes(chips[round % 6], b);
      loaded->calculate_checksum();
    } catch (const FatalError&) {
    } catch (const std::runtime_error& e) {
      // The one non-fatal refusal: a damaged digest flag.
      EXPECT_NE(std::string(e.what()).find("append_digest"), std::string::npos) << e.what();
    }
  }
}
