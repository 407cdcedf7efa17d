#include "quarvel/cli/device_setup.hpp"

#include "quarvel/util/errors.hpp"

namespace quarvel {
// Replaced by the real device path; until then device commands fail honestly.
void run_device_operation(Options& args, DeviceOperation, VYNLoader*) {
  throw FatalError("The command " + args.operation + " is not available yet in this build.");
}
}  // namespace quarvel
