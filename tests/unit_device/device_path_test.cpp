/*
 * Checks helpers and commands that sit between the command line and the loader: SPI pin packing,
 * flash recognition by JEDEC ID, security flags, memory dumps and the serial port search. The
 * DeviceTest cases run a loader against a scripted peer; those about flash preset the cached ID,
 * while the dump test gives the peer a reply rule and then examines the file system. The port
 * search tests use paths that do not exist and judge the outcome by return value or exception and
 * by the captured console text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "device_fixture.hpp"
#include "printing_events.hpp"
#include "quarvel/cli/device_setup.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/cmds/security_flags.hpp"
#include "quarvel/session/flash_size.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::devtest {
namespace {

TEST(DefineSpiConn, TextAndAttachWord) {
  // Pins come as CLK, Q, D, HD, CS, but CS sits below HD in the word: the shifts are 0, 6, 12, 24
  // and 18. These pins give 0x0B408446.
  const std::array<uint32_t, 5> pins{6, 17, 8, 11, 16};
  auto [text, value] = _define_spi_conn(pins);
  EXPECT_EQ(text, "CLK:6, Q:17, D:8, HD:11, CS:16");
  EXPECT_EQ(value, (11u << 24) | (16u << 18) | (8u << 12) | (17u << 6) | 6u);
  EXPECT_EQ(_define_spi_conn(std::array<uint32_t, 5>{}).second, 0u);
}

TEST_F(DeviceTest, XmcRecognitionBounds) {
  struct Case {
    uint32_t id;
    bool xmc;
  };
  // The low byte must be 0x20, and the middle byte decides which top bytes pass. With 0x40, 0x13
  // and 0x20 pass while 0x12 and 0x21 do not; with 0x41, 0x17 passes and 0x16 does not.
  for (const Case& c : {Case{0x134020, true}, Case{0x204020, true}, Case{0x124020, false}, Case{0x214020, false},
                        Case{0x174120, true}, Case{0x164120, false}, Case{0x155020, true}, Case{0x175020, false},
                        Case{0x16401F, false}, Case{0x164220, false}}) {
    rom->cache.flash_id = c.id;
    EXPECT_EQ(is_xmc_chip_strict(*rom), c.xmc) << std::hex << c.id;
  }
  EXPECT_TRUE(peer->requests.empty()) << "the cached JEDEC ID is used";
}

TEST_F(DeviceTest, DetectFlashSizeReportsOnlyWhenAskedToDetect) {
  // The top byte is the size code: 0x16 is 22, and 1 << 22 bytes is 4MB.
  rom->cache.flash_id = 0x164020;
  {
    ScopedConsoleCapture out;
    EXPECT_EQ(detect_flash_size(*rom, true), "4MB");
    EXPECT_EQ(out.out(), "Auto-detected Flash size: 4MB\n");
  }
  // Size code 0xFF is unknown: without the flag the result is a silent nullopt, with it a warning
  // and the 4MB default.
  rom->cache.flash_id = 0xFFFFFF;
  {
    ScopedConsoleCapture out;
    EXPECT_EQ(detect_flash_size(*rom), std::nullopt);
    EXPECT_EQ(out.out(), "");
    EXPECT_EQ(detect_flash_size(*rom, true), "4MB");
    EXPECT_EQ(out.out(),
              "Warning: Could not auto-detect Flash size (FlashID=0xffffff, SizeID=0xff), defaulting to 4MB\n");
  }
  rom->secure_download_mode = true;
  EXPECT_EQ(detect_flash_size(*rom), std::nullopt);
  // The cached ID is still the one that gave the 4MB default above, so it is the mode that turns
  // the answer into an error.
  EXPECT_THROW(detect_flash_size(*rom, true), FatalError);
}

// 0x12 and 0x1C are exponents: 1 << 0x12 is 256KB and 1 << 0x1C is 256MB. 0x32 and 0x3A follow the
// same rule after subtracting 0x20, while 0x20 itself does not. 0x1D and 0x3B have no entry.
TEST(DetectedFlashSizes, ThreeFamiliesOfCodes) {
  EXPECT_EQ(DETECTED_FLASH_SIZES().size(), 23u);
  EXPECT_EQ(detected_flash_size(0x12), "256KB");
  EXPECT_EQ(detected_flash_size(0x1C), "256MB");
  EXPECT_EQ(detected_flash_size(0x20), "64MB");
  EXPECT_EQ(detected_flash_size(0x32), "256KB");
  EXPECT_EQ(detected_flash_size(0x3A), "64MB");
  EXPECT_EQ(detected_flash_size(0x1D), std::nullopt);
  EXPECT_EQ(detected_flash_size(0x3B), std::nullopt);
}

// 0x89 sets bits 0, 3 and 7. An unknown name throws, so a misspelt flag is not mistaken for a
// cleared one.
TEST(SecurityFlags, NamedBitsAndUnknownNames) {
  EXPECT_TRUE(cmds::get_security_flag_status("HARD_DIS_JTAG", 0x89));
  EXPECT_FALSE(cmds::get_security_flag_status("SOFT_DIS_JTAG", 0x89));
  EXPECT_THROW(cmds::get_security_flag_status("NO_SUCH_FLAG", 0), std::invalid_argument);
}

// dump_mem writes its file only when complete, by renaming a finished file into place.
// That must not turn a link into a file of its own or swap a pipe for a regular file.
TEST_F(DeviceTest, DumpMemWritesThroughLinksAndIntoPipes) {
  namespace fs = std::filesystem;
  // Each word read holds its own address.
  peer->on_request = [](const Request& r) -> std::optional<Reply> {
    if (r.op == VYNLoader::VYN_READ_REG) return Reply{get32(r.data, 0), {0, 0}};
    return Reply{};
  };
  const fs::path dir = fs::path(test_stub_dir()) / "dumps";
  fs::create_directories(dir);
  const Bytes expected = words({0x3FC90000, 0x3FC90004});
  auto dump_to = [&](const fs::path& file) {
    ScopedConsoleCapture quiet;
    cmds::dump_mem(*rom, cmds::DumpMemOptions{0x3FC90000, 8, file.string()});
  };
  auto contents = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case& c : {Case{"existing target", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path real = dir / (std::string(c.name) + ".bin"), link = dir / (std::string(c.name) + ".lnk");
    // Leftovers of an earlier run must go, because create_symlink fails on an existing name.
    fs::remove(real);
    fs::remove(link);
    if (c.existing) {
      std::ofstream(real) << "old";
      fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    }
    // A relative target, resolved from the link's folder and not from the working directory.
    fs::create_symlink(real.filename(), link);
    dump_to(link);
    EXPECT_TRUE(fs::is_symlink(link)) << "the link is kept";
    EXPECT_EQ(contents(real), expected);
    if (c.existing) {
      // A file renamed into place has its own mode unless the old one is carried over.
      EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  const fs::path fifo = dir / "pipe";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both ends are held open here, so nothing blocks and the read below ends once the dump
  // has closed its end, whatever the dump did with the name.
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  // Opened after the read end, since opening a pipe for writing blocks until there is a reader.
  const int wr = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(wr, 0);
  // Eight bytes fit in the pipe's buffer, so the dump can finish before reading starts.
  dump_to(fifo);
  ::close(wr);
  Bytes through_pipe;
  uint8_t buf[64];
  for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) through_pipe.insert(through_pipe.end(), buf, buf + n);
  ::close(rd);
  EXPECT_EQ(through_pipe, expected);
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the pipe is still a pipe";
  // The five are two .bin files, two links and the pipe.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5) << "no temporary file left";
}

TEST(PortSearch, TriesFromTheHighestNameAndReportsEachFailure) {
  const std::vector<std::string> ports = {"/nonexistent/quarvel-a", "/nonexistent/quarvel-b"};
  ScopedConsoleCapture out;
  // Port b is last in the list but tried first. With no port named, failure on both gives nullptr
  // and no exception.
  EXPECT_EQ(get_default_connected_device(ports, std::nullopt, 1, 115200, "vyn71m5", false, "no_reset", LinkContext{},
                                         printed_events()),
            nullptr);
  const std::string& o = out.out();
  const auto b = o.find("Serial port /nonexistent/quarvel-b\n/nonexistent/quarvel-b failed to connect: Could not open");
  const auto a = o.find("Serial port /nonexistent/quarvel-a\n/nonexistent/quarvel-a failed to connect: Could not open");
  // Both must be found before comparing: npos is the largest value, so a missing a would pass
  // EXPECT_LT.
  ASSERT_NE(b, std::string::npos) << o;
  ASSERT_NE(a, std::string::npos) << o;
  EXPECT_LT(b, a);
}

// When the caller names the port, its error is thrown, without the "failed to connect" line that
// the search prints.
TEST(PortSearch, NamedPortFailurePropagates) {
  ScopedConsoleCapture out;
  EXPECT_THROW(get_default_connected_device({"/nonexistent/quarvel-a"}, std::string("/nonexistent/quarvel-a"), 1,
                                            115200, "auto", false, "no_reset", LinkContext{}),
               FatalError);
  EXPECT_EQ(out.out().find("failed to connect"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::devtest
