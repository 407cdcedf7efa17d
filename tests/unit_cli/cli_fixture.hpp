// Helpers shared by the command-line tests: a scratch directory and environment
// variables restored after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/quarvel_cli_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& root() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The variables that supply command-line defaults, cleared so the machine's own settings
// cannot leak into what a test parses.
inline void clear_option_environment(ScopedEnv& env) {
  for (const char* v : {"QUARVEL_CHIP", "QUARVEL_PORT", "QUARVEL_BAUD", "QUARVEL_BEFORE", "QUARVEL_AFTER",
                        "QUARVEL_CONNECT_ATTEMPTS", "QUARVEL_FF", "QUARVEL_FM", "QUARVEL_FS"})
    env.set(v, std::nullopt);
}
