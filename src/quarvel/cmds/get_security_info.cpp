/*
 * Reads the chip's security record and reports it as a single event, with the raw flags word and
 * the same bits by name. One table of names and masks serves both that report and the lookup of a
 * single flag, so a flag added there reaches both.
 */
#include <map>
#include <stdexcept>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/cmds/security_flags.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

const std::map<std::string_view, uint32_t>& SECURITY_INFO_FLAG_MAP() {
  // Built once, on first use. The string_view keys stay valid because they point to string
  // literals.
  static const std::map<std::string_view, uint32_t> map{
      {"SECURE_BOOT_EN", 0x1},
      {"SECURE_BOOT_AGGRESSIVE_REVOKE", 0x2},
      {"SECURE_DOWNLOAD_ENABLE", 0x4},
      {"SECURE_BOOT_KEY_REVOKE0", 0x8},
      {"SECURE_BOOT_KEY_REVOKE1", 0x10},
      {"SECURE_BOOT_KEY_REVOKE2", 0x20},
      {"SOFT_DIS_JTAG", 0x40},
      {"HARD_DIS_JTAG", 0x80},
      {"DIS_USB", 0x100},
      {"DIS_DOWNLOAD_DCACHE", 0x200},
      {"DIS_DOWNLOAD_ICACHE", 0x400},
  };
  return map;
}

bool get_security_flag_status(std::string_view flag_name, uint32_t flags) {
  const auto& map = SECURITY_INFO_FLAG_MAP();
  auto it = map.find(flag_name);
  // A misspelt name throws, so it cannot be mistaken for a flag that is off.
  if (it == map.end()) throw std::invalid_argument("Invalid flag name: " + std::string(flag_name));
  return (flags & it->second) != 0;
}

void get_security_info(VYNLoader& loader) {
  const VYNLoader::SecurityInfo si = loader.get_security_info();
  EventFields f = EventFields::object();
  f["flags"] = si.flags;
  f["key_purposes"] = si.key_purposes;
  // Reported as a pair or not at all.
  if (si.chip_id && si.api_version) {
    f["chip_id"] = *si.chip_id;
    f["api_version"] = *si.api_version;
  }
  f["flash_crypt_cnt"] = si.flash_crypt_cnt;
  // The counter's name as the chip's row gives it ("SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT)").
  f["crypt_count_label"] = loader.def().quirks.CRYPT_COUNT_LABEL;
  // An odd number of set bits means encryption is on: 0b001 and 0b111 are on, 0 and 0b011 are off.
  f["flash_encryption"] = __builtin_popcount(si.flash_crypt_cnt) % 2 == 1;
  EventFields named = EventFields::object();
  for (const auto& [name, bit] : SECURITY_INFO_FLAG_MAP()) named[std::string(name)] = (si.flags & bit) != 0;
  f["flag_bits"] = std::move(named);
  loader.events().result("security_info", std::move(f));
}

}  // namespace quarvel::cmds
