#pragma once

namespace drovik {

// The whole program: returns the exit status. 0 only after every chunk was
// acknowledged; 1 when the transfer failed or the port is not there; 2 when
// the command line names no port.
int run(int argc, const char* const argv[]);

}  // namespace drovik
