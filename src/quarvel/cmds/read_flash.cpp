#include <string>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/session/flash_blocks.hpp"

namespace quarvel::cmds {

void read_flash(VYNLoader& loader, const ReadFlashOptions& options) {
  const uint32_t address = options.address;
  const uint32_t size = options.size;
  const std::string& filename = options.filename;

  // Made before the read so an unwritable destination fails before a long transfer;
  // the target itself is only replaced once the whole read has succeeded.
  PendingOutput out(filename);

  VYNLoader::ProgressFn progress;
  if (!options.no_progress) {
    progress = [&loader, address](uint64_t done, uint64_t total) {
      loader.events().progress("read", address, done, total);
    };
  }

  const RangeRead read = read_range(loader, address, size, progress);
  const Bytes& data = read.data;
  const double t = read.seconds;
  loader.events().result("read",
                         {{"address", address}, {"bytes", data.size()}, {"seconds", t}, {"filename", filename}});
  out.write(data);
  out.commit();
}

}  // namespace quarvel::cmds
