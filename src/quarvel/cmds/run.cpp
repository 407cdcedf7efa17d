/*
 * Passes the run command straight on to the loader, reporting nothing itself.
 */
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

void run(VYNLoader& loader) { loader.run(); }

}  // namespace quarvel::cmds
