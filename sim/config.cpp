/*
 * Turns command-line arguments and JSON profiles into a Config. Both routes end in apply_option(),
 * which looks the name up in one option table and runs that entry's setter on the value as text,
 * so a profile value meets the same checks as one typed by hand. Options take effect in the order
 * they are read, so a later one overrides an earlier one, and a profile counts at the place where
 * it is named. The same table also produces the help text, so a new option normally needs just one
 * new entry.
 */
#include "config.hpp"

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "chips.hpp"

namespace vynsim {
namespace {

using Setter = std::function<void(Config&, const std::string&)>;

// One row of the option table. The name must be spelled with hyphens, because find_option() turns
// underscores into hyphens before it compares. A flag does not consume the next argument but can
// still be given a value after "=".
struct OptionDef {
  const char* name;
  bool flag;  // takes no value on the command line
  const char* help;
  Setter set;
};

// Empty text counts as true, which is how a bare flag such as --pace switches on. Matching is
// case-sensitive, so "True" is refused.
bool parse_bool(const std::string& v) {
  if (v.empty() || v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  throw UsageError("expected a boolean, got '" + v + "'");
}

// std::getline yields no piece after a final separator, so "1,2," gives two pieces, while "1,,2"
// gives three with an empty one in the middle. Empty input gives no pieces at all, so callers must
// check the count before indexing.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// Negative numbers work too: std::stoull reads "-1" as the largest 64-bit value, and the narrowing
// cast turns that back into -1. Only the low bits that fit an int are kept.
int parse_int(const std::string& s) { return static_cast<int>(parse_uint(s)); }

// The list must have exactly n entries. The count is checked after the conversion, so a bad number
// is reported before a wrong count.
std::vector<int> parse_int_list(const std::string& s, std::size_t n) {
  std::vector<int> out;
  for (const auto& p : split(s, ',')) out.push_back(parse_int(p));
  if (out.size() != n) throw UsageError("expected " + std::to_string(n) + " comma-separated numbers");
  return out;
}

// Accepts a command name in any letter case, with or without the "VYN_" prefix, or else a number.
// For example, "vyn_sync" becomes "VYN_SYNC", then "SYNC", and returns 0x08; "0x13" matches no
// name and is read as a number.
int parse_opcode(const std::string& s) {
  static const std::map<std::string, int> names = {{"FLASH_BEGIN", 0x02},
                                                   {"FLASH_DATA", 0x03},
                                                   {"FLASH_END", 0x04},
                                                   {"MEM_BEGIN", 0x05},
                                                   {"MEM_END", 0x06},
                                                   {"MEM_DATA", 0x07},
                                                   {"SYNC", 0x08},
                                                   {"WRITE_REG", 0x09},
                                                   {"READ_REG", 0x0A},
                                                   {"SPI_SET_PARAMS", 0x0B},
                                                   {"SPI_ATTACH", 0x0D},
                                                   {"READ_FLASH_SLOW", 0x0E},
                                                   {"CHANGE_BAUDRATE", 0x0F},
                                                   {"FLASH_DEFL_BEGIN", 0x10},
                                                   {"FLASH_DEFL_DATA", 0x11},
                                                   {"FLASH_DEFL_END", 0x12},
                                                   {"SPI_FLASH_MD5", 0x13},
                                                   {"GET_SECURITY_INFO", 0x14},
                                                   {"ERASE_FLASH", 0xD0},
                                                   {"ERASE_REGION", 0xD1},
                                                   {"READ_FLASH", 0xD2},
                                                   {"RUN_USER_CODE", 0xD3},
                                                   {"FLASH_ENCRYPT_DATA", 0xD4}};
  std::string up;
  for (char c : s) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // Must follow the upper-casing, or a lower-case "vyn_" would not be recognised.
  if (up.rfind("VYN_", 0) == 0) up = up.substr(4);
  auto it = names.find(up);
  if (it != names.end()) return it->second;
  // A misspelled name also ends up here and is reported as not being a number.
  return parse_int(s);
}

// "[OPCODE:]N"
RequestMatch parse_match(const std::string& s) {
  // "SPI_FLASH_MD5:2" sets opcode 0x13 and nth 2. A lone "3" sets nth and leaves the opcode as
  // RequestMatch initialises it.
  RequestMatch m;
  auto parts = split(s, ':');
  if (parts.size() == 1) {
    m.nth = static_cast<long>(parse_uint(parts[0]));
  } else if (parts.size() == 2) {
    m.opcode = parse_opcode(parts[0]);
    m.nth = static_cast<long>(parse_uint(parts[1]));
  } else {
    // Empty text lands here as well, since split() then returns no parts.
    throw UsageError("expected [OPCODE:]N, got '" + s + "'");
  }
  return m;
}

// "N[:STATUS[:TIMES]]"; TIMES 0 or "all" refuses every try from the Nth on.
void parse_block_fault(const std::string& s, long& nth, uint16_t& status, long& times) {
  // The results are references that the setters bind to fields of Config, so a part left out keeps
  // the value already there, be it the default or one from an earlier option. "3:0xC200:all" sets
  // nth 3, status 0xC200 and times 0; "3" changes nth alone.
  auto p = split(s, ':');
  if (p.empty() || p.size() > 3) throw UsageError("expected N[:STATUS[:TIMES]], got '" + s + "'");
  nth = static_cast<long>(parse_uint(p[0]));
  if (p.size() > 1) status = static_cast<uint16_t>(parse_uint(p[1]));
  // "all" and 0 are stored alike, so code that reads the count has to treat 0 as no limit.
  if (p.size() > 2) times = p[2] == "all" ? 0 : static_cast<long>(parse_uint(p[2]));
}

// Each piece is read as hexadecimal without needing "0x", so "4e" is 78. A piece that does not
// start with a hex number makes std::stoul throw a standard exception, which apply_option() turns
// into a UsageError naming the option.
std::vector<uint8_t> parse_mac(const std::string& s) {
  std::vector<uint8_t> mac;
  for (const auto& p : split(s, ':')) mac.push_back(static_cast<uint8_t>(std::stoul(p, nullptr, 16)));
  if (mac.size() != 6) throw UsageError("a MAC address has six bytes, like 02:56:59:4e:00:01");
  return mac;
}

// The table is built on the first call and then stays fixed, so the pointers find_option() returns
// remain valid. Row order is also the order of the help text. The setters capture nothing and work
// only on the Config passed in. Some change the value on the way: flash-id keeps the low 24 bits,
// and no-baud-check stores the opposite of what it is given.
const std::vector<OptionDef>& options() {
  static const std::vector<OptionDef> defs =
      {
          {"chip", false, "chip to be (normalized name, default vyn71m5)",
           [](Config& c, const std::string& v) {
             const ChipDef* d = find_chip(v);
             if (!d) throw UsageError("unknown chip '" + v + "'");
             // Stores the table's own spelling, not the user's, so "VYN71-T6" is kept as
             // "vyn71t6".
             c.chip = d->name;
           }},
          {"rfc2217", false, "serve RFC 2217 on 127.0.0.1:PORT (0: any free port) instead of a pty",
           [](Config& c, const std::string& v) { c.rfc2217_port = parse_int(v); }},
          {"flash-size", false, "flash size in bytes or as 4MB/512KB (default: from the JEDEC ID)",
           [](Config& c, const std::string& v) { c.flash_size = parse_size(v); }},
          {"flash-id", false, "24-bit JEDEC ID, manufacturer in bits 0-7 (default 0x1640EF)",
           [](Config& c, const std::string& v) { c.flash_id = static_cast<uint32_t>(parse_uint(v)) & 0xFFFFFF; }},
          {"flash-file", false, "file that holds the flash contents, written through on every change",
           [](Config& c, const std::string& v) { c.flash_file = v; }},
          {"xmc-bootup-fail", true, "flash answers a wrong ID until the XMC start-up sequence runs",
           [](Config& c, const std::string& v) { c.xmc_bootup_fail = parse_bool(v); }},
          {"flash-wraps", true,
           "flash addresses wrap at its end, as real parts do: an erase or write past the last byte goes on at "
           "the start",
           [](Config& c, const std::string& v) { c.flash_wraps = parse_bool(v); }},
          {"stub-answers-after-write", true,
           "the stub answers a compressed block only after writing it (default: it answers first, then writes, "
           "and reports a failure on the next flash command)",
           [](Config& c, const std::string& v) { c.stub_answers_after_write = parse_bool(v); }},
          {"flash-no-sr23", true, "flash has no status registers 2 and 3 (they read 0xFF)",
           [](Config& c, const std::string& v) { c.flash_no_sr23 = parse_bool(v); }},
          {"secure-download-mode", true, "ROM runs in Secure Download Mode",
           [](Config& c, const std::string& v) { c.secure_download_mode = parse_bool(v); }},
          {"strap-boot", true, "boot strap never held: every reset boots the application",
           [](Config& c, const std::string& v) { c.strap_boot = parse_bool(v); }},
          {"console", false, "uart | usb-otg | usb-jtag-serial (sets the ROM's console number)",
           [](Config& c, const std::string& v) {
             // The check comes before the assignment, so a refused value leaves the console
             // setting as it was.
             if (v != "uart" && v != "usb-otg" && v != "usb-jtag-serial")
               throw UsageError("console must be uart, usb-otg or usb-jtag-serial");
             c.console = v;
           }},
          {"strap-spi-boot", false, "value of the strapping register's SPI-boot bit (default 1)",
           [](Config& c, const std::string& v) { c.strap_spi_boot = parse_bool(v); }},
          {"force-download-boot", true, "option register says download mode was forced by software",
           [](Config& c, const std::string& v) { c.force_download_boot = parse_bool(v); }},
          {"stub-dir", false, "folder of the stub image files",
           [](Config& c, const std::string& v) { c.stub_dir = v; }},
          {"log", false, "write one JSON line per request, reply and stream packet",
           [](Config& c, const std::string& v) { c.log_file = v; }},
          {"idle-timeout", false, "exit after this many seconds without traffic (0: never; default 60)",
           [](Config& c, const std::string& v) { c.idle_timeout = std::stod(v); }},
          {"linger", false, "seconds to wait for a new client after one left (default 2)",
           [](Config& c, const std::string& v) { c.linger = std::stod(v); }},
          {"no-baud-check", true, "keep the link working when the host's port rate and the chip's differ",
           [](Config& c, const std::string& v) { c.baud_check = !parse_bool(v); }},
          // identity
          {"mac", false, "base MAC address aa:bb:cc:dd:ee:ff (default 02:56:59:4e:00:01)",
           [](Config& c, const std::string& v) { c.efuse.mac = parse_mac(v); }},
          {"pkg-version", false, "package version field",
           [](Config& c, const std::string& v) { c.efuse.pkg_version = parse_int(v); }},
          {"major", false, "major revision", [](Config& c, const std::string& v) { c.efuse.major = parse_int(v); }},
          {"minor", false, "minor revision", [](Config& c, const std::string& v) { c.efuse.minor = parse_int(v); }},
          {"flash-cap", false, "embedded flash capacity code (VYN71-T4: flash version)",
           [](Config& c, const std::string& v) { c.efuse.flash_cap = parse_int(v); }},
          {"flash-vendor", false, "embedded flash vendor code",
           [](Config& c, const std::string& v) { c.efuse.flash_vendor = parse_int(v); }},
          {"psram-cap", false, "embedded PSRAM capacity code (VYN71-T4: PSRAM version)",
           [](Config& c, const std::string& v) { c.efuse.psram_cap = parse_int(v); }},
          {"psram-vendor", false, "embedded PSRAM vendor code",
           [](Config& c, const std::string& v) { c.efuse.psram_vendor = parse_int(v); }},
          {"blk-version", false, "VYN71-T6 block versions MAJOR.MINOR",
           [](Config& c, const std::string& v) {
             auto p = split(v, '.');
             // "1.3" splits into major 1 and minor 3; checking the count first makes both indexes
             // below valid.
             if (p.size() != 2) throw UsageError("expected MAJOR.MINOR");
             c.efuse.blk_major = parse_int(p[0]);
             c.efuse.blk_minor = parse_int(p[1]);
           }},
          {"block2-version", false, "VYN71-T4 block-2 calibration version",
           [](Config& c, const std::string& v) { c.efuse.block2_version = parse_int(v); }},
          {"crystal", false, "crystal frequency in MHz (sets the UART divider)",
           [](Config& c, const std::string& v) { c.efuse.crystal_mhz = parse_int(v); }},
          {"rom-cal-crystal", false, "VYN71: crystal frequency in Hz that the ROM calibrated",
           [](Config& c, const std::string& v) { c.efuse.rom_cal_xtal_hz = std::stod(v); }},
          {"single-core", true, "VYN71 single-core bit",
           [](Config& c, const std::string& v) { c.efuse.single_core = parse_bool(v); }},
          {"bt-disabled", true, "VYN71 Bluetooth-disabled bit",
           [](Config& c, const std::string& v) { c.efuse.bt_disabled = parse_bool(v); }},
          {"cpu-rated", false, "VYN71 CPU speed rating: none | 160 | 240",
           [](Config& c, const std::string& v) {
             // Two fields hold three settings: "none" clears both, "160" sets both, and "240" sets
             // cpu_rated but not cpu_rated_low.
             c.efuse.cpu_rated = v != "none";
             c.efuse.cpu_rated_low = v == "160";
           }},
          {"blk3-reserved", true, "VYN71 BLK3 partly reserved bit",
           [](Config& c, const std::string& v) { c.efuse.blk3_reserved = parse_bool(v); }},
          {"adc-vref", false, "VYN71 ADC reference calibration field",
           [](Config& c, const std::string& v) { c.efuse.adc_vref = parse_int(v); }},
          {"coding-scheme", false, "VYN71 coding scheme 0-3",
           [](Config& c, const std::string& v) { c.efuse.coding_scheme = parse_int(v); }},
          {"flash-crypt-cnt", false, "flash encryption counter bits (odd number of ones: enabled)",
           [](Config& c, const std::string& v) { c.efuse.flash_crypt_cnt = parse_int(v); }},
          {"dis-download-encrypt", true, "encrypted writes through download mode disabled",
           [](Config& c, const std::string& v) { c.efuse.dis_download_encrypt = parse_bool(v); }},
          {"secure-boot", true, "secure boot enabled",
           [](Config& c, const std::string& v) { c.efuse.secure_boot = parse_bool(v); }},
          {"key-purposes", false, "purposes of key blocks 0-5, comma-separated",
           [](Config& c, const std::string& v) { c.efuse.key_purposes = parse_int_list(v, 6); }},
          {"flash-crypt-config", false, "VYN71 flash crypt configuration (4 bits)",
           [](Config& c, const std::string& v) { c.efuse.flash_crypt_config = parse_int(v); }},
          {"key-programmed", true, "VYN71 / VYN71-M1: a flash encryption key is written",
           [](Config& c, const std::string& v) { c.efuse.key_programmed = parse_bool(v); }},
          {"key-read-protected", true, "VYN71 / VYN71-M1: the key block is read-protected",
           [](Config& c, const std::string& v) { c.efuse.key_read_protected = parse_bool(v); }},
          {"key-256", true, "VYN71-M1: the key is 256 bits long",
           [](Config& c, const std::string& v) { c.efuse.key_256 = parse_bool(v); }},
          {"spi-pads", false, "VYN71 SPI pad eFuses CLK,Q,D,HD,CS",
           [](Config& c, const std::string& v) { c.efuse.spi_pads = parse_int_list(v, 5); }},
          {"flash-type", false, "VYN71-T4/T6 flash type bit (1: octal)",
           [](Config& c, const std::string& v) { c.efuse.flash_type = parse_int(v); }},
          {"otp", false, "VYN5170 OTP words w0,w1,w2,w3 (replace what --mac gives)",
           [](Config& c, const std::string& v) {
             auto p = split(v, ',');
             // The loop below reads p[0] to p[3], so exactly four pieces must be there before it
             // runs.
             if (p.size() != 4) throw UsageError("expected four OTP words");
             for (int i = 0; i < 4; ++i) c.efuse.otp_words[i] = static_cast<uint32_t>(parse_uint(p[i]));
           }},
          {"security-flags", false, "flags word of the security-info reply (Secure Download Mode bit is added)",
           [](Config& c, const std::string& v) { c.efuse.security_flags = static_cast<uint32_t>(parse_uint(v)); }},
          {"api-version", false, "API version of the security-info reply",
           [](Config& c, const std::string& v) { c.efuse.api_version = static_cast<uint32_t>(parse_uint(v)); }},
          {"chip-id", false, "chip ID reported instead of the chip's own",
           [](Config& c, const std::string& v) { c.efuse.chip_id = parse_int(v); }},
          {"magic", false, "magic value reported instead of the chip's own",
           [](Config& c, const std::string& v) { c.efuse.magic = static_cast<uint32_t>(parse_uint(v)); }},
          {"reg", false, "preset a register or memory word ADDR=VALUE (repeatable)",
           [](Config& c, const std::string& v) {
             auto p = split(v, '=');
             if (p.size() != 2) throw UsageError("expected ADDR=VALUE");
             // "0x100=5" stores 5 under address 0x100. Repeating the option adds further
             // addresses, and a second value for the same address replaces the first.
             c.regs[static_cast<uint32_t>(parse_uint(p[0]))] = static_cast<uint32_t>(parse_uint(p[1]));
           }},
          // faults
          {"fail-block", false,
           "fail the Nth flash data block: N[:STATUS[:TIMES]] (default status 0xC100; TIMES tries "
           "from the Nth on, default 1, 0 or 'all': every try)",
           [](Config& c, const std::string& v) {
             // Hands over the three fields by reference, so parts missing from the text leave
             // their current values alone.
             parse_block_fault(v, c.faults.fail_block, c.faults.fail_block_status, c.faults.fail_block_times);
           }},
          {"fail-mem-block", false, "fail the Nth RAM data block: N[:STATUS[:TIMES]] (as --fail-block)",
           [](Config& c, const std::string& v) {
             parse_block_fault(v, c.faults.fail_mem_block, c.faults.fail_mem_block_status,
                               c.faults.fail_mem_block_times);
           }},
          {"drop-reply", false, "send no reply to request [OPCODE:]N",
           [](Config& c, const std::string& v) { c.faults.drop_reply = parse_match(v); }},
          {"silent-after", false, "answer nothing after request [OPCODE:]N (N alone: the Nth request)",
           [](Config& c, const std::string& v) { c.faults.silent_after = parse_match(v); }},
          {"close-after", false, "close the port after answering request [OPCODE:]N",
           [](Config& c, const std::string& v) { c.faults.close_after = parse_match(v); }},
          {"noise", false, "noise bytes before the reply to request [OPCODE:]N",
           [](Config& c, const std::string& v) { c.faults.noise = parse_match(v); }},
          {"noise-crash", true, "the noise carries a crash report",
           [](Config& c, const std::string& v) { c.faults.noise_crash = parse_bool(v); }},
          {"corrupt-reply", false, "flip a byte of the reply to request [OPCODE:]N",
           [](Config& c, const std::string& v) { c.faults.corrupt_reply = parse_match(v); }},
          {"corrupt-offset", false, "byte of the reply packet that --corrupt-reply flips (default 8)",
           [](Config& c, const std::string& v) { c.faults.corrupt_offset = parse_int(v); }},
          {"md5-wrong", true, "answer the flash digest command with a wrong digest",
           [](Config& c, const std::string& v) { c.faults.md5_wrong = parse_bool(v); }},
          {"read-digest-wrong", true, "end flash read streams with a wrong digest",
           [](Config& c, const std::string& v) { c.faults.read_digest_wrong = parse_bool(v); }},
          {"read-short-packet", false, "Nth data packet of every flash read stream comes half full, data still to come",
           [](Config& c, const std::string& v) { c.faults.read_short_packet = static_cast<long>(parse_uint(v)); }},
          {"read-digest-length", false, "flash read streams end with a digest frame of N bytes (cut, or padded with 0)",
           [](Config& c, const std::string& v) {
             // Kept in 64 bits until the range has been checked. Narrowing first would let
             // 0x100000001 wrap to 1 and pass. A negative number arrives here as a huge one and is
             // refused too.
             const uint64_t n = parse_uint(v);
             // An empty frame is no frame to a SLIP reader, so at least one byte.
             if (n < 1 || n > 0x4000) throw UsageError("a digest frame has 1 to 16384 bytes");
             c.faults.read_digest_length = static_cast<int>(n);
           }},
          {"digest-rate", false,
           "megabytes (10^6 bytes) per second the flash digest command hashes (default 8; 0: at once)",
           [](Config& c, const std::string& v) {
             const double r = std::stod(v);
             // Written as a negated comparison so that NaN, which std::stod accepts as "nan", is
             // refused as well; r < 0 would be false for it.
             if (!(r >= 0)) throw UsageError("--digest-rate needs a rate of 0 or more");
             c.faults.digest_mb_per_s = r;
           }},
          {"erase-time", false, "seconds per MiB that erasing takes",
           [](Config& c, const std::string& v) { c.faults.erase_s_per_mib = std::stod(v); }},
          {"pace", true, "every byte takes its wire time at the current baud rate (10 bits)",
           [](Config& c, const std::string& v) { c.faults.pace = parse_bool(v); }},
          {"latency", false, "delay every reply by MS milliseconds",
           [](Config& c, const std::string& v) { c.faults.latency_ms = std::stod(v); }},
          {"spi-busy-reads", false, "SPI command bit reads as busy this many times",
           [](Config& c, const std::string& v) { c.faults.spi_busy_reads = parse_int(v); }},
      };
  return defs;
}

// Underscores count as hyphens, so "flash_size" finds "flash-size". Otherwise the name must match
// in full, with no abbreviations. "profile" has no row and gives null, so callers have to handle
// it before they treat null as an unknown option.
const OptionDef* find_option(const std::string& name) {
  std::string n = name;
  for (auto& ch : n)
    if (ch == '_') ch = '-';
  for (const auto& d : options())
    if (n == d.name) return &d;
  return nullptr;
}

}  // namespace

// Base 0 lets the prefix choose the base: "0x10" is 16, "10" is 10 and "010" is octal, so 8.
uint64_t parse_uint(const std::string& s) {
  if (s.empty()) throw UsageError("expected a number");
  std::size_t pos = 0;
  uint64_t v = 0;
  try {
    // Throws both when the text has no leading number and when the number needs more than 64 bits.
    // Both cases get the same message below.
    v = std::stoull(s, &pos, 0);
  } catch (const std::exception&) {
    throw UsageError("not a number: '" + s + "'");
  }
  // std::stoull stops quietly at the first character it cannot use. For "12ab" it returns 12 with
  // pos 2, and comparing that with the length of 4 rejects the text.
  if (pos != s.size()) throw UsageError("not a number: '" + s + "'");
  return v;
}

// Units are powers of two: "4MB" gives 4 * 1024 * 1024 = 4194304 and "512KB" gives 524288. The
// suffix must be in capitals; without one the number is taken as bytes.
uint64_t parse_size(const std::string& s) {
  auto ends = [&](const char* suf) {
    std::string x(suf);
    // The text must be longer than the suffix, so a bare "MB" is not cut down to nothing but goes
    // to parse_uint() whole, and the error message shows it.
    return s.size() > x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
  };
  if (ends("MB")) return parse_uint(s.substr(0, s.size() - 2)) * 1024 * 1024;
  if (ends("KB")) return parse_uint(s.substr(0, s.size() - 2)) * 1024;
  return parse_uint(s);
}

// The single entry point for setting an option, used by the command line and by profiles. A
// profile is handled apart because it sets no field itself: load_profile() calls back into this
// function for each entry, so one profile may name another.
void apply_option(Config& cfg, const std::string& name, const std::string& value) {
  if (name == "profile") {
    load_profile(cfg, value);
    return;
  }
  const OptionDef* d = find_option(name);
  if (!d) throw UsageError("unknown option --" + name);
  try {
    d->set(cfg, value);
  } catch (const UsageError& e) {
    // Keeps the setter's own message and puts the option's table name in front, since the parsing
    // helpers do not know which option they serve.
    throw UsageError("--" + std::string(d->name) + ": " + e.what());
  } catch (const std::exception&) {
    // Covers setters that call std::stod or std::stoul directly: "--latency abc" ends as
    // "--latency: bad value 'abc'".
    throw UsageError("--" + std::string(d->name) + ": bad value '" + value + "'");
  }
}

// Entries are applied one at a time, so when one fails, those before it have already changed cfg.
// nlohmann::json keeps object keys sorted, which makes the order alphabetical rather than that of
// the file.
void load_profile(Config& cfg, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw UsageError("cannot read profile " + path);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    throw UsageError("profile " + path + ": " + e.what());
  }
  // A bare number or an array is valid JSON too and would parse without error, but it has no
  // option names to go through.
  if (!j.is_object()) throw UsageError("profile " + path + ": expected a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    // An object can hold many addresses under the one "reg" key, where the command line would
    // repeat the option. {"reg": {"0x100": 5}} is applied as "0x100=5". A plain string such as
    // "0x100=5" takes the general path below.
    if (it.key() == "reg" && v.is_object()) {
      for (auto r = v.begin(); r != v.end(); ++r)
        apply_option(
            cfg, "reg",
            r.key() + "=" +
                (r.value().is_string() ? r.value().get<std::string>() : std::to_string(r.value().get<uint64_t>())));
      // The conversion below has no case for objects and would reject this one.
      continue;
    }
    // Turns the JSON value back into the text a user would type, so the setters need no JSON
    // knowledge. Integers must be tested before numbers in general, because is_number() is true
    // for both and std::to_string() would print a double 5 as "5.000000", which parse_uint()
    // refuses. A null, or an object under another key, falls through to the error.
    std::string text;
    if (v.is_string())
      text = v.get<std::string>();
    else if (v.is_boolean())
      text = v.get<bool>() ? "true" : "false";
    else if (v.is_number_integer())
      text = std::to_string(v.get<long long>());
    else if (v.is_number())
      text = std::to_string(v.get<double>());
    else if (v.is_array()) {
      // Joins the elements into the comma-separated form the list options split again: [1, 2, 3]
      // becomes "1,2,3". Elements may be strings, which allows hexadecimal numbers that JSON
      // itself cannot write.
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) text += ",";
        text += v[i].is_string() ? v[i].get<std::string>() : std::to_string(v[i].get<long long>());
      }
    } else
      throw UsageError("profile " + path + ": bad value for " + it.key());
    apply_option(cfg, it.key(), text);
  }
}

