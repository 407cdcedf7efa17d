#include <exception>
#include <string>
#include <system_error>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/byte_order.hpp"
#include "quarvel/util/output_file.hpp"

namespace quarvel::cmds {

namespace {

// A failed dump is a file-system error carrying the system's error number.
std::exception_ptr dump_output_error(bool creating, const std::string& path, int err) {
  return std::make_exception_ptr(
      std::system_error(err, std::generic_category(), (creating ? "Cannot create " : "Cannot write ") + path));
}

}  // namespace

void dump_mem(VYNLoader& loader, const DumpMemOptions& options) {
  const uint32_t address = options.address;
  const uint32_t size = options.size;
  const std::string& filename = options.filename;
  if (static_cast<uint64_t>(address) + size > 0x100000000ULL)
    throw FatalError(strf("Region 0x%08x + 0x%x reaches past the 32-bit address space.", address, size));

  // Complete or absent: a failed read never leaves a file that looks like a dump.
  OutputFile out(filename, dump_output_error);
  const uint32_t words = size / 4;
  uint64_t written = 0;
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t w = loader.read_reg(address + i * 4);
    uint8_t le[4];
    store_le32(le, w);
    out.write(le, 4);
    written += 4;
    if (written % 1024 == 0) {
      loader.events().progress("dump", address, written, size);
    }
  }
  out.commit();
  loader.events().result("dump", {{"address", address}, {"bytes", written}, {"filename", filename}});
}

}  // namespace quarvel::cmds
