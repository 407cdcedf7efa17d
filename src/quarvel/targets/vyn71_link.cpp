// Link behaviour of the VYN71 family: console detection, watchdogs, reset checks,
// crystal-corrected baud changes, SPI pin checks, VDD_SDIO and the ROM's slow flash read.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "quarvel/link/reset.hpp"
#include "quarvel/targets/efuse_fields.hpp"
#include "quarvel/targets/vyn71.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel {

namespace {
// Appends `v` low byte first, the order in which the requests below carry their words: 0x00010203
// goes out as 03 02 01 00.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Both ends of a pair are allowed, so 30 and 31 are the gap that gets refused.
constexpr std::pair<uint32_t, uint32_t> VYN71_PINS[] = {{0, 29}, {32, 33}};
}  // namespace

// ---- shared pieces ----

void VYN71ROM::check_pins(std::span<const uint32_t> pins, const PinRule& rule) {
  // The first pin outside every allowed range ends the call, before the USB pin warning can be
  // printed. An empty list passes.
  for (uint32_t pin : pins) {
    const bool ok = std::any_of(rule.allowed.begin(), rule.allowed.end(),
                                [pin](const auto& r) { return pin >= r.first && pin <= r.second; });
    if (!ok) throw FatalError(std::string(rule.message));
  }
  // The fourth pin has an upper limit of its own, tested only when the list is long enough to hold
  // one.
  if (pins.size() > 3 && pins[3] > rule.max_hd) throw FatalError(std::string(rule.hd_message));
  // printed once, however many of the pins are USB pins
  if (!rule.warning.empty() && std::any_of(pins.begin(), pins.end(), [&](uint32_t p) {
        return p == rule.warn_pins[0] || p == rule.warn_pins[1];
      }))
    print(rule.warning);
}

std::string VYN71ROM::vddsdio_refusal(std::string_view chip) {
  return "VDD_SDIO overrides are not supported for " + std::string(chip);
}

// `sent` is the number the chip is told, `baud` the rate the host port takes; they differ when the
// ROM misjudges its crystal. The command has to go out at the old rate, so the port is switched
// only after the command returns. The pause and the flush then drop bytes received around the
// switch, which would otherwise be taken for the next reply.
void VYN71ROM::change_baud_sending(uint32_t baud, uint32_t sent) {
  print("Changing baud rate to " + std::to_string(baud));
  Bytes data;
  put_u32(data, sent);
  put_u32(data, 0);
  command(VYN_CHANGE_BAUDRATE, data);  // the reply's status is not tested
  print("Changed.");
  _set_port_baudrate(baud);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  flush_input();
}

// Each watchdog is unlocked with its key, changed, then locked again by writing 0. A configuration
// write moved outside its unlock and lock pair would meet a protected register. On other consoles
// nothing is touched.
void VYN71ROM::disable_watchdogs_over_usb_jtag_serial() {
  if (!uses_usb_jtag_serial()) return;
  const ChipDef& d = def();
  write_reg(d.RTC_CNTL_WDTWPROTECT_REG, d.RTC_CNTL_WDT_WKEY);
  write_reg(d.RTC_CNTL_WDTCONFIG0_REG, 0);
  write_reg(d.RTC_CNTL_WDTWPROTECT_REG, 0);
  write_reg(d.RTC_CNTL_SWD_WPROTECT_REG, d.RTC_CNTL_SWD_WKEY);
  const uint32_t conf = read_reg(d.RTC_CNTL_SWD_CONF_REG);
  // Adds the auto-feed bit and writes the other bits back as they were read.
  write_reg(d.RTC_CNTL_SWD_CONF_REG, conf | d.RTC_CNTL_SWD_AUTO_FEED_EN);
  write_reg(d.RTC_CNTL_SWD_WPROTECT_REG, 0);
}

void VYN71ROM::check_strapping_for_reset() {
  // Only the variable's presence counts, so an empty value also skips the check.
  if (std::getenv("QUARVEL_TESTING") != nullptr) {
    print("QUARVEL_TESTING is set, ignoring strapping mode check");
    return;
  }
  const ChipDef& d = def();
  const uint32_t strap = read_reg(d.GPIO_STRAP_REG);
  const uint32_t option1 = read_reg(d.RTC_CNTL_OPTION1_REG);
  // Both conditions must hold: the strapping bits read 0 and no forced download boot is set in the
  // option register. With the force bit set, the function returns and the reset goes ahead.
  if ((strap & d.GPIO_STRAP_SPI_BOOT_MASK) == 0 && (option1 & d.RTC_CNTL_FORCE_DOWNLOAD_BOOT_MASK) == 0) {
    print("WARNING: " + get_chip_description() + " chip was placed into download mode using GPIO0.");
    print("quarvel can not exit the download mode over USB. To run the app, reset the chip manually.");
    print("To suppress this note, set --after option to 'no_reset'.");
    throw ExitRequest(1);
  }
}

void VYN71ROM::hard_reset_with_usb_otg_check() {
  // The console is asked once, before the reset, because the check and the reset sequence both
  // depend on the answer. If the check throws, the RTS line is never touched.
  const bool usb_otg = uses_usb_otg();
  if (usb_otg) _check_if_can_reset();
  print("Hard resetting via RTS pin...");
  HardReset(*_port, usb_otg)();
}

// ---- VYN71 ----

