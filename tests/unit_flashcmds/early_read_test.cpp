// A file that the early compression read is not read again by write_flash: the command
// sends the bytes the worker read, and proves them with the digest it took from there.
// The pair's handle and its path name different contents here, so what went over the
// wire tells who read the file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "quarvel/cmds/operations.hpp"
#include "quarvel/cmds/transfer_compression.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/util.hpp"
#include "unit_device/device_fixture.hpp"

namespace quarvel::devtest {
namespace {

Bytes noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % 7);  // compressible, so blocks are few
  return b;
}

class EarlyRead : public DeviceTest {
 protected:
  // Writes the pair through the stub, compressed; returns the data the blocks inflate to.
  Bytes write(const cmds::WriteFlashOptions& args, const Bytes& flash_holds) {
    const Md5Digest digest = md5(flash_holds);
    Bytes stream;
    peer->on_request = [&](const Request& r) {
      if (r.op == VYNLoader::VYN_FLASH_DEFL_DATA) stream.insert(stream.end(), r.data.begin() + 16, r.data.end());
      Reply rep;
      if (r.op == VYNLoader::VYN_SPI_FLASH_MD5) rep.data.insert(rep.data.begin(), digest.begin(), digest.end());
      return std::optional<Reply>(rep);
    };
    ScopedConsoleCapture quiet;
    cmds::write_flash(*stub(), args);
    Bytes out(flash_holds.size() + 64);
    uLongf len = out.size();
    EXPECT_EQ(uncompress(out.data(), &len, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    out.resize(len);
    return out;
  }
};

TEST_F(EarlyRead, TheCommandSendsWhatTheWorkerReadAndDigested) {
  const Bytes on_disk = noise(100001, 1), via_handle = noise(100001, 2);
  const auto path = std::filesystem::temp_directory_path() / ("quarvel-early-read-" + std::to_string(::getpid()));
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    ASSERT_TRUE(f);
    std::fwrite(on_disk.data(), 1, on_disk.size(), f.get());
  }
  std::shared_ptr<std::FILE> handle(std::tmpfile(), [](std::FILE* p) { std::fclose(p); });
  std::fwrite(via_handle.data(), 1, via_handle.size(), handle.get());
  std::rewind(handle.get());

  cmds::WriteFlashOptions args;
  args.files = {{0x10000, "a.bin", path.string(), handle}};
  args.flash.size = "4MB";
  args.compress = true;
  args.no_progress = true;

  // Without the early work the command reads the file through its handle...
  EXPECT_EQ(write(args, pad_to(via_handle, 4)), pad_to(via_handle, 4));
  // ...with it, only the worker reads it (by its path), and the command takes those bytes
  // and their digest; the chip's digest of them proves the write.
  {
    const std::shared_ptr<void> early = cmds::prepare_write_flash(args);
    ASSERT_TRUE(cmds::current_early_compression());
    EXPECT_EQ(write(args, pad_to(on_disk, 4)), pad_to(on_disk, 4));
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quarvel::devtest
