/*
 * Reports the QUARVEL_VERSION string as a "version" result event, without needing a loader.
 */
#include "quarvel/cmds/operations.hpp"

namespace quarvel::cmds {

void version(EventSink& events) { events.result("version", {{"version", QUARVEL_VERSION}}); }

}  // namespace quarvel::cmds
