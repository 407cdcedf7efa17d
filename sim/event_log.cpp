/*
 * Appends JSON objects to a log file, one per line, flushing each; with an empty path no file is
 * opened and writes do nothing.
 */
#include "event_log.hpp"

#include <stdexcept>

namespace vynsim {

EventLog::EventLog(const std::string& path) {
  if (path.empty()) return;
  f_ = std::fopen(path.c_str(), "a");
  if (!f_) throw std::runtime_error("cannot open log file " + path);
}

EventLog::~EventLog() {
  if (f_) std::fclose(f_);
}

void EventLog::write(nlohmann::json j) {
  if (!f_) return;
  // Seconds since this log object was created, unaffected by wall-clock changes.
  j["t"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);  // readers look while the chip still runs
}

}  // namespace vynsim
