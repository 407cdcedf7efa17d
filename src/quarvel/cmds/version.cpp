#include "quarvel/cmds/operations.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

void version(Options&) { print(QUARVEL_VERSION); }

}  // namespace quarvel::cmds
