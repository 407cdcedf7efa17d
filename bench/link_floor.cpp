// The host CPU the link alone costs: replays one board's recorded exchange (the bytes
// quarvel wrote, how many bytes came back after each write, its flushes, baud changes
// and pauses) on several ports at once, each on a thread of its own, the way quarvel
// drives them: non-blocking writes waiting for room, a wait for input before each read.
// No protocol work is done (no framing, no checksums, no events), so what the process
// spends is the floor of what any run over these ports spends on its system calls and
// wake-ups. bench/boards.py records the exchange and runs this.
//
// Usage: link_floor SCRIPT PORT[,PORT...]   (SCRIPT as bench/boards.py writes it)
// Exits 1 when a port could not be opened or a reply did not come in full.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// One step of the exchange: 'W' write these bytes, 'R' read this many bytes, 'F' drop
// waiting input, 'B' set this baud rate, 'S' pause this many nanoseconds.
struct Step {
  char kind = 0;
  uint64_t value = 0;
  std::vector<uint8_t> bytes;
};

constexpr int WRITE_WAIT_MS = 10000;
constexpr int READ_WAIT_MS = 3000;
constexpr int REST_WAIT_MS = 100;

std::atomic<int> failures{0};

void set_baud(int fd, uint64_t baud) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag &= ~CBAUD;
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CLOCAL | CREAD | CS8;
  t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baud);
  ioctl(fd, TCSETS2, &t);
}

bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) > 0;
}

void board(const std::string& port, const std::vector<Step>& steps) {
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::perror(port.c_str());
    ++failures;
    return;
  }
  std::vector<uint8_t> in(65536);
  for (const Step& s : steps) {
    if (s.kind == 'W') {
      for (size_t off = 0; off < s.bytes.size();) {
        const ssize_t n = write(fd, s.bytes.data() + off, s.bytes.size() - off);
        if (n > 0) off += static_cast<size_t>(n);
        if (off < s.bytes.size() && (n > 0 || errno == EAGAIN)) {
          if (!wait_for(fd, POLLOUT, WRITE_WAIT_MS)) break;
        } else if (n < 0) {
          break;
        }
      }
    } else if (s.kind == 'R') {
      // How a burst of replies splits around a flush depends on timing: once some of
      // them came, a pause ends the wait for the rest.
      for (uint64_t got = 0; got < s.value;) {
        if (!wait_for(fd, POLLIN, got ? REST_WAIT_MS : READ_WAIT_MS)) {
          if (!got) ++failures;
          break;
        }
        const ssize_t n = read(fd, in.data(), in.size());
        if (n > 0) got += static_cast<uint64_t>(n);
      }
    } else if (s.kind == 'F') {
      ioctl(fd, TCFLSH, TCIFLUSH);
    } else if (s.kind == 'B') {
      set_baud(fd, s.value);
    } else if (s.kind == 'S') {
      const timespec pause{static_cast<time_t>(s.value / 1000000000), static_cast<long>(s.value % 1000000000)};
      nanosleep(&pause, nullptr);
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: link_floor SCRIPT PORT[,PORT...]\n");
    return 2;
  }
  std::vector<Step> steps;
  std::ifstream script(argv[1], std::ios::binary);
  for (Step s; script.read(&s.kind, 1) && script.read(reinterpret_cast<char*>(&s.value), 8);) {
    s.bytes.clear();
    if (s.kind == 'W') {
      s.bytes.resize(s.value);
      script.read(reinterpret_cast<char*>(s.bytes.data()), static_cast<std::streamsize>(s.value));
    }
    steps.push_back(s);
  }
  if (steps.empty()) {
    std::fprintf(stderr, "link_floor: no steps in %s\n", argv[1]);
    return 2;
  }
  std::vector<std::thread> boards;
  const std::string ports = argv[2];
  for (size_t start = 0; start <= ports.size();) {
    const size_t comma = std::min(ports.find(',', start), ports.size());
    boards.emplace_back(board, ports.substr(start, comma - start), std::cref(steps));
    start = comma + 1;
  }
  for (std::thread& t : boards) t.join();
  if (failures) std::fprintf(stderr, "link_floor: %d port(s) or replies missing\n", failures.load());
  return failures ? 1 : 0;
}
