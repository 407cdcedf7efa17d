// What the system can tell about why a serial device could not be opened: the group a
// refused user would need, or the processes holding a port that is in use.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace quarvel {

struct PortHolder {
  pid_t pid = 0;
  std::string command;  // the process's command name, empty when unreadable
};

// Processes other than this one that have `device` open, found by scanning the
// descriptors under /proc. Empty where the system does not say (no /proc, or other
// users' processes hidden).
std::vector<PortHolder> processes_holding(const std::string& device);

// Lines to show after the open failure of `device` with errno `err`, each ending in a
// newline: for EACCES the owning group and the command that adds the user to it, for
// EBUSY the processes holding the port. Empty when there is nothing more to say.
std::string open_failure_details(const std::string& device, int err);

}  // namespace quarvel
