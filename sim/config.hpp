#pragma once
// Everything a run of the virtual chip can be told: which chip, what its
// eFuses say, how its flash behaves, which faults to inject, and how it is
// reached. Command-line options and a JSON profile fill the same record.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vynsim {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Selects requests by a 1-based counter, optionally only those of one opcode.
struct RequestMatch {
  int opcode = -1;  // -1: any request
  long nth = 0;     // 0: never
  bool matches(int op, long count_all, long count_op) const {
    if (nth <= 0) return false;
    return opcode < 0 ? count_all == nth : (op == opcode && count_op == nth);
  }
};

struct Faults {
  long fail_block = 0;  // Nth flash data block fails (0: never)
  uint16_t fail_block_status = 0xC100;
  long fail_block_times = 1;  // tries refused from the Nth on (0: every one)
  long fail_mem_block = 0;    // Nth RAM data block fails (0: never)
  uint16_t fail_mem_block_status = 0xC100;
  long fail_mem_block_times = 1;
  RequestMatch drop_reply;
  RequestMatch silent_after;  // no replies after this request
  RequestMatch close_after;   // close the link after answering this request
  RequestMatch noise;
  bool noise_crash = false;  // noise carries a crash report
  RequestMatch corrupt_reply;
  int corrupt_offset = 8;  // byte of the reply packet that is flipped
  bool md5_wrong = false;
  bool read_digest_wrong = false;
  long read_short_packet = 0;   // Nth data packet of each flash read stream comes short (0: never)
  int read_digest_length = -1;  // bytes in the digest frame that ends a read stream (-1: the digest's own 16)
  double erase_s_per_mib = 0;
  // Rate at which the chip reads and hashes flash for the digest command, in decimal
  // megabytes per second (0: at once). Reading the flash over two data lines at 40 MHz
  // gives 10 MB/s, and hashing keeps close behind it.
  double digest_mb_per_s = 8;
  bool pace = false;
  double latency_ms = 0;
  int spi_busy_reads = 0;  // SPI command bit stays set for this many reads
};

struct Efuse {
  std::vector<uint8_t> mac{0x02, 0x56, 0x59, 0x4E, 0x00, 0x01};  // locally administered
  int pkg_version = 0;
  int major = 0;
  int minor = 0;
  int flash_cap = 0;
  int flash_vendor = 0;
  int psram_cap = 0;
  int psram_vendor = 0;
  int blk_major = 0;  // VYN71-T6 block versions (first-silicon rule)
  int blk_minor = 0;
  int block2_version = 0;          // VYN71-T4 calibration version
  std::optional<int> crystal_mhz;  // default: the chip's
  // VYN71 feature bits
  bool single_core = false;
  bool bt_disabled = false;
  bool cpu_rated = false;
  bool cpu_rated_low = false;
  bool blk3_reserved = false;
  int adc_vref = 0;
  int coding_scheme = 0;
  // security
  int flash_crypt_cnt = 0;  // counter bits as stored
  bool dis_download_encrypt = false;
  bool secure_boot = false;
  std::vector<int> key_purposes{0, 0, 0, 0, 0, 0};
  int flash_crypt_config = 0;   // VYN71
  bool key_programmed = false;  // VYN71 block 1 / VYN71-M1 key words
  bool key_read_protected = false;
  bool key_256 = false;                      // VYN71-M1 key length
  std::vector<int> spi_pads{0, 0, 0, 0, 0};  // VYN71: CLK, Q, D, HD, CS
  int flash_type = 0;                        // 1: octal
  // VYN71 ROM crystal calibration (Hz); 0: the true crystal
  double rom_cal_xtal_hz = 0;
  // VYN5170 OTP
  std::optional<uint32_t> otp_words[4];
  uint32_t security_flags = 0;  // extra flags for the security-info record
  uint32_t api_version = 1;
  std::optional<int> chip_id;     // override of the reported chip ID
  std::optional<uint32_t> magic;  // override of the magic value
};

struct Config {
  std::string chip = "vyn71m5";
  std::optional<int> rfc2217_port;
  uint64_t flash_size = 0;  // 0: from the JEDEC ID
  uint32_t flash_id = 0x1640EF;
  std::string flash_file;
  bool xmc_bootup_fail = false;
  bool flash_no_sr23 = false;
  bool flash_wraps = false;               // addresses past the end land at its start
  bool stub_answers_after_write = false;  // compressed blocks answered only once written
  bool secure_download_mode = false;
  bool strap_boot = false;
  std::string console = "uart";      // uart | usb-otg | usb-jtag-serial
  bool strap_spi_boot = true;        // GPIO strap register SPI-boot bit
  bool force_download_boot = false;  // option register bit
  std::string stub_dir;
  std::string log_file;
  double idle_timeout = 60;
  double linger = 2;
  bool baud_check = true;  // RFC 2217: rates must match or bytes are lost
  Efuse efuse;
  Faults faults;
  std::map<uint32_t, uint32_t> regs;  // raw register presets, applied last
};

// Applies one option by its long name (without dashes), as from the command
// line or a profile. Flags take "" or "true"/"false".
void apply_option(Config& cfg, const std::string& name, const std::string& value);
// Parses argv; throws UsageError. --profile files are applied where they appear.
Config parse_command_line(int argc, char** argv);
void load_profile(Config& cfg, const std::string& path);
std::string usage_text();

uint64_t parse_uint(const std::string& s);
uint64_t parse_size(const std::string& s);

}  // namespace vynsim
