// Operations whose implementation has not landed yet fail honestly instead of
// pretending to work. Each line goes away when its command's own file arrives.
#include "quarvel/cmds/operations.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel::cmds {
namespace {
[[noreturn, maybe_unused]] void pending(const char* name) {
  throw FatalError(std::string("The command ") + name + " is not available yet in this build.");
}
}  // namespace

}  // namespace quarvel::cmds
