/*
 * Turns a failed open into lines of advice. The errno picks the path: a permission error leads to
 * a stat of the device and lookups in the group and user databases, a busy error to a walk over
 * the descriptors that /proc shows for other processes. Either path gives an empty string when the
 * device cannot be examined or no holder is found. Nothing is cached, so the answer describes the
 * system shortly after the failure, not at the moment of it.
 */
#include "quarvel/link/port_access.hpp"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace quarvel {

namespace {

// Picks process and descriptor entries out of a /proc listing: "4711" passes, while "self", "."
// and ".." do not.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// A process that ended since the scan leaves the stream unopened and the name empty; busy_details
// then prints the number alone.
std::string process_command(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Asks for the effective user, the identity that file access is checked against. The last resort
// is the literal "$USER", which a shell expands when the suggested command is pasted.
std::string user_name() {
  if (const struct passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return "$USER";
}

// True when the user's account lists `gid` (so a new login would have it) although this
// process does not.
bool account_has_group(const std::string& user, gid_t primary, gid_t gid) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // On Linux a too small array makes the call fail and store the needed count: with 80 groups the
  // first call sets count to 80 and the second one fits.
  if (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) return false;
  }
  // Drops the unused zero-filled entries, which would otherwise look like membership of gid 0.
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::string permission_details(const std::string& device) {
  struct stat st;
  if (::stat(device.c_str(), &st) != 0) return {};
  const struct group* gr = getgrgid(st.st_gid);
  if (!gr) return {};
  const std::string group = gr->gr_name;
  const std::string user = user_name();
  // A group without read and write access to the device gains the user nothing.
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
    return device + " belongs to group " + group + ", which may not read and write it either; ask the administrator " +
           "for access.\n";
  std::string out = device + " belongs to group " + group + ", which " + user + " is not in. Add " + user +
                    " to it with:\n    sudo usermod -aG " + group + " " + user + "\n" +
                    "The new group applies from the next login.\n";
  // For an account that already lists the group, the usermod advice would change nothing, so this
  // text replaces it instead of following it.
  const struct passwd* pw = getpwuid(geteuid());
  if (pw && account_has_group(user, pw->pw_gid, st.st_gid))
    out = device + " belongs to group " + group + "; " + user +
          " is in it, but this session started before that: log out and in again.\n";
  return out;
}

std::string busy_details(const std::string& device) {
  const std::vector<PortHolder> holders = processes_holding(device);
  if (holders.empty()) return {};
  std::string out = device + " is held by";
  for (size_t i = 0; i < holders.size(); ++i) {
    out += (i == 0 ? " " : ", ") + std::string("process ") + std::to_string(holders[i].pid);
    if (!holders[i].command.empty()) out += " (" + holders[i].command + ")";
  }
  return out + ".\n";
}

}  // namespace

std::vector<PortHolder> processes_holding(const std::string& device) {
  std::vector<PortHolder> out;
  struct stat target;
  // Holders are recognised by device number, so a path that is missing or is no character device
  // ends the search here.
  if (::stat(device.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const pid_t self = ::getpid();
  while (const struct dirent* e = ::readdir(proc)) {
    if (!all_digits(e->d_name)) continue;
    const auto pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid == self) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's process: the system does not say
    bool holds = false;
    while (const struct dirent* f = ::readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      struct stat st;
      // stat follows the descriptor's link to the open file, and comparing st_rdev instead of
      // paths also finds a process that opened the port through a symlink.
      if (::stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == target.st_rdev) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) out.push_back({pid, process_command(pid)});
  }
  ::closedir(proc);
  std::sort(out.begin(), out.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
  return out;
}

std::string open_failure_details(const std::string& device, int err) {
  // Only an absolute path can be looked up; a URL or a bare name gets no details.
  if (device.empty() || device.front() != '/') return {};
  if (err == EACCES || err == EPERM) return permission_details(device);
  if (err == EBUSY) return busy_details(device);
  return {};
}

}  // namespace quarvel
