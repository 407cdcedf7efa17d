#include "quarvel/util/temp_files.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarvel {
namespace {

// The registry: fixed blocks of slots, each holding a path of its own (malloc'd) or
// nothing. Blocks are chained and never freed, so the handler can walk the chain
// while another part of the program adds or removes paths, without a lock.
struct Block {
  std::array<std::atomic<char*>, 32> slots{};
  std::atomic<Block*> next{nullptr};
};
Block g_first;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

// Two buffers for the interrupt report: the one not in use is rewritten, then made
// current, so the handler never prints a half-written text.
char g_reports[2][512];
std::atomic<int> g_report{0};

// Holds the cleanup signals back in this thread while it lives.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

void add(const char* path) {
  char* copy = ::strdup(path);
  if (!copy) return;  // out of memory: the file is still removed by its owner
  for (Block* b = &g_first;;) {
    for (auto& slot : b->slots) {
      char* empty = nullptr;
      if (slot.compare_exchange_strong(empty, copy)) return;
    }
    Block* next = b->next.load();
    if (!next) {
      Block* fresh = new Block;
      if (b->next.compare_exchange_strong(next, fresh))
        next = fresh;
      else
        delete fresh;  // another thread chained one first; `next` now holds it
    }
    b = next;
  }
}

void on_signal(int sig) {
  const int saved = errno;
  for (Block* b = &g_first; b; b = b->next.load())
    for (auto& slot : b->slots)
      if (const char* p = slot.load()) ::unlink(p);
  if (sig == SIGINT) {
    const char* report = g_reports[g_report.load()];
    size_t left = std::strlen(report);
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, report, left);
      if (n <= 0) break;
      report += n;
      left -= size_t(n);
    }
  }
  // The signal is held back while its handler runs; it ends the process with its
  // default action as soon as the handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

}  // namespace

int create_temp_file(std::string& tmpl, int suffix_len) {
  SignalsHeld held;
  const int fd = ::mkstemps(tmpl.data(), suffix_len);
  if (fd >= 0) add(tmpl.c_str());
  return fd;
}

void forget_temp_file(const std::string& path) {
  for (Block* b = &g_first; b; b = b->next.load())
    for (auto& slot : b->slots) {
      char* p = slot.load();
      if (p && path == p && slot.compare_exchange_strong(p, nullptr)) {
        std::free(p);
        return;
      }
    }
}

size_t registered_temp_files() {
  size_t n = 0;
  for (Block* b = &g_first; b; b = b->next.load())
    n += size_t(std::count_if(b->slots.begin(), b->slots.end(), [](const auto& s) { return s.load() != nullptr; }));
  return n;
}

void install_signal_cleanup() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int s : kSignals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

void set_interrupt_report(std::string_view text) {
  SignalsHeld held;
  const int next = 1 - g_report.load();
  const size_t n = std::min(text.size(), sizeof g_reports[0] - 1);
  std::memcpy(g_reports[next], text.data(), n);
  g_reports[next][n] = '\0';
  g_report.store(next);
}

}  // namespace quarvel
