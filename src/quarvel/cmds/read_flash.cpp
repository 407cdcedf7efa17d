#include <chrono>
#include <string>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

namespace {

// "bytes (percent %)" followed by as many backspaces as it has characters, so the next
// report overwrites it; the last report ends the line instead.
void show_read_progress(uint64_t progress, uint64_t length) {
  // An empty read has nothing left to do: show it as complete.
  const uint64_t percent = length ? progress * 100 / length : 100;
  const std::string text =
      strf("%llu (%llu %%)", static_cast<unsigned long long>(progress), static_cast<unsigned long long>(percent));
  Console& c = Console::get();
  c.write(text);
  c.write(progress == length ? std::string("\n") : std::string(text.size(), '\b'));
  c.flush();
}

}  // namespace

void read_flash(VYNLoader& loader, Options& args) {
  const uint32_t address = u32_arg(args, "address", "Address");
  const uint32_t size = u32_arg(args, "size", "Size");
  const std::string& filename = args.get<std::string>("filename");

  // Made before the read so an unwritable destination fails before a long transfer;
  // the target itself is only replaced once the whole read has succeeded.
  PendingOutput out(filename);

  VYNLoader::ProgressFn progress;
  if (!args.flag("no_progress")) progress = show_read_progress;

  const auto start = std::chrono::steady_clock::now();
  const Bytes data = loader.read_flash(address, size, progress);
  const double t = seconds_since(start);
  const std::string speed = t > 0 ? strf(" (%.1f kbit/s)", static_cast<double>(data.size()) * 8 / t / 1000) : "";
  print_overwrite(strf("Read %zu bytes at 0x%08x in %.1f seconds%s...", data.size(), address, t, speed.c_str()), true);
  out.write(data);
  out.commit();
}

}  // namespace quarvel::cmds