// Reads the arguments from left to right and applies each at once. With "--profile p.json --chip
// vyn71" the chip given here wins over the one in the profile; in the opposite order the profile
// wins.
Config parse_command_line(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Help leaves by the same exception type as an error, so no Config is returned and the
    // arguments after it are not looked at.
    if (a == "-h" || a == "--help") throw UsageError("");
    if (a.rfind("--", 0) != 0) throw UsageError("unexpected argument '" + a + "'");
    a = a.substr(2);
    std::string value;
    bool has_value = false;
    // Splits at the first "=" only, so "--reg=0x100=5" gives the name "reg" and the value
    // "0x100=5".
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    // For "profile" d stays null, and the test for a missing value below then treats it as an
    // option that needs one.
    const OptionDef* d = a == "profile" ? nullptr : find_option(a);
    // Tested before a value is fetched, so a misspelled option is reported as unknown and not as
    // lacking a value.
    if (a != "profile" && !d) throw UsageError("unknown option --" + a);
    // A flag leaves the next argument alone: in "--pace 0" the 0 is then refused as unexpected, so
    // switching a flag off takes "--pace=0". Other options take the next argument as it stands,
    // even if it begins with "--".
    if (!has_value && !(d && d->flag)) {
      if (i + 1 >= argc) throw UsageError("--" + a + " needs a value");
      value = argv[++i];
    }
    // For a bare flag the value is still empty here, and parse_bool() reads that as true.
    apply_option(cfg, a, value);
  }
  return cfg;
}

// The --profile line is written by hand because that option has no row in the table; the others
// follow in table order.
std::string usage_text() {
  std::string s =
      "usage: vynsim [options]\n\n"
      "A virtual chip of the VYN family on a pseudo-terminal (default) or an RFC 2217 port.\n"
      "The first line of output is the port to open.\n\n"
      "  --profile FILE          JSON object of option names and values\n";
  for (const auto& d : options()) {
    std::string left = std::string("  --") + d.name + (d.flag ? "" : " V");
    // Help starts at column 26. "  --chip V" has 10 characters and is padded with 16 spaces. "
    // --stub-answers-after-write" has 28, and resizing would cut it off, so longer names get two
    // spaces instead.
    if (left.size() < 26)
      left.resize(26, ' ');
    else
      left += "  ";
    s += left + d.help + "\n";
  }
  return s;
}

}  // namespace vynsim
