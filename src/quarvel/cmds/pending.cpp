// Operations whose implementation has not landed yet fail honestly instead of
// pretending to work. Each line goes away when its command's own file arrives.
#include "quarvel/cmds/operations.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel::cmds {
namespace {
[[noreturn]] void pending(const char* name) {
  throw FatalError(std::string("The command ") + name + " is not available yet in this build.");
}
}  // namespace

void load_ram(VYNLoader&, Options&) { pending("load_ram"); }
void dump_mem(VYNLoader&, Options&) { pending("dump_mem"); }
void read_mem(VYNLoader&, Options&) { pending("read_mem"); }
void write_mem(VYNLoader&, Options&) { pending("write_mem"); }
void write_flash(VYNLoader&, Options&) { pending("write_flash"); }
void run(VYNLoader&, Options&) { pending("run"); }
void read_mac(VYNLoader&, Options&) { pending("read_mac"); }
void chip_id(VYNLoader&, Options&) { pending("chip_id"); }
void flash_id(VYNLoader&, Options&) { pending("flash_id"); }
void read_flash_status(VYNLoader&, Options&) { pending("read_flash_status"); }
void write_flash_status(VYNLoader&, Options&) { pending("write_flash_status"); }
void read_flash(VYNLoader&, Options&) { pending("read_flash"); }
void verify_flash(VYNLoader&, Options&) { pending("verify_flash"); }
void erase_flash(VYNLoader&, Options&) { pending("erase_flash"); }
void erase_region(VYNLoader&, Options&) { pending("erase_region"); }
void get_security_info(VYNLoader&, Options&) { pending("get_security_info"); }
void version(Options&) { pending("version"); }
}  // namespace quarvel::cmds
