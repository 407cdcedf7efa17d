#include <map>
#include <stdexcept>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/cmds/security_flags.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

const std::map<std::string_view, uint32_t>& SECURITY_INFO_FLAG_MAP() {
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
  if (it == map.end()) throw std::invalid_argument("Invalid flag name: " + std::string(flag_name));
  return (flags & it->second) != 0;
}

namespace {
std::string binary_text(uint32_t v) {
  if (v == 0) return "0b0";
  std::string bits;
  for (; v; v >>= 1) bits.insert(bits.begin(), (v & 1) ? '1' : '0');
  return "0b" + bits;
}
}  // namespace

void get_security_info(VYNLoader& loader, Options&) {
  const VYNLoader::SecurityInfo si = loader.get_security_info();
  const uint32_t flags = si.flags;
  auto on = [&](std::string_view name) { return get_security_flag_status(name, flags); };

  print("");
  const std::string title = "Security Information:";
  print(title);
  print(std::string(title.size(), '='));
  print(strf("Flags: 0x%08x (%s)", flags, binary_text(flags).c_str()));
  std::string purposes;
  for (size_t i = 0; i < si.key_purposes.size(); ++i) {
    if (i) purposes += ", ";
    purposes += std::to_string(si.key_purposes[i]);
  }
  print("Key Purposes: (" + purposes + ")");
  if (si.chip_id && si.api_version) {
    print("Chip ID: " + std::to_string(*si.chip_id));
    print("API Version: " + std::to_string(*si.api_version));
  }

  if (on("SECURE_BOOT_EN")) {
    print("Secure Boot: Enabled");
    if (on("SECURE_BOOT_AGGRESSIVE_REVOKE")) print("Secure Boot Aggressive key revocation: Enabled");
    const char* revoke[] = {"SECURE_BOOT_KEY_REVOKE0", "SECURE_BOOT_KEY_REVOKE1", "SECURE_BOOT_KEY_REVOKE2"};
    if (on(revoke[0]) || on(revoke[1]) || on(revoke[2])) {
      print("Secure Boot Key Revocation Status:");
      print("");
      for (int i = 0; i < 3; ++i) {
        if (on(revoke[i])) print("\tSecure Boot Key" + std::to_string(i) + " is Revoked");
      }
      print("");
    }
  } else {
    print("Secure Boot: Disabled");
  }

  const bool encrypted = __builtin_popcount(si.flash_crypt_cnt) % 2 == 1;
  print(std::string("Flash Encryption: ") + (encrypted ? "Enabled" : "Disabled"));
  const std::string label(loader.def().quirks.CRYPT_COUNT_LABEL);
  print(strf("%s: 0x%x", label.c_str(), si.flash_crypt_cnt));

  if (on("DIS_DOWNLOAD_DCACHE")) print("Dcache in UART download mode: Disabled");
  if (on("DIS_DOWNLOAD_ICACHE")) print("Icache in UART download mode: Disabled");
  if (on("HARD_DIS_JTAG")) {
    print("JTAG: Permenantly Disabled");
  } else if (on("SOFT_DIS_JTAG")) {
    print("JTAG: Software Access Disabled");
  }
  if (on("DIS_USB")) print("USB Access: Disabled");
}

}  // namespace quarvel::cmds
