// Chip detection: chip-ID method, magic-value fallback, Secure Download Mode, running stub.
#include <gtest/gtest.h>

#include "printing_events.hpp"
#include "quarvel/session/detect_chip.hpp"
#include "quarvel/util/console.hpp"
#include "unit_targets/fake_chip.hpp"

namespace quarvel {
namespace {

using targets_test::FakeChip;
using targets_test::security_info_12;
using targets_test::security_info_20;

struct DetectRig {
  std::shared_ptr<MemoryTransport> port = std::make_shared<MemoryTransport>();
  FakeChip chip{port};
  FakeClock clock;  // pauses inside reset sequences and baud changes cost no time
  ScopedConsoleCapture out;

  std::unique_ptr<VYNLoader> detect() {
    return detect_chip(port, 115200, "usb_reset", false, 1, LinkContext{{}, &clock}, quarvel::printed_events());
  }
  size_t connections() const {
    size_t n = 0;
    for (size_t p = out.out().find("Connecting..."); p != std::string::npos; p = out.out().find("Connecting...", p + 1))
      ++n;
    return n;
  }
  std::string error() {
    try {
      detect();
    } catch (const FatalError& e) {
      return e.what();
    }
    return "no error";
  }
};

constexpr uint32_t MAGIC_REG = 0x40001000;

TEST(Detect, ChipIdSelectsTheClass) {
  DetectRig r;
  r.chip.security_info = security_info_20(5);
  r.chip.regs[0x3FCDF07C] = 3;  // USB-JTAG-serial console: _post_connect turns the watchdogs off
  auto l = r.detect();
  EXPECT_EQ(l->chip_name(), "VYN71-M5");
  EXPECT_FALSE(l->is_stub());
  EXPECT_FALSE(l->secure_download_mode);
  EXPECT_NE(r.out.out().find("Detecting chip type... VYN71-M5\n"), std::string::npos) << r.out.out();
  EXPECT_EQ(r.connections(), 1u);
  EXPECT_EQ(r.chip.writes.size(), 6u);
  EXPECT_EQ(l->port(), r.port);
}

TEST(Detect, ChipIdInSecureDownloadMode) {
  DetectRig r;
  r.chip.security_info = security_info_20(7);
  r.chip.secure_download_mode = true;
  auto l = r.detect();
  EXPECT_EQ(l->chip_name(), "VYN71-M7(beta)");
  EXPECT_TRUE(l->secure_download_mode);
  EXPECT_EQ(r.connections(), 1u);
}

TEST(Detect, ShortSecurityReplySwitchesToMagicWithoutReconnecting) {
  DetectRig r;
  r.chip.security_info = security_info_12();
  r.chip.regs[MAGIC_REG] = 0x000007C6;
  auto l = r.detect();
  EXPECT_EQ(l->chip_name(), "VYN71-T4");
  EXPECT_EQ(r.connections(), 1u);
  EXPECT_NE(r.out.out().find("Detecting chip type... Unsupported detection protocol, switching and trying "
                             "again...\nDetecting chip type... VYN71-T4\n"),
            std::string::npos)
      << r.out.out();
}

TEST(Detect, RefusedSecurityInfoReconnectsThenReadsMagic) {
  // the older chips, which answer no chip ID
  for (auto [magic, name] : {std::pair{0x00F01D83u, "VYN71"}, {0xFFF0C101u, "VYN5170"}}) {
    DetectRig r;
    r.chip.regs[MAGIC_REG] = magic;
    auto l = r.detect();
    EXPECT_EQ(l->chip_name(), name);
    EXPECT_EQ(r.connections(), 2u);
  }
  // a refusal inside the magic method means Secure Download Mode
  DetectRig r;
  r.chip.regs[MAGIC_REG] = 0;  // VYN71-Q7, whose chip ID check is refused as well
  EXPECT_NE(r.error().find("Need to manually specify the chip."), std::string::npos);
}

TEST(Detect, SecureDownloadModeWithoutChipIdNeedsTheChipNamed) {
  DetectRig r;
  r.chip.security_info = security_info_12();
  r.chip.secure_download_mode = true;
  EXPECT_EQ(r.error(),
            "Unsupported Command Error received. Probably this means Secure Download Mode is enabled, "
            "autodetection will not work. Need to manually specify the chip.");
}

TEST(Detect, UnknownChipIdOrMagic) {
  {
    DetectRig r;
    r.chip.security_info = security_info_20(99);
    EXPECT_EQ(r.error(),
              "Unexpected chip ID value 99. Failed to autodetect chip type.\n"
              "Probably it is unsupported by this version of quarvel.");
  }
  {
    DetectRig r;
    r.chip.regs[MAGIC_REG] = 0x00012345;
    EXPECT_EQ(r.error(),
              "Unexpected chip magic value 0x00012345. Failed to autodetect chip type.\n"
              "Probably it is unsupported by this version of quarvel.");
  }
}

TEST(Detect, RunningStubIsReturnedAsStubLoader) {
  DetectRig r;
  r.chip.stub_running = true;
  r.chip.status_bytes = 2;
  r.chip.security_info = security_info_20(9);
  auto l = r.detect();
  EXPECT_TRUE(l->is_stub());
  EXPECT_TRUE(l->sync_stub_detected);
  EXPECT_EQ(l->chip_name(), "VYN71-T6");
  EXPECT_NE(r.out.out().find("Detecting chip type... VYN71-T6\n"), std::string::npos);
}

TEST(Detect, RunningStubGetsThePostConnectWritesInItsOwnFraming) {
  // A stub left running on a USB-JTAG-serial console answers with two status bytes; the
  // new object has not synchronised itself, so the watchdogs are switched off again.
  DetectRig r;
  r.chip.stub_running = true;
  r.chip.status_bytes = 2;
  r.chip.security_info = security_info_20(7);
  r.chip.regs[0x3FCDF07C] = 3;
  auto l = r.detect();
  // the stub it shares with VYN71-M5 does not make it a VYN71-M5
  EXPECT_EQ(l->chip_name(), "VYN71-M7(beta)");
  EXPECT_EQ(l->def().IMAGE_CHIP_ID, 7u);
  EXPECT_NE(r.out.out().find("Detecting chip type... VYN71-M7(beta)\n"), std::string::npos) << r.out.out();
  EXPECT_TRUE(l->sync_stub_detected);
  EXPECT_EQ(r.chip.writes.size(), 0u);  // VYN71-M7(beta) does not touch the watchdogs
  DetectRig m5;
  m5.chip.stub_running = true;
  m5.chip.status_bytes = 2;
  m5.chip.security_info = security_info_20(5);
  m5.chip.regs[0x3FCDF07C] = 3;
  auto l5 = m5.detect();
  EXPECT_TRUE(l5->is_stub());
  EXPECT_EQ(m5.chip.writes.size(), 6u);
  EXPECT_EQ(m5.connections(), 1u);
}

TEST(Detect, RunningStubOverUsbOtgKeepsTheBlockSizesOfItsChip) {
  // Found running, a stub is sized as one that was just uploaded: VYN71-T6 shrinks both
  // block sizes over USB-OTG, VYN71-T6(beta2)'s stub keeps its full ones.
  const struct {
    uint32_t chip_id;
    uint32_t ram_block, write_size;
  } cases[] = {{9, 0x800, 0x800}, {4, 0x1800, 0x4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip_id);
    DetectRig r;
    r.chip.stub_running = true;
    r.chip.status_bytes = 2;
    r.chip.security_info = security_info_20(c.chip_id);
    r.chip.regs[0x3FCEF14C] = 3;  // USB-OTG console
    auto l = r.detect();
    EXPECT_TRUE(l->is_stub());
    EXPECT_EQ(l->vyn_ram_block(), c.ram_block);
    EXPECT_EQ(l->flash_write_size(), c.write_size);
  }
}

}  // namespace
}  // namespace quarvel
