#pragma once
// One JSON object per line for every request, reply and stream packet, so
// tests can check exact wire behaviour and benchmarks can add up wire time.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace vynsim {

class EventLog {
 public:
  explicit EventLog(const std::string& path);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  void write(nlohmann::json j);
  bool enabled() const { return f_ != nullptr; }

 private:
  std::FILE* f_ = nullptr;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace vynsim
