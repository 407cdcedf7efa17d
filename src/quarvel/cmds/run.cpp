#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void run(VYNLoader& loader, Options&) { loader.run(); }

}  // namespace quarvel::cmds
