// Which operation carries out each command.
#pragma once

#include <string_view>

#include "quarvel/cli/device_setup.hpp"
#include "quarvel/cli/options.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

using FileOperation = void (*)(Options&, EventSink&);

struct CommandOperation {
  std::string_view name;
  DeviceOperation device = nullptr;  // set for commands that work on a chip
  FileOperation file = nullptr;      // set for file-only commands
  DevicePrepare prepare = nullptr;   // work a device command starts before connecting
};

// The operation of `name`, or nullptr for an unknown command.
const CommandOperation* find_operation(std::string_view name);

}  // namespace quarvel
