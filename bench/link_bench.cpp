// Host-side cost of the serial link: framing requests, deframing replies and whole
// command round trips, per MiB. "core_s_per_s_3Mbaud" is the share of one core the
// work takes while the line runs at 3 Mbaud (300,000 bytes a second): core-seconds per
// second of traffic, so 0.02 would be 2% of a core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "quarvel/link/slip.hpp"
#include "quarvel/loader/loader.hpp"

namespace {

using quarvel::Bytes;

// Serves a fixed byte string over and over; writes cost nothing but a reply.
class ReplayTransport : public quarvel::Transport {
 public:
  explicit ReplayTransport(Bytes data, bool replay_on_write = false)
      : data_(std::move(data)), replay_on_write_(replay_on_write) {}
  void rewind() { pos_ = 0; }
  const std::string& name() const override { return name_; }
  bool is_open() const override { return true; }
  void close() override {}
  uint32_t baudrate() const override { return baud_; }
  void set_baudrate(uint32_t b) override { baud_ = b; }
  quarvel::Timeout write_timeout() const override { return wt_; }
  void set_write_timeout(quarvel::Timeout t) override { wt_ = t; }
  size_t in_waiting() override { return data_.size() - pos_; }
  size_t read_within(uint8_t* buf, size_t size, quarvel::Timeout) override {
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void write(const uint8_t*, size_t) override {
    if (replay_on_write_) pos_ = 0;
  }
  void flush() override {}
  void reset_input_buffer() override { pos_ = data_.size(); }
  void reset_output_buffer() override {}
  void set_dtr(bool) override {}
  void set_rts(bool) override {}
  bool dtr() const override { return false; }
  bool rts() const override { return false; }

 private:
  std::string name_ = "replay";
  Bytes data_;
  size_t pos_ = 0;
  bool replay_on_write_;
  uint32_t baud_ = 115200;
  quarvel::Timeout wt_;
};

Bytes random_bytes(size_t n) {
  std::mt19937 rng(1);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

constexpr size_t kMiB = 1 << 20;

void report(benchmark::State& state, size_t bytes_per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
  // An inverted rate is time / value; with value = bytes / 300000 that is the core time
  // spent per second of 3 Mbaud traffic.
  state.counters["core_s_per_s_3Mbaud"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes_per_iteration) / 300000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FrameMiB(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  Bytes data = random_bytes(kMiB);
  Bytes out;
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += block) {
      quarvel::slip_frame(std::span<const uint8_t>(data.data() + off, block), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, kMiB);
}
BENCHMARK(BM_FrameMiB)->Arg(0x400)->Arg(0x4000);

void BM_DeframeMiB(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  Bytes data = random_bytes(kMiB);
  Bytes stream;
  for (size_t off = 0; off < data.size(); off += block) {
    Bytes f = quarvel::slip_frame(std::span<const uint8_t>(data.data() + off, block));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ReplayTransport port(stream);
  quarvel::Tracer quiet;
  for (auto _ : state) {
    port.rewind();
    quarvel::SlipReader reader(port, quiet);
    for (size_t n = 0; n < kMiB / block; ++n) benchmark::DoNotOptimize(reader.next());
  }
  report(state, kMiB);
}
BENCHMARK(BM_DeframeMiB)->Arg(0x400)->Arg(0x4000);

// A flash-data-sized command: build, frame, write, read the status reply, check it.
void BM_CheckCommandMiB(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  Bytes reply = {0x01, quarvel::VYNLoader::VYN_FLASH_DEFL_DATA, 2, 0, 0, 0, 0, 0, 0, 0};
  auto port = std::make_shared<ReplayTransport>(quarvel::slip_frame(reply), true);
  quarvel::VYNLoader loader(port);
  Bytes data = random_bytes(block + 16);
  for (auto _ : state) {
    for (size_t n = 0; n < kMiB / block; ++n)
      benchmark::DoNotOptimize(
          loader.check_command("write compressed data to flash", quarvel::VYNLoader::VYN_FLASH_DEFL_DATA, data));
  }
  report(state, kMiB);
}
BENCHMARK(BM_CheckCommandMiB)->Arg(0x400)->Arg(0x4000);

// A flash data block as write_blocks sends it, a view into the file's data: sub-header,
// checksum, frame, write, read and check the status reply.
void BM_DataBlockMiB(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  Bytes reply = {0x01, quarvel::VYNLoader::VYN_FLASH_DATA, 2, 0, 0, 0, 0, 0, 0, 0};
  auto port = std::make_shared<ReplayTransport>(quarvel::slip_frame(reply), true);
  quarvel::VYNLoader loader(port);
  const Bytes data = random_bytes(kMiB);
  for (auto _ : state) {
    uint32_t seq = 0;
    for (size_t off = 0; off < data.size(); off += block)
      loader.flash_block(std::span<const uint8_t>(data).subspan(off, block), seq++);
  }
  report(state, kMiB);
}
BENCHMARK(BM_DataBlockMiB)->Arg(0x400)->Arg(0x4000);

}  // namespace
