#pragma once
// Register contents that tell the host who the chip is: eFuse/OTP words,
// the magic value, strapping, console number and watchdog registers.
#include <cstdint>
#include <map>

#include "chips.hpp"
#include "config.hpp"

namespace vynsim {

struct RegisterPresets {
  std::map<uint32_t, uint32_t> read_only;  // eFuses, OTP, ROM constants
  std::map<uint32_t, uint32_t> writable;   // watchdogs, console number, strapping
};

RegisterPresets build_presets(const ChipDef& chip, const Config& cfg);

// What the chip reports in its security-info reply.
struct SecurityInfo {
  uint32_t flags = 0;
  uint8_t crypt_cnt = 0;
  uint8_t key_purposes[7] = {0, 0, 0, 0, 0, 0, 0};
};
SecurityInfo security_info(const ChipDef& chip, const Config& cfg);

constexpr uint32_t kMagicRegAddr = 0x40001000;

// Watchdog registers of the chips that have them: config0, wprotect, swd_conf, swd_wprotect.
struct WatchdogRegs {
  uint32_t wdt_config0 = 0, wdt_wprotect = 0, swd_conf = 0, swd_wprotect = 0;
};
WatchdogRegs watchdog_regs(const ChipDef& chip);

}  // namespace vynsim
