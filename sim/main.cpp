// vynsim: a virtual chip of the VYN family for testing the flashing tool
// without hardware.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "config.hpp"
#include "device.hpp"
#include "server.hpp"

namespace {
void on_signal(int) { vynsim::request_stop(); }
}  // namespace

int main(int argc, char** argv) {
  using namespace vynsim;
  Config cfg;
  try {
    cfg = parse_command_line(argc, argv);
  } catch (const UsageError& e) {
    // An empty message stands for a request for the usage text, which is a success; a real usage
    // error exits with 2.
    if (*e.what()) {
      std::cerr << "vynsim: " << e.what() << "\n";
      return 2;
    }
    std::cout << usage_text();
    return 0;
  }
  // Writing to a connection the client has closed then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGHUP, on_signal);
  try {
    // flash and log are declared before dev, which is given both, so they are destroyed after it.
    SpiFlash flash(cfg.flash_size, cfg.flash_id, cfg.flash_file, cfg.xmc_bootup_fail, cfg.flash_no_sr23);
    EventLog log(cfg.log_file);
    Device dev(cfg, flash, load_stub_images(cfg.stub_dir.empty() ? default_stub_dir() : cfg.stub_dir), &log);
    auto announce = [](const std::string& port) {
      std::printf("%s\n", port.c_str());
      // Piped stdout is block-buffered, so without the flush a waiting parent would not see the
      // port.
      std::fflush(stdout);
    };
    return cfg.rfc2217_port ? serve_rfc2217(cfg, dev, announce) : serve_pty(cfg, dev, announce);
  } catch (const UsageError& e) {
    std::cerr << "vynsim: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vynsim: " << e.what() << "\n";
    return 1;
  }
}
