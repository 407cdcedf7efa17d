// Every catalogue chip's decoded answers, and the registers each answer reads and writes,
// over a few register maps, against the answers recorded in chip_outputs.txt. A change to
// how a strategy is put together must leave every line as it is; a change meant to alter
// what a chip answers re-records the file (QUARVEL_RECORD_CHIP_OUTPUTS=1 runs this test
// as the recorder) and shows up as that file's diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/clock.hpp"
#include "quarvel/util/console.hpp"
#include "unit_targets/rig.hpp"

namespace quarvel {
namespace {

using targets_test::ChipRig;

// TEST_SOURCE_DIR has to be a string-literal macro, because it is joined to the rest of the path
// at compile time. The recorder writes and the comparison reads this same path.
const char* const OUTPUTS_FILE = TEST_SOURCE_DIR "/unit_targets/chip_outputs.txt";

// Fixed arithmetic with no seed, so a recording can be repeated on another run. Each step is
// invertible on 32 bits (the multipliers are odd), so two addresses never share a value within one
// mixed map. Zero maps to zero, and changing a constant changes the recorded lines of the mixed
// maps.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// The register maps: each register not written before holds a value made from its
// address; the last four put the console on the chip's USB-OTG or USB-JTAG-serial number
// or the UART divider at a 26 or 48 MHz crystal.
struct Fill {
  std::string_view name;
  // Takes the chip's definition as well as the address, so a map can single out a register that
  // sits at a different address on each chip.
  std::function<uint32_t(const ChipDef&, uint32_t)> value;
};

// The byte above the number is filled with 0x5A, so number 3 reads as 0x5A03 and a reader that
// forgets to mask the low byte gives a different answer. A chip without the register or without
// that number gets a plain mixed map.
uint32_t on_console(const ChipDef& d, uint32_t addr, const OptU32& number) {
  if (d.UARTDEV_BUF_NO && addr == *d.UARTDEV_BUF_NO && number) return 0x5A00 | *number;
  return mix(addr ^ 0x4u);
}

// The order here is the order of lines in the recorded file. "sparse" ANDs three mixed values,
// which leaves about one bit in eight set. The dividers fit their crystals: 26 MHz / 226 is about
// 115044 baud and 48 MHz / 417 about 115108.
const Fill FILLS[] = {
    {"zero", [](const ChipDef&, uint32_t) { return 0u; }},
    {"ones", [](const ChipDef&, uint32_t) { return 0xFFFFFFFFu; }},
    {"mixed1", [](const ChipDef&, uint32_t a) { return mix(a ^ 0x1u); }},
    {"mixed2", [](const ChipDef&, uint32_t a) { return mix(a ^ 0x2u); }},
    {"mixed3", [](const ChipDef&, uint32_t a) { return mix(a ^ 0x3u); }},
    {"sparse", [](const ChipDef&, uint32_t a) { return mix(a) & mix(a ^ 0x55u) & mix(a ^ 0xAAu); }},
    {"usb_otg", [](const ChipDef& d, uint32_t a) { return on_console(d, a, d.UARTDEV_BUF_NO_USB_OTG); }},
    {"usb_jtag", [](const ChipDef& d, uint32_t a) { return on_console(d, a, d.UARTDEV_BUF_NO_USB_JTAG_SERIAL); }},
    {"xtal26", [](const ChipDef& d, uint32_t a) { return a == d.UART_CLKDIV_REG ? 226u : mix(a ^ 0x5u); }},
    {"xtal48", [](const ChipDef& d, uint32_t a) { return a == d.UART_CLKDIV_REG ? 417u : mix(a ^ 0x6u); }},
};

// Writes no 0x prefix and no padding, so 0x0A becomes "a". The wide parameter also makes a uint8_t
// print as a number and not as a character.
std::string hex(uint64_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

// Bytes 0A FF become "a:ff". An empty s can mark the first element because hex returns at least
// one digit.
std::string text(const Bytes& b) {
  std::string s;
  for (uint8_t x : b) s += (s.empty() ? "" : ":") + hex(x);
  return s;
}
// "absent" keeps a missing value apart from an empty byte string, which prints as nothing.
std::string text(const std::optional<Bytes>& b) { return b ? text(*b) : "absent"; }
std::string text(const std::optional<uint32_t>& v) { return v ? hex(*v) : "absent"; }
// A bare uint32_t or a string literal passed to text would land here, since conversion to bool
// beats conversion to optional. That is why plain numbers go through hex.
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return "[" + s + "]";
}
template <std::size_t N>
std::string text(const std::array<uint32_t, N>& v) {
  std::string s;
  for (uint32_t x : v) s += (s.empty() ? "" : ",") + hex(x);
  return s;
}

using Answer = std::function<std::string(VYNLoader&)>;

// The entries run in this order on one loader, so flags, cached values and written registers left
// by one are seen by the next. Moving or inserting an entry can change the lines of those after
// it.
const std::pair<std::string_view, Answer> ANSWERS[] = {
    {"description", [](VYNLoader& l) { return l.get_chip_description(); }},
    {"features", [](VYNLoader& l) { return text(l.get_chip_features()); }},
    {"pkg", [](VYNLoader& l) { return hex(l.get_pkg_version()); }},
    {"major", [](VYNLoader& l) { return hex(l.get_major_chip_version()); }},
    {"minor", [](VYNLoader& l) { return hex(l.get_minor_chip_version()); }},
    {"revision", [](VYNLoader& l) { return hex(l.get_chip_revision()); }},
    {"mac", [](VYNLoader& l) { return text(l.read_mac()); }},
    {"mac_ext", [](VYNLoader& l) { return text(l.read_mac("MAC_EXT")); }},
    {"eui64", [](VYNLoader& l) { return text(l.read_mac("EUI64")); }},
    {"chip_id", [](VYNLoader& l) { return hex(l.chip_id()); }},
    {"flash_type", [](VYNLoader& l) { return text(l.flash_type()); }},
    {"crypt_config", [](VYNLoader& l) { return text(l.get_flash_crypt_config()); }},
    {"download_encrypt_disabled", [](VYNLoader& l) { return text(l.get_encrypted_download_disabled()); }},
    {"flash_encryption", [](VYNLoader& l) { return text(l.get_flash_encryption_enabled()); }},
    {"secure_boot", [](VYNLoader& l) { return text(l.get_secure_boot_enabled()); }},
    {"key_purposes",
     [](VYNLoader& l) {
       std::string s;
       // Blocks 0 to 5 are the whole accepted range. If one of them throws, the partial list is
       // dropped and the refusal is recorded instead.
       for (int b = 0; b < 6; ++b) s += (b ? "," : "") + hex(l.get_key_block_purpose(b));
       return s;
     }},
    {"key_valid", [](VYNLoader& l) { return text(l.is_flash_encryption_key_valid()); }},
    {"spi_pads", [](VYNLoader& l) { return text(l.get_chip_spi_pads()); }},
    {"usb_otg", [](VYNLoader& l) { return text(l.uses_usb_otg()); }},
    {"usb_jtag_serial", [](VYNLoader& l) { return text(l.uses_usb_jtag_serial()); }},
    {"crystal", [](VYNLoader& l) { return hex(l.get_crystal_freq()); }},
    {"spi_connection",
     [](VYNLoader& l) {
       const std::array<uint32_t, 5> pins{6, 17, 8, 11, 16};
       l.check_spi_connection(pins);
       return std::string("accepted");
     }},
    {"spi_connection_usb",
     [](VYNLoader& l) {
       // The last pin is one of the chip's own USB pins, so this exercises the USB part of the pin
       // rule, which the fixed pins of the previous entry need not touch.
       const std::array<uint32_t, 5> pins{1, 2, 3, 4, l.def().SPI_PIN_RULE.usb_pins[1]};
       l.check_spi_connection(pins);
       return std::string("accepted");
     }},
    {"vddsdio",
     [](VYNLoader& l) {
       l.override_vddsdio("1.9v");
       return std::string("set");
     }},
    {"reset_check",
     [](VYNLoader& l) {
       l._check_if_can_reset();
       return std::string("passed");
     }},
    {"hard_reset",
     [](VYNLoader& l) {
       l.hard_reset();
       return std::string("done");
     }},
    {"post_connect",
     [](VYNLoader& l) {
       l._post_connect();
       return "stub_disabled=" + text(l.stub_is_disabled) + " ram_block=" + hex(l.vyn_ram_block()) +
              " write_size=" + hex(l.flash_write_size());
     }},
    {"rom_baud",
     [](VYNLoader& l) {
       l.change_baud(460800);
       return std::string("changed");
     }},
    {"post_connect_after_stub_sync",
     [](VYNLoader& l) {
       // Set just for this call and cleared again, so the entries that follow start from an
       // ordinary connection.
       l.sync_stub_detected = true;
       l._post_connect();
       l.sync_stub_detected = false;
       return "stub_disabled=" + text(l.stub_is_disabled);
     }},
    {"secure_download_mode",
     [](VYNLoader& l) {
       l.secure_download_mode = true;
       // An earlier _post_connect may have left this true. Clearing it makes the printed value the
       // result of this call.
       l.stub_is_disabled = false;
       l._post_connect();
       const std::string s = "usb_otg=" + text(l.uses_usb_otg()) +
                             " usb_jtag_serial=" + text(l.uses_usb_jtag_serial()) +
                             " stub_disabled=" + text(l.stub_is_disabled);
       l.secure_download_mode = false;
       return s;
     }},
    {"read_flash_slow",
     [](VYNLoader& l) {
       std::string progress;
       // The size is printed in hex, so a full read of 100 bytes is recorded as 64. The progress
       // pairs show how the read was split.
       const Bytes data = l.read_flash_slow(
           0x1F00, 100, [&](uint64_t done, uint64_t total) { progress += " " + hex(done) + "/" + hex(total); });
       return hex(data.size()) + " bytes, progress" + progress;
     }},
    // The loader switches to its stub in place, so the stub's answers come last.
    {"stub_state",
     [](VYNLoader& l) {
       l.switch_to_stub();
       return "ram_block=" + hex(l.vyn_ram_block()) + " write_size=" + hex(l.flash_write_size());
     }},
    {"stub_baud",
     [](VYNLoader& l) {
       l.change_baud(921600);
       return std::string("changed");
     }},
};

// One line per answer: what it returned (or refused), what it printed, what it read and
// wrote, and the payloads of the other requests it sent.
std::vector<std::string> record() {
  std::vector<std::string> lines;
  for (const CatalogueEntry& e : CHIP_DEFS) {
    for (const Fill& f : FILLS) {
      // A new clock and rig for each chip and map keep state from leaking between them. The clock
      // is declared first because the link context holds its address, so it must outlive the rig.
      FakeClock clock;  // the resets and baud changes pause on it
      ChipRig r(e.name, LinkContext{.clock = &clock});
      // Registers written by an answer are not covered by this callback, so later answers read
      // back what was written. The captured references stay valid because the rig is destroyed
      // within the same loop pass.
      r.chip.unset = [&f, &e](uint32_t addr) { return f.value(*e.def, addr); };
      for (const auto& [name, answer] : ANSWERS) {
        // The chip's logs grow over all the answers. Remembering their lengths here lets the line
        // list just what this answer added.
        const std::size_t reads = r.chip.reads.size(), writes = r.chip.writes.size();
        const std::size_t requests = r.chip.requests.size();
        std::string result;
        std::string printed;
        {
          ScopedConsoleCapture capture;
          // A refusal counts as an answer: its status or message becomes the result, so a reworded
          // message shows up as a difference. Reads, writes and output from before the throw are
          // still recorded.
          try {
            result = answer(*r.loader);
          } catch (const ExitRequest& x) {
            result = "exit " + std::to_string(x.status());
          } catch (const std::exception& x) {
            result = std::string("refused: ") + x.what();
          }
          // Read before the capture goes out of scope at the end of this block.
          printed = capture.out() + capture.err();
        }
        std::string line = std::string(e.name) + " " + std::string(f.name) + " " + std::string(name) + " = " + result;
        // The file is compared line by line, so printed newlines must go: "a\nb\n" becomes "a|b|".
        for (char& c : printed)
          if (c == '\n') c = '|';
        if (!printed.empty()) line += " printed " + printed;
        line += " reads";
        for (std::size_t i = reads; i < r.chip.reads.size(); ++i) line += " " + hex(r.chip.reads[i]);
        for (std::size_t i = writes; i < r.chip.writes.size(); ++i)
          line += " write " + hex(r.chip.writes[i].first) + "=" + hex(r.chip.writes[i].second);
        for (std::size_t i = requests; i < r.chip.requests.size(); ++i) {
          const auto& q = r.chip.requests[i];
          // Register reads and writes are already listed above, so they are left out here. Other
          // requests appear with their opcode and payload.
          if (q.op != VYNLoader::VYN_READ_REG && q.op != VYNLoader::VYN_WRITE_REG)
            line += " request " + hex(q.op) + "(" + text(q.data) + ")";
        }
        lines.push_back(line);
      }
    }
  }
  return lines;
}

// The strapping check is skipped under QUARVEL_TESTING: the recording runs without it.
struct WithoutTestingFlag {
  WithoutTestingFlag() {
    // The value is copied before unsetenv, which may invalidate the pointer getenv returned.
    if (const char* v = std::getenv("QUARVEL_TESTING")) saved = v;
    unsetenv("QUARVEL_TESTING");
  }
  ~WithoutTestingFlag() {
    // Runs on an exception too, so a failing recording does not change the environment for later
    // tests. A variable that was not set stays unset.
    if (saved) setenv("QUARVEL_TESTING", saved->c_str(), 1);
  }
  // Empty means the variable was not set, which differs from being set to an empty string.
  std::optional<std::string> saved;
};

TEST(RecordedOutputs, EveryChipAnswersAsRecorded) {
  std::vector<std::string> now;
  {
    WithoutTestingFlag flag;
    now = record();
  }
  // Presence alone switches to recording, so even the value 0 does. GTEST_SKIP returns from the
  // test, so a recording run compares nothing and is reported as skipped.
  if (std::getenv("QUARVEL_RECORD_CHIP_OUTPUTS") != nullptr) {
    std::ofstream out(OUTPUTS_FILE);
    for (const auto& line : now) out << line << '\n';
    GTEST_SKIP() << "recorded " << now.size() << " answers into " << OUTPUTS_FILE;
  }
  std::ifstream in(OUTPUTS_FILE);
  ASSERT_TRUE(in) << OUTPUTS_FILE;
  std::vector<std::string> recorded;
  for (std::string line; std::getline(in, line);) recorded.push_back(line);
  // Must stop the test on a mismatch, because the loop below indexes both lists with one counter.
  // The loop itself uses EXPECT so that one run reports every changed line.
  ASSERT_EQ(now.size(), recorded.size());
  for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], recorded[i]);
}

}  // namespace
}  // namespace quarvel
