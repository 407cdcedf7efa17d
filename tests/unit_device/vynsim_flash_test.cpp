// The flash write and read primitives against the virtual chip: a 1 MiB read streamed
// by the stub, compressed and plain writes checked by digest and by the chip's flash
// contents, and the stream's digest fault.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "device_fixture.hpp"
#include "printing_events.hpp"
#include "quarvel/cli/device_setup.hpp"
#include "quarvel/session/detect_chip.hpp"
#include "quarvel/session/session.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/digest.hpp"

// Drives the library against a separate simulator process and checks what really reached its
// flash. The fixture fills a flash file with seeded random bytes, starts the process on it, reads
// the port name from the process's output and connects a loader there, with the stub running if
// the test wants it. Tests then go in at one of three levels: the loader's own flash commands, the
// device path that a command runs in, or a session that takes the loader over. Results are judged
// by digests asked of the chip, by the flash file read directly, and by console text or logs. The
// flash file has to exist before the process starts, and the loader has to go before the process
// does.
extern char** environ;

namespace quarvel::devtest {
namespace {
namespace fs = std::filesystem;

std::string vynsim_path() {
  // A variable that is set but empty counts as unset; the fallback is the program beside
  // QUARVEL_BIN.
  if (const char* p = std::getenv("VYNSIM_BIN"); p && *p) return p;
  return (fs::path(QUARVEL_BIN).parent_path() / "vynsim").string();
}

// One vynsim process on a pseudo-terminal, stopped when the object goes.
class SimProcess {
 public:
  // Returns only once the child has printed its first line, which is taken as the port name, so a
  // constructed object can be connected to at once.
  explicit SimProcess(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), vynsim_path());
    // The pointers lead into the strings of args, so args must not change between here and the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // posix_spawn returns its error number instead of setting errno, so rc is what tells of a
    // failed start.
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + args[0]);
    }
    // Reads byte by byte up to the newline. A child that exits without printing ends the loop
    // through end of file, which can arrive only because the parent has closed its own copy of the
    // write end.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port_ += c;
    ::close(out[0]);
    if (port_.empty()) throw std::runtime_error("vynsim printed no port");
  }
  // Waiting after the signal reaps the child and makes sure it no longer uses its files when the
  // fixture deletes their folder.
  ~SimProcess() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::string port_;
};

