// The rate the client set on its end of the pseudo-terminal. Kept apart
// because the kernel's termios2 header clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace vynsim {

uint32_t pty_client_baud(int master_fd) {
  struct termios2 t {};
  if (::ioctl(master_fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

}  // namespace vynsim
