// The device path: connect (or take the caller's loader), identify, upload the stub,
// prepare the flash, run one device operation, then the after-action.
#pragma once

#include "quarvel/cli/options.hpp"

namespace quarvel {

class VYNLoader;
using DeviceOperation = void (*)(VYNLoader&, Options&);

// Runs `op` on a connected chip. When `connected` is given it is used instead of
// connecting, and its port is left open at the end.
void run_device_operation(Options& args, DeviceOperation op, VYNLoader* connected);

}  // namespace quarvel
