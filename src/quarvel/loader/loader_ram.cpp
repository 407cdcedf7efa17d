// RAM download, the stub flasher start-up and the baud-rate change.
#include <chrono>
#include <memory>
#include <optional>

#include "quarvel/loader/loader.hpp"
#include "quarvel/loader/loader_words.hpp"
#include "quarvel/loader/stub_flasher.hpp"
#include "quarvel/util/printf_format.hpp"
#include "quarvel/util/shared_work.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {
using loader_detail::words;

namespace {

std::string stub_file_chip_name(const VYNLoader& l) {
  std::string_view n = l.def().STUB_FILE_CHIP;
  return std::string(n.empty() ? l.chip_name() : n);
}

std::string fmt_range_error(uint32_t start, uint32_t end, uint64_t load_start, uint64_t load_end) {
  return strfmt(
      "Software loader is resident at 0x%08x-0x%08x. Can't load binary at overlapping "
      "address range 0x%08llx-0x%08llx. Either change binary loading address, or use "
      "the --no-stub option to disable the software loader.",
      start, end, static_cast<unsigned long long>(load_start), static_cast<unsigned long long>(load_end));
}

}  // namespace

void VYNLoader::mem_begin(uint32_t size, uint32_t blocks, uint32_t blocksize, uint32_t offset) {
  if (is_stub()) {
    // The stub runs from RAM: loading over it would pull the rug from under the link.
    StubFlasher stub(get_stub_json_path(stub_file_chip_name(*this)));
    const uint64_t load_start = offset;
    const uint64_t load_end = static_cast<uint64_t>(offset) + size;
    struct Range {
      uint64_t start, end;
    };
    std::vector<Range> ranges;
    if (stub.bss_start && stub.data_start && stub.data)
      ranges.push_back({*stub.bss_start, *stub.data_start + static_cast<uint64_t>(stub.data->size())});
    ranges.push_back({stub.text_start, stub.text_start + static_cast<uint64_t>(stub.text.size())});
    for (const Range& r : ranges) {
      if (load_start < r.end && load_end > r.start) {
        throw FatalError(
            fmt_range_error(static_cast<uint32_t>(r.start), static_cast<uint32_t>(r.end), load_start, load_end));
      }
    }
  }
  check_command("enter RAM download mode", VYN_MEM_BEGIN, words({size, blocks, blocksize, offset}));
}

void VYNLoader::mem_block(std::span<const uint8_t> data, uint32_t seq) {
  check_data_block("write to target RAM", VYN_MEM_DATA, data, seq);
}

void VYNLoader::mem_finish(uint32_t entrypoint) {
  const LinkSettings& ls = settings();
  const double timeout = is_stub() ? ls.DEFAULT_TIMEOUT : ls.MEM_END_ROM_TIMEOUT;
  const Bytes data = words({entrypoint == 0 ? 1u : 0u, entrypoint});
  try {
    check_command("leave RAM download mode", VYN_MEM_END, data, 0, timeout);
  } catch (const FatalError&) {
    // A ROM often jumps to the new code before its reply is out; only the stub's
    // refusal means something.
    if (is_stub()) throw;
  }
}

void VYNLoader::run_stub(const StubFlasher* stub) {
  std::shared_ptr<const StubFlasher> own;
  if (stub == nullptr) {
    const std::string path = get_stub_json_path(stub_file_chip_name(*this));
    // The boards of one run decode the file once.
    own = shared_result<StubFlasher>("stub flasher\n" + path, [&path] { return StubFlasher(path); });
    stub = own.get();
  }
  if (sync_stub_detected) {
    events().stage("stub_already_running");
    switch_to_stub();
    return;
  }

  events().stage("uploading_stub");
  const uint32_t block = vyn_ram_block();
  auto upload = [&](const Bytes& segment, uint32_t start) {
    const auto blocks = static_cast<uint32_t>(div_roundup(segment.size(), block));
    mem_begin(static_cast<uint32_t>(segment.size()), blocks, block, start);
    for (uint32_t seq = 0; seq < blocks; ++seq) {
      const size_t from = static_cast<size_t>(seq) * block;
      const size_t to = std::min(segment.size(), from + block);
      mem_block(std::span<const uint8_t>(segment).subspan(from, to - from), seq);
    }
  };
  upload(stub->text, stub->text_start);
  if (stub->data && stub->data_start) upload(*stub->data, *stub->data_start);

  events().stage("starting_stub");
  mem_finish(stub->entry);

  Bytes greeting;
  try {
    // The greeting follows at once; waiting for it without bound would hang on a chip
    // that never started the stub.
    greeting = read(deadline_after(clock(), settings().DEFAULT_TIMEOUT));
  } catch (const SlipStreamEnded&) {
    throw FatalError(
        "Failed to start stub. There was no response.\n"
        "Try increasing timeouts, for more information see the [quarvel] section of the "
        "configuration file (quarvel.cfg) in the documentation.");
  }
  static const Bytes OHAI{'O', 'H', 'A', 'I'};
  if (greeting != OHAI)
    throw FatalError("Failed to start stub. Unexpected response: " + loader_detail::quoted_bytes(greeting));
  events().stage("stub_running");
  switch_to_stub();
}

void VYNLoader::send_change_baud(uint32_t baud) {
  loader_detail::stub_and_vyn71_function_only(*this, "change_baud");
  events().stage("changing_baud", {{"baud", baud}});
  // The stub needs the old rate to recompute its divider; a ROM takes 0 there.
  const uint32_t second = is_stub() ? _port->baudrate() : 0;
  command(VYN_CHANGE_BAUDRATE, words({baud, second}));
  events().stage("baud_changed", {{"baud", baud}});
  _set_port_baudrate(baud);
  clock().sleep_for(std::chrono::milliseconds(50));
  flush_input();
}

}  // namespace quarvel

namespace quarvel {

void VYNLoader::send_change_baud_corrected(uint32_t baud, uint32_t sent) {
  events().stage("changing_baud", {{"baud", baud}});
  command(VYN_CHANGE_BAUDRATE, words({sent, 0}));  // the reply's status is not tested
  events().stage("baud_changed", {{"baud", baud}});
  _set_port_baudrate(baud);
  clock().sleep_for(std::chrono::milliseconds(50));
  flush_input();
}

void VYNLoader::switch_to_stub() {
  if (!def().HAS_STUB) throw FatalError(std::string(chip_name()) + " has no stub loader");
  stub_ = true;
  // Block sizes fitted to the ROM do not carry over; the strategy fits the stub's below.
  ram_block_override_.reset();
  flash_write_size_override_.reset();
  // Whatever the ROM left unread is no reply of the stub's, and a reader that gave up on
  // the ROM must not end the stub's first exchange.
  flush_input();
  chip_.ops->stub_started(*this);
}

}  // namespace quarvel