double VYN71ROM::get_rom_cal_crystal_freq() {
  const ChipDef& d = def();
  // The shift comes first because the mask is that of a field already moved down to bit 0.
  const uint32_t cali = (read_reg(d.RTCCALICFG1) >> d.TIMERS_RTC_CALI_VALUE_S) & d.TIMERS_RTC_CALI_VALUE;
  const uint32_t clk_8m = bits(read_efuse(4), 0, 7);
  // Calculated in double, since the product can pass 32 bits. With cali 800 and clk_8m 128 it
  // gives 800 * 15625 * 128 / 40 = 40000000 Hz.
  return static_cast<double>(cali) * 15625.0 * clk_8m / 40.0;
}

void VYN71ROM::change_baud(uint32_t baud) {
  // The ROM derives its divider from its calibrated crystal: send a rate that comes
  // out right on the wire.
  const double rom_xtal = get_rom_cal_crystal_freq();
  // The estimate is snapped to one of two crystals, split at 33 MHz. A reading of 41 MHz counts as
  // 40, so a request for 115200 is sent as 115200 * 41 / 40 = 118080.
  const double valid_xtal = rom_xtal > 33e6 ? 40e6 : 26e6;
  const double corrected = static_cast<double>(baud) * rom_xtal / valid_xtal;
  // The calibration comes from the chip; a value read wrong must not wrap the rate.
  if (!(corrected < 4294967296.0)) {
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "Cannot change baud rate to %u: the ROM's calibrated crystal frequency %.0f Hz gives a rate "
                  "that does not fit in 32 bits",
                  baud, rom_xtal);
    throw FatalError(msg);
  }
  change_baud_sending(baud, static_cast<uint32_t>(corrected));
}

void VYN71ROM::check_spi_connection(std::span<const uint32_t> pins) {
  check_pins(pins, {.allowed = VYN71_PINS, .message = "SPI Pin numbers must be in the range 0-29, 32, or 33."});
}

std::array<uint32_t, 5> VYN71ROM::get_chip_spi_pads() {
  const ChipDef& d = def();
  const uint32_t w5 = read_reg(d.EFUSE_BLK0_RDATA5_REG_OFFS);
  const uint32_t w3 = read_reg(d.EFUSE_BLK0_RDATA3_REG_OFFS);
  // Pad numbers are five bits wide. Word 5 gives results 0, 1, 2 and 4, while result 3 comes from
  // word 3: a word 5 of 0xC41 yields 1, 2, 3 and, last, 0. The order matters to callers that index
  // the array.
  return {bits(w5, 0, 4), bits(w5, 5, 9), bits(w5, 10, 14), bits(w3, 4, 8), bits(w5, 15, 19)};
}

void VYN71ROM::override_vddsdio(std::string_view voltage) {
  std::string v(voltage);
  // Upper-casing before the lookup lets "off" match "OFF"; the unsigned char parameter keeps
  // toupper defined for bytes above 127.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
  const ChipDef& d = def();
  if (std::find(d.OVERRIDE_VDDSDIO_CHOICES.begin(), d.OVERRIDE_VDDSDIO_CHOICES.end(), v) ==
      d.OVERRIDE_VDDSDIO_CHOICES.end())
    throw FatalError("The only accepted VDDSDIO overrides are '1.8V', '1.9V' and 'OFF'");
  // The register is written whole, not merged with its old value. "OFF" leaves just these two
  // bits, "1.8V" adds the power-up bit, and "1.9V" adds the three reference bits on top.
  uint32_t value = d.RTC_CNTL_SDIO_FORCE | d.RTC_CNTL_SDIO_PD_EN;
  if (v != "OFF") value |= d.RTC_CNTL_XPD_SDIO_REG;
  if (v == "1.9V") value |= d.RTC_CNTL_DREFH_SDIO_M | d.RTC_CNTL_DREFM_SDIO_M | d.RTC_CNTL_DREFL_SDIO_M;
  write_reg(d.RTC_CNTL_SDIO_CONF_REG, value);
  print("VDDSDIO regulator set to " + v);
}

// Returns exactly `length` bytes or throws; there is no retry and no partial result. A length of
// 150 is read as blocks of 64, 64 and 22, and a length of 0 sends nothing.
Bytes VYN71ROM::read_flash_slow(uint32_t offset, uint32_t length, const ProgressFn& progress_fn) {
  constexpr uint32_t BLOCK_LEN = 64;
  Bytes data;
  data.reserve(length);
  while (data.size() < length) {
    const uint32_t block_len = std::min<uint32_t>(BLOCK_LEN, length - static_cast<uint32_t>(data.size()));
    Bytes req;
    put_u32(req, offset + static_cast<uint32_t>(data.size()));
    put_u32(req, block_len);
    CheckResult r;
    try {
      r = check_command("read flash block", VYN_READ_FLASH_SLOW, req);
    } catch (const FatalError&) {
      print("Hint: Consider specifying flash size using '--flash_size' argument");
      throw;
    }
    // A reply without a payload counts as empty, so it is reported as a short block below.
    const Bytes payload = r.payload.value_or(Bytes{});
    if (payload.size() < block_len) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "Expected %u byte block, got %zu bytes. Serial errors?", block_len,
                    payload.size());
      throw FatalError(buf);
    }
    // Bytes beyond the requested block are dropped, which keeps the next address, derived from
    // data.size(), in step.
    data.insert(data.end(), payload.begin(), payload.begin() + block_len);
    // Reports once per 1024 bytes, that is every 16 full blocks, and once at the end.
    if (progress_fn && (data.size() % 1024 == 0 || data.size() == length)) progress_fn(data.size(), length);
  }
  return data;
}

}  // namespace quarvel
