// Kept apart from serial_posix.cpp: the Linux termios2 interface and <termios.h> cannot
// be included in one translation unit.
#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>
#else
#include <termios.h>
#endif

namespace quarvel {

bool set_tty_baudrate(int fd, uint32_t baud) {
  if (baud == 0) {
    errno = EINVAL;
    return false;
  }
#if defined(__linux__)
  // BOTHER takes any rate the driver can make, standard or not.
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &tio) != 0) return false;
  // Drivers round to what they can make; a rate far from the asked one is a refusal.
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  if (tio.c_ospeed != 0) {
    uint64_t got = tio.c_ospeed;
    uint64_t diff = got > baud ? got - baud : baud - got;
    if (diff * 20 > baud) {
      errno = EINVAL;
      return false;
    }
  }
  return true;
#else
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) return false;
  if (cfsetispeed(&tio, baud) != 0 || cfsetospeed(&tio, baud) != 0) return false;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
#endif
}

}  // namespace quarvel
