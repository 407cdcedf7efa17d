#include "quarvel/cmds/transfer_compression.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/util.hpp"

#ifdef QUARVEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace quarvel::cmds {

namespace {

#ifdef QUARVEL_HAVE_LIBDEFLATE
// The encoder's strongest level; its output is a plain zlib stream.
constexpr int BEST_LEVEL = 12;
#endif
// Larger files fit no flash the stub writes; they are left to the command, which refuses
// them before reading them.
constexpr uint64_t EARLY_LIMIT = 16 << 20;

// The output buffers are left uninitialised: only the pages the compressor writes become
// resident, so the worst-case bound of a large file does not cost its whole size in memory.
// `release`, when given, is freed once compressed, before the result is copied out.
Bytes zlib_level9(const Bytes& data, Bytes* release) {
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::unique_ptr<uint8_t[]> buf(new uint8_t[len]);
  if (compress2(buf.get(), &len, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
    throw FatalError("Compressing the data to write failed");
  if (release) Bytes().swap(*release);
  return Bytes(buf.get(), buf.get() + len);
}

Bytes best(const Bytes& data, Bytes* release) {
#ifndef QUARVEL_HAVE_LIBDEFLATE
  (void)data;
  (void)release;
  throw FatalError("--compress-level best is not available in this build of quarvel");
#else
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(BEST_LEVEL),
                                                                             libdeflate_free_compressor);
  if (!c) throw FatalError("Compressing the data to write failed");
  const size_t bound = libdeflate_zlib_compress_bound(c.get(), data.size());
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bound]);
  const size_t len = libdeflate_zlib_compress(c.get(), data.data(), data.size(), buf.get(), bound);
  if (len == 0) throw FatalError("Compressing the data to write failed");
  c.reset();
  if (release) Bytes().swap(*release);
  return Bytes(buf.get(), buf.get() + len);
#endif
}

Bytes compress(const Bytes& data, CompressLevel level, Bytes* release) {
  return level == CompressLevel::Best ? best(data, release) : zlib_level9(data, release);
}

bool worth_reading_early(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= EARLY_LIMIT;
}

Bytes read_whole(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) throw FatalError("Cannot read " + path);
  Bytes data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.insert(data.end(), buf, buf + n);
  if (std::ferror(f.get())) throw FatalError("Cannot read " + path);
  return data;
}

std::mutex current_mutex;
std::shared_ptr<EarlyCompression>& current_slot() {
  static std::shared_ptr<EarlyCompression> slot;
  return slot;
}

}  // namespace

Bytes compress_for_transfer(const Bytes& data, CompressLevel level) { return compress(data, level, nullptr); }

struct EarlyCompression::State {
  struct Job {
    uint32_t address = 0;
    std::string name;
    std::string path;
    std::string input;  // MD5 of the bytes that were compressed
    Bytes output;
    bool done = false;
    bool ok = false;
    bool taken = false;
  };
  CompressLevel level = CompressLevel::Zlib9;
  std::vector<Job> jobs;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> cancelled{false};
  std::thread worker;

  void run() {
    for (Job& job : jobs) {
      bool ok = false;
      std::string input;
      Bytes output;
      if (!cancelled) {
        try {
          Bytes data = pad_to(read_whole(job.path), 4);
          if (!data.empty()) {
            input = md5_hex(data);
            output = compress(data, level, &data);
            ok = true;
          }
        } catch (const std::exception&) {
          // The command reads and compresses the file itself and reports what goes wrong.
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      job.ok = ok;
      job.input = input;
      job.output = std::move(output);
      job.done = true;
      changed.notify_all();
    }
  }
};

EarlyCompression::EarlyCompression() : state_(std::make_unique<State>()) {}

EarlyCompression::~EarlyCompression() {
  state_->cancelled = true;
  if (state_->worker.joinable()) state_->worker.join();
}

std::shared_ptr<EarlyCompression> EarlyCompression::start(const WriteFlashOptions& options) {
  if (!options.compresses() || options.encrypt) return nullptr;

  std::shared_ptr<EarlyCompression> early(new EarlyCompression());
  State& s = *early->state_;
  s.level = options.compress_level;
  for (const AddrFilename& p : options.files) {
    if (p.path.empty() || !worth_reading_early(p.path)) continue;
    State::Job job;
    job.address = p.address;
    job.name = p.name;
    job.path = p.path;
    s.jobs.push_back(std::move(job));
  }
  if (s.jobs.empty()) return nullptr;
  s.worker = std::thread([&s] { s.run(); });
  return early;
}

std::optional<Bytes> EarlyCompression::take(uint32_t address, const std::string& name, const std::string& md5_hex,
                                            CompressLevel level) {
  State& s = *state_;
  if (level != s.level) return std::nullopt;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (State::Job& job : s.jobs) {
    if (job.taken || job.address != address || job.name != name) continue;
    s.changed.wait(lock, [&] { return job.done; });
    job.taken = true;
    // Header patching or a file changed since may have altered the bytes.
    if (!job.ok || job.input != md5_hex) return std::nullopt;
    return std::move(job.output);
  }
  return std::nullopt;
}

EarlyCompression* current_early_compression() {
  std::lock_guard<std::mutex> lock(current_mutex);
  return current_slot().get();
}

std::shared_ptr<void> prepare_write_flash(const WriteFlashOptions& options) {
  std::shared_ptr<EarlyCompression> early = EarlyCompression::start(options);
  if (!early) return nullptr;
  {
    std::lock_guard<std::mutex> lock(current_mutex);
    current_slot() = early;
  }
  // Released when the device operation ends: the worker is stopped and joined then.
  return std::shared_ptr<void>(nullptr, [](void*) {
    std::shared_ptr<EarlyCompression> old;
    std::lock_guard<std::mutex> lock(current_mutex);
    old = std::move(current_slot());
  });
}

}  // namespace quarvel::cmds
