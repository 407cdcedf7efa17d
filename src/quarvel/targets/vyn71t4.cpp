// The VYN71-T4's own code, run by the family strategy: the model named by its embedded
// flash and PSRAM, and the features, which list what it lacks as well.
#include "quarvel/targets/vyn71t4.hpp"

#include "quarvel/targets/vyn71_family.hpp"

namespace quarvel {

namespace {

// The numbers are block, word, lowest bit and highest bit, both bits included: bits 21 to 24 of
// block 1 word 3 here, so the value runs from 0 to 15.
constexpr EfuseField FLASH_VERSION{1, 3, 21, 24};
constexpr EfuseField PSRAM_VERSION{1, 3, 28, 31};
constexpr EfuseField BLOCK2_VERSION{2, 4, 4, 6};

// Packs two field values into one key for VYN71T4_MODELS. Each is at most 15, so the factor 100
// keeps them apart: flash 2 with PSRAM 1 gives 102, VYN71-T4LGK2, while flash 1 with PSRAM 1 gives
// 101, which has no row there.
uint32_t model_key(VYNLoader& l) {
  const uint32_t flash = vyn71::read_field(l, FLASH_VERSION);
  const uint32_t psram = vyn71::read_field(l, PSRAM_VERSION);
  return flash + 100 * psram;
}

// Returns four entries in a fixed order: WiFi, flash, PSRAM, calibration. Each switch has a
// default, so an unlisted code still adds its entry.
std::vector<std::string> features(VYNLoader& l) {
  std::vector<std::string> features{"WiFi"};
  switch (vyn71::read_field(l, FLASH_VERSION)) {
    case 0:
      features.emplace_back("No Embedded Flash");
      break;
    case 1:
      features.emplace_back("Embedded Flash 2MB");
      break;
    case 2:
      features.emplace_back("Embedded Flash 4MB");
      break;
    default:
      features.emplace_back("Unknown Embedded Flash");
      break;
  }
  switch (vyn71::read_field(l, PSRAM_VERSION)) {
    case 0:
      features.emplace_back("No Embedded PSRAM");
      break;
    case 1:
      features.emplace_back("Embedded PSRAM 2MB");
      break;
    case 2:
      features.emplace_back("Embedded PSRAM 4MB");
      break;
    default:
      features.emplace_back("Unknown Embedded PSRAM");
      break;
  }
  // This field has three bits, so values 3 to 7 take the default.
  switch (vyn71::read_field(l, BLOCK2_VERSION)) {
    case 0:
      features.emplace_back("No calibration in BLK2 of efuse");
      break;
    case 1:
      features.emplace_back("ADC and temperature sensor calibration in BLK2 of efuse V1");
      break;
    case 2:
      features.emplace_back("ADC and temperature sensor calibration in BLK2 of efuse V2");
      break;
    default:
      features.emplace_back("Unknown Calibration in BLK2");
      break;
  }
  return features;
}

}  // namespace

const ChipOps& vyn71t4_ops() {
  static const Vyn71FamilyOps ops{{.model_key = model_key, .features = features}};
  return ops;
}

}  // namespace quarvel
