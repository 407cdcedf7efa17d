#include <windows.h>
// windows.h first: the headers below depend on it.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "quarvel/util/errno_win32.hpp"
#include "quarvel/util/temp_files.hpp"

namespace quarvel {
namespace {

// Windows runs a console control handler on a thread of its own while the program goes
// on, so one lock keeps the registry and the report whole: the handler takes it and
// never lets go, and whoever would register a file meanwhile waits until the end.
struct Registry {
  std::mutex lock;
  std::vector<std::string> paths;
  std::string report;
};

// Never destroyed: a console event may still come while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The exit statuses a POSIX shell shows for the matching signals: SIGINT for both
// interrupt keys, SIGHUP for a console that closes.
constexpr DWORD kInterruptStatus = 130;
constexpr DWORD kHangUpStatus = 129;

void write_all(HANDLE out, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD n = 0;
    if (!WriteFile(out, p, static_cast<DWORD>(std::min<size_t>(left, 1u << 16)), &n, nullptr) || n == 0) break;
    p += n;
    left -= n;
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  Registry& r = registry();
  r.lock.lock();  // kept until the process is gone
  for (const auto& path : r.paths) DeleteFileA(path.c_str());
  if (event == CTRL_C_EVENT) write_all(GetStdHandle(STD_ERROR_HANDLE), r.report);
  // Ends at once, as the default action of a signal does: no exit handlers, no stream
  // flushing, no static destructors racing the threads that are still running.
  TerminateProcess(GetCurrentProcess(), event == CTRL_CLOSE_EVENT ? kHangUpStatus : kInterruptStatus);
  return TRUE;
}

}  // namespace

// Six "X" before the suffix become letters and digits in one case only: Windows file
// names do not tell the cases apart.
int create_temp_file(std::string& tmpl, int suffix_len) {
  const size_t tail = static_cast<size_t>(suffix_len) + 6;
  if (suffix_len < 0 || tmpl.size() < tail || tmpl.compare(tmpl.size() - tail, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  Registry& r = registry();
  // Held from creating to registering, so the handler never misses the file.
  std::lock_guard hold(r.lock);
  for (int tries = 0; tries < 100; ++tries) {
    for (size_t i = 0; i < 6; ++i) tmpl[tmpl.size() - tail + i] = kLetters[pick(gen)];
    // Shared for deletion, so the file can be removed while it is still open (the
    // handler does that); it goes when its last handle closes.
    HANDLE h =
        CreateFileA(tmpl.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      errno = errno_from_win32(err);
      return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      const int err = errno;
      CloseHandle(h);
      DeleteFileA(tmpl.c_str());
      errno = err;
      return -1;
    }
    try {
      r.paths.push_back(tmpl);
    } catch (const std::bad_alloc&) {
      // Out of memory: the file is still removed by its owner.
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

void forget_temp_file(const std::string& path) {
  Registry& r = registry();
  std::lock_guard hold(r.lock);
  if (auto it = std::find(r.paths.begin(), r.paths.end(), path); it != r.paths.end()) r.paths.erase(it);
}

size_t registered_temp_files() {
  Registry& r = registry();
  std::lock_guard hold(r.lock);
  return r.paths.size();
}

// Ctrl-C, Ctrl-Break and closing the console window take the place of the POSIX
// signals. A Ctrl-C that was ignored when the program started (a new process group, or
// a parent that ignores it) stays ignored: the system then calls no handler for it.
void install_signal_cleanup() { SetConsoleCtrlHandler(on_console_event, TRUE); }

// Written straight to the handle, so it ends its lines as the console streams do.
void set_interrupt_report(std::string_view text) {
  std::string crlf;
  crlf.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Registry& r = registry();
  std::lock_guard hold(r.lock);
  r.report.swap(crlf);
}

}  // namespace quarvel
