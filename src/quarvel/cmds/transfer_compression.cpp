/*
 * Produces the zlib streams for write_flash, either on demand or ahead of time on a worker thread.
 * The worker goes through the files in order, reading and then compressing each, and announces
 * both stages through a condition variable. The command side collects the padded bytes with file
 * and the compressed bytes with take, each waiting for its stage. Errors on the worker become
 * missing results instead of exceptions. The preparation step publishes the running object as the
 * current one, and releasing its handle withdraws it.
 */
#include "quarvel/cmds/transfer_compression.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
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

// The output is grown as the compressor fills it, within room reserved for the worst
// case: only what it writes becomes resident, and nothing is copied out at the end.
Bytes zlib_level9(const Bytes& data) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw FatalError("Compressing the data to write failed");
  // Calls deflateEnd on every way out, including a throw while the output grows.
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, deflateEnd);
  Bytes out;
  out.reserve(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  constexpr size_t STEP = 1 << 20;
  int rc = Z_OK;
  while (rc == Z_OK) {
    const size_t at = out.size();
    // Adds at most 1 MiB a round and never passes the reserved capacity, so the buffer is not
    // reallocated: 2.5 MiB of room is opened as 1, 2, then 2.5.
    out.resize(std::min(out.capacity(), at + STEP));
    z.next_out = out.data() + at;
    z.avail_out = static_cast<uInt>(out.size() - at);
    rc = deflate(&z, Z_FINISH);
    // Cuts off what deflate left unused, so the size is again the end of the stream.
    out.resize(out.size() - z.avail_out);
    // With no room left rc stays Z_OK, which the check below turns into an error.
    if (rc == Z_OK && out.size() == out.capacity()) break;
  }
  if (rc != Z_STREAM_END) throw FatalError("Compressing the data to write failed");
  return out;
}

Bytes best(const Bytes& data) {
#ifndef QUARVEL_HAVE_LIBDEFLATE
  (void)data;
  throw FatalError("--compress-level best is not available in this build of quarvel");
#else
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(BEST_LEVEL),
                                                                             libdeflate_free_compressor);
  if (!c) throw FatalError("Compressing the data to write failed");
  // Sized for the worst case, so a zero length below means failure and not a short buffer.
  Bytes out(libdeflate_zlib_compress_bound(c.get(), data.size()));
  const size_t len = libdeflate_zlib_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  if (len == 0) throw FatalError("Compressing the data to write failed");
  out.resize(len);
  // Data that shrinks a lot would otherwise keep the worst case's room.
  if (len < out.capacity() / 2) out.shrink_to_fit();
  return out;
#endif
}

Bytes compress(const Bytes& data, CompressLevel level) {
  return level == CompressLevel::Best ? best(data) : zlib_level9(data);
}

// Only regular files qualify: reading a pipe here would use up the bytes before the command could
// get them.
bool worth_reading_early(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= EARLY_LIMIT;
}

// Read with room for the padding, so that padding moves nothing.
std::shared_ptr<EarlyFile> read_padded(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) throw FatalError("Cannot read " + path);
  auto out = std::make_shared<EarlyFile>();
  Bytes& data = out->bytes;
  struct stat st {};
  // Three extra bytes cover the largest padding to a multiple of 4; a 5-byte file grows to 8. The
  // size is only a hint, since the loop reads to the end of the file.
  if (::fstat(::fileno(f.get()), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size) + 3);
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.insert(data.end(), buf, buf + n);
  // fread returns 0 both at the end and on an error, so the two are told apart here.
  if (std::ferror(f.get())) throw FatalError("Cannot read " + path);
  out->length = data.size();
  data = pad_to(std::move(data), 4);
  return out;
}

// Guards the slot's pointer only; the jobs behind it have their own mutex.
std::mutex current_mutex;
std::shared_ptr<EarlyCompression>& current_slot() {
  static std::shared_ptr<EarlyCompression> slot;
  return slot;
}

}  // namespace

Bytes compress_for_transfer(const Bytes& data, CompressLevel level) { return compress(data, level); }

