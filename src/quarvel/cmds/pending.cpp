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

void write_flash(VYNLoader&, Options&) { pending("write_flash"); }
void read_flash(VYNLoader&, Options&) { pending("read_flash"); }
void verify_flash(VYNLoader&, Options&) { pending("verify_flash"); }
void erase_flash(VYNLoader&, Options&) { pending("erase_flash"); }
void erase_region(VYNLoader&, Options&) { pending("erase_region"); }
}  // namespace quarvel::cmds