// The same seed gives the same bytes on every run, so a failure can be repeated.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A file that cannot be opened gives empty Bytes, not an exception.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class VynsimFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("quarvel_vynsim_flash_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // This program's stub folder is a scratch one; give it the real image of the chip.
    fs::copy_file(
        fs::path(TEST_SOURCE_DIR) / ".." / "src" / "quarvel" / "targets" / "stub_flasher" / "stub_flasher_71m5.json",
        fs::path(test_stub_dir()) / "stub_flasher_71m5.json", fs::copy_options::overwrite_existing);
  }
  // Each test calls this itself, since the simulator's options differ. Without the stub, rom is
  // connected but stub stays null.
  void start(std::vector<std::string> extra = {}, bool with_stub = true) {
    flash_file = dir / "flash.bin";
    // The data that tests write comes from other seeds than 7, so a write that did nothing cannot
    // pass by finding its bytes already there.
    contents = random_bytes(4 * 1024 * 1024, 7);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // simulator is given the file.
    std::ofstream(flash_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    std::vector<std::string> args = {
        "--chip", "vyn71m5", "--flash-file", flash_file.string(), "--log", (dir / "log.jsonl").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim = std::make_unique<SimProcess>(args);
    ScopedConsoleCapture quiet;
    rom = detect_chip(sim->port());
    if (with_stub) {
      rom->run_stub();
      stub = rom.get();
    }
  }
  // The order matters: the loader goes before the process whose port it uses, and the folder last
  // because the process keeps its flash and log there.
  void TearDown() override {
    stub = nullptr;
    rom.reset();
    sim.reset();
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir, flash_file;
  Bytes contents;
  std::unique_ptr<SimProcess> sim;
  std::unique_ptr<VYNLoader> rom;
  VYNLoader* stub = nullptr;  // the same loader once the stub runs
};

TEST_F(VynsimFlash, OneMebibyteReadReturnsExactlyTheFlash) {
  start();
  const uint32_t offset = 0x10000, length = 1024 * 1024;
  uint64_t last = 0;
  size_t calls = 0;
  Bytes got = stub->read_flash(offset, length, [&](uint64_t n, uint64_t total) {
    EXPECT_EQ(total, length);
    EXPECT_GE(n, last);
    last = n;
    ++calls;
  });
  ASSERT_EQ(got.size(), length);
  EXPECT_TRUE(got == Bytes(contents.begin() + offset, contents.begin() + offset + length));
  EXPECT_EQ(last, length);
  // 1 MiB in steps of 4096 is 256 calls, and one more makes 257. The callback accepts a repeated
  // count, but never a falling one.
  EXPECT_EQ(calls, length / 4096 + 1);
  // The stub answers commands again after the digest frame.
  EXPECT_EQ(stub->flash_md5sum(offset, length), md5_hex(got));
}

TEST_F(VynsimFlash, WrongStreamDigestIsReported) {
  start({"--read-digest-wrong"});
  try {
    stub->read_flash(0, 8192);
    FAIL();
  } catch (const FatalError& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("Digest mismatch: expected ", 0), 0u) << e.what();
  }
}

TEST_F(VynsimFlash, CompressedWriteLandsInFlashAndMatchesItsDigest) {
  start();
  const Bytes data = random_bytes(100000, 3);
  // Starts as the worst-case size that the buffer needs; compress2 replaces it with the real
  // length, to which z is then cut.
  uLongf clen = compressBound(data.size());
  Bytes z(clen);
  ASSERT_EQ(compress2(z.data(), &clen, data.data(), data.size(), 9), Z_OK);
  z.resize(clen);

  ScopedConsoleCapture quiet;
  const uint32_t offset = 0x40000;
  const uint32_t blocks =
      stub->flash_defl_begin(static_cast<uint32_t>(data.size()), static_cast<uint32_t>(z.size()), offset);
  const uint32_t bs = stub->flash_write_size();
  // The block count is that of the compressed bytes, rounded up, not of the data they expand to.
  ASSERT_EQ(blocks, (z.size() + bs - 1) / bs);
  for (uint32_t seq = 0; seq < blocks; ++seq) {
    const size_t from = static_cast<size_t>(seq) * bs;
    stub->flash_defl_block(Bytes(z.begin() + from, z.begin() + std::min(z.size(), from + bs)), seq);
  }
  stub->flash_defl_finish(false);
  // The digest is over the uncompressed length, as the chip sees its flash. The file comparison
  // below does not depend on the chip's answer.
  EXPECT_EQ(stub->flash_md5sum(offset, static_cast<uint32_t>(data.size())), md5_hex(data));
  const Bytes flash_now = read_file(flash_file);
  EXPECT_TRUE(Bytes(flash_now.begin() + offset, flash_now.begin() + offset + data.size()) == data);
}

TEST_F(VynsimFlash, PlainBlockRefusedOnceIsRetriedAndEraseRegionClears) {
  start({"--fail-block", "1"});  // the first flash data block is refused once
  ScopedConsoleCapture quiet;
  const Bytes block = random_bytes(stub->flash_write_size(), 5);
  ASSERT_EQ(stub->flash_begin(static_cast<uint32_t>(block.size()), 0x80000), 1u);
  stub->flash_block(block, 0);
  stub->flash_finish(false);
  // The block was passed to flash_block once, so a match here means that the call itself sent it
  // again after the refusal.
  EXPECT_EQ(stub->flash_md5sum(0x80000, static_cast<uint32_t>(block.size())), md5_hex(block));
  // Without this check the test would also pass if the simulator had never refused anything.
  const Bytes log = read_file(dir / "log.jsonl");
  EXPECT_NE(std::string(log.begin(), log.end()).find("\"failed_block\""), std::string::npos)
      << "the chip did refuse the first try";

  // Erased flash reads as 0xFF, so the expected digest is that of 0x1000 such bytes.
  stub->erase_region(0x80000, 0x1000);
  EXPECT_EQ(stub->flash_md5sum(0x80000, 0x1000), md5_hex(Bytes(0x1000, 0xFF)));
}

// The device path run on a loader that a program using the library connected itself.
const Options* seen_args = nullptr;
DeviceState seen_state;
// Stands in for a command. It keeps the address of the options, to show that the caller's own
// object is passed on, and a copy of the state, which can be examined after the run.
void record_args(VYNLoader&, const Options& args, const DeviceState& state) {
  seen_args = &args;
  seen_state = state;
}
void fail_midway(VYNLoader&, const Options&, const DeviceState&) { throw FatalError("midway"); }

TEST_F(VynsimFlash, DevicePathOnTheCallersLoader) {
  start({"--flash-id", "0x1240EF"}, false);  // 256KB
  Options args;
  args.operation = "read_flash";
  args.set("port", sim->port());
  args.set("after", std::string("no_reset_stub"));
  args.set("address", int64_t{0x3F000});
  args.set("size", SizeAll{});
  args.set("flash_size", std::string("keep"));
  std::string out;
  {
    ScopedConsoleCapture cap;
    run_device_operation(args, record_args, rom.get(), nullptr, printed_events());
    out = cap.out();
  }
  ASSERT_EQ(seen_args, &args);
  // "all" from 0x3F000 on a 256KB flash is the last 0x1000 bytes; the record keeps "all".
  EXPECT_EQ(seen_state.size, 0x1000);
  EXPECT_TRUE(std::holds_alternative<SizeAll>(args.raw("size")));
  EXPECT_FALSE(seen_state.without_stub);
  EXPECT_NE(out.find("Chip is VYN71-M5"), std::string::npos) << out;
  // One search for three joined lines checks their order and that nothing is printed between them.
  EXPECT_NE(out.find("Stub running...\nConfiguring flash size...\nDetected flash size: 256KB\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Found "), std::string::npos) << "a named port needs no port search";
  EXPECT_TRUE(rom->port()->is_open()) << "the caller's port stays open";
  EXPECT_TRUE(rom->is_stub()) << "the caller's loader is the one that talks to the stub now";
}

TEST_F(VynsimFlash, DevicePathOnTheCallersStubLoaderDoesNotUploadAgain) {
  start({}, true);
  Options args;
  args.operation = "flash_id";
  args.set("port", sim->port());
  args.set("after", std::string("no_reset_stub"));
  std::string out;
  {
    ScopedConsoleCapture cap;
    run_device_operation(args, record_args, stub, nullptr, printed_events());
    out = cap.out();
  }
  EXPECT_EQ(out.find("Uploading stub"), std::string::npos) << out;
  EXPECT_NE(out.find("Stub is already running. No upload is necessary."), std::string::npos) << out;
  EXPECT_NE(out.find("Staying in flasher stub."), std::string::npos) << out;
  EXPECT_TRUE(stub->port()->is_open());
}

TEST_F(VynsimFlash, FailingCommandStillClosesItsFilesAndSkipsTheAfterAction) {
  start({}, false);
  const fs::path f = dir / "in.bin";
  std::ofstream(f) << "data";
  std::shared_ptr<std::FILE> file(std::fopen(f.c_str(), "rb"), std::fclose);
  // Tells whether the file still has an owner without being one itself.
  std::weak_ptr<std::FILE> watch = file;
  Options args;
  args.operation = "write_flash";
  args.set("port", sim->port());
  args.set("no_stub", true);
  // The handle is moved in, so args holds the only lasting reference. As args is still alive when
  // the watch is checked, the run itself must have let go of the file.
  args.set("addr_filename", std::vector<AddrFilename>{{0x10000, f.string(), f.string(), std::move(file)}});
  std::string out;
  {
    ScopedConsoleCapture cap;
    EXPECT_THROW(run_device_operation(args, fail_midway, rom.get(), nullptr, printed_events()), FatalError);
    out = cap.out();
  }
  EXPECT_TRUE(watch.expired()) << "the pair file was closed";
  EXPECT_EQ(out.find("Hard resetting"), std::string::npos);
  // Shows that the run got as far as setting up the flash, so the error came from the command and
  // not from connecting.
  EXPECT_NE(out.find("Enabling default SPI flash mode..."), std::string::npos) << out;
}

// A session driven the way a program linking the library drives it: no options record.
struct Reported {
  uint64_t done, total;
  uint32_t block, blocks;
};

TEST_F(VynsimFlash, SessionWritesThroughTheRomInPlainBlocksAndPadsTheLastWord) {
  start({}, false);
  // Declared before the session, so that it outlives the session reporting to it.
  EventLog log;
  Session session({}, log);
  // The session owns the loader from here and rom is null, so the test reaches the loader through
  // session.loader().
  session.adopt(std::move(rom));
  session.attach_flash(std::nullopt, true);
  // 5001 is no multiple of 4: three bytes of padding make it 5004, the total that progress
  // reports.
  const Bytes data = random_bytes(5001, 11);
  std::vector<Reported> seen;
  const BlocksWritten written = session.write_flash(0x20000, data, [&](uint64_t d, uint64_t t, uint32_t b, uint32_t n) {
    seen.push_back({d, t, b, n});
  });

  const uint32_t bs = session.loader().flash_write_size();
  // Rounded up: with blocks of 0x400 bytes, for example, 5004 bytes take 5 blocks.
  const uint32_t blocks = (5004 + bs - 1) / bs;
  ASSERT_EQ(seen.size(), blocks);
  for (uint32_t i = 0; i < blocks; ++i) {
    // The count is of bytes before the current block, so the first report says 0, while block
    // numbers start at 1.
    EXPECT_EQ(seen[i].done, uint64_t{i} * bs);
    EXPECT_EQ(seen[i].total, 5004u);
    EXPECT_EQ(seen[i].block, i + 1);
    EXPECT_EQ(seen[i].blocks, blocks);
  }
  // With blocks of 0x400 this would be 5120 bytes written for 5004 sent, as the last block is
  // filled up.
  EXPECT_EQ(written.bytes, uint64_t{blocks} * bs);  // plain blocks go whole
  EXPECT_EQ(written.sent, 5004u);
  const Bytes flash_now = read_file(flash_file);
  EXPECT_TRUE(Bytes(flash_now.begin() + 0x20000, flash_now.begin() + 0x20000 + 5001) == data);
  // The flash held random bytes here before, so three 0xFF in a row show that the padding was
  // written.
  EXPECT_TRUE(Bytes(flash_now.begin() + 0x20000 + 5001, flash_now.begin() + 0x20000 + 5004) == Bytes(3, 0xFF));
  EXPECT_NE(log.find("spi_attach"), nullptr);
}

TEST_F(VynsimFlash, SessionReportsABlockTheStubRefusesWithItsKindAndStatus) {
  start({"--fail-block", "2:0xC100:all"}, false);
  Session session;
  session.adopt(std::move(rom));
  ASSERT_EQ(session.start_stub(), StubStart::uploaded);
  EXPECT_TRUE(session.loader().is_stub());
  // A second call is harmless: it reports the running stub instead of uploading again.
  EXPECT_EQ(session.start_stub(), StubStart::already_running);
  try {
    // Random bytes hardly compress, so the write still takes several blocks and gets to the one
    // that is refused.
    session.write_flash(0x40000, random_bytes(100000, 13));
    FAIL() << "the refused block went unnoticed";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::refused) << e.what();
    // Comparing with an optional also fails if the error carries no status at all.
    EXPECT_EQ(e.chip_status(), std::optional<uint16_t>(0xC100));
  }
}

}  // namespace
}  // namespace quarvel::devtest