// The job list must not change once the worker runs, because the worker and waiting callers hold
// references into it. The mutex covers the results and flags in each job, while level is set
// before the thread starts and then only read.
struct EarlyCompression::State {
  struct Job {
    uint32_t address = 0;
    std::string name;
    std::string path;
    std::string input;                      // MD5 of the bytes that were compressed
    std::shared_ptr<const EarlyFile> file;  // until handed to the command
    Bytes output;
    bool read = false;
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

  // Reads and compresses outside the lock, so callers are held up only for the stage they wait on.
  // After cancellation the remaining jobs are still marked read and done, so that no waiter is
  // left sleeping.
  void run() {
    for (Job& job : jobs) {
      std::shared_ptr<EarlyFile> file;
      if (!cancelled) {
        try {
          file = read_padded(job.path);
          if (file->bytes.empty())
            file.reset();
          else
            file->md5 = md5_hex(file->bytes);
        } catch (const std::exception&) {
          // The command reads the file itself and reports what goes wrong.
          file.reset();
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The worker keeps its own reference, so the command can take the file while it is still
        // being compressed.
        job.file = file;
        job.read = true;
        changed.notify_all();
      }
      bool ok = false;
      Bytes output;
      if (file && !cancelled) {
        try {
          output = compress(file->bytes, level);
          ok = true;
        } catch (const std::exception&) {
          // The command compresses the data itself and reports what goes wrong.
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      job.ok = ok;
      // Digest of the padded bytes, which take compares with the caller's digest.
      if (file) job.input = file->md5;
      job.output = std::move(output);
      job.done = true;
      changed.notify_all();
    }
  }
};

EarlyCompression::EarlyCompression() : state_(std::make_unique<State>()) {}

// The flag is checked only between steps, so a compression already under way finishes before the
// join returns. Joining first also keeps the state alive for as long as the thread uses it.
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
    // Files passed over here get no job, so later lookups for them find nothing.
    if (p.path.empty() || !worth_reading_early(p.path)) continue;
    State::Job job;
    job.address = p.address;
    job.name = p.name;
    job.path = p.path;
    s.jobs.push_back(std::move(job));
  }
  if (s.jobs.empty()) return nullptr;
  // Started only once the list is complete. The captured reference stays valid because the state
  // lives on the heap and the destructor joins.
  s.worker = std::thread([&s] { s.run(); });
  return early;
}

std::optional<Bytes> EarlyCompression::take(uint32_t address, const std::string& name, const std::string& md5_hex,
                                            CompressLevel level) {
  State& s = *state_;
  if (level != s.level) return std::nullopt;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (State::Job& job : s.jobs) {
    // Passing over taken jobs lets a pair listed twice collect a second result.
    if (job.taken || job.address != address || job.name != name) continue;
    s.changed.wait(lock, [&] { return job.done; });
    // Used up even when the digest check below rejects it, so asking again does not return this
    // job.
    job.taken = true;
    // Header patching or a file changed since may have altered the bytes.
    if (!job.ok || job.input != md5_hex) return std::nullopt;
    return std::move(job.output);
  }
  return std::nullopt;
}

std::shared_ptr<const EarlyFile> EarlyCompression::file(uint32_t address, const std::string& name) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (State::Job& job : s.jobs) {
    if (job.address != address || job.name != name) continue;
    s.changed.wait(lock, [&] { return job.read; });
    // Empties the job's reference as it hands the file out. A job with none left is passed over in
    // favour of a later match.
    if (job.file) return std::exchange(job.file, nullptr);
  }
  return nullptr;
}

// The pointer does not own the object; it is good only while the handle from prepare_write_flash
// is held.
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
    // Declared before the lock so that it is destroyed after it: joining the worker can take a
    // while and happens with the mutex already released.
    std::shared_ptr<EarlyCompression> old;
    std::lock_guard<std::mutex> lock(current_mutex);
    old = std::move(current_slot());
  });
}

}  // namespace quarvel::cmds
