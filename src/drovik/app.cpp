#include "drovik/app.hpp"

#include <chrono>
#include <iostream>
#include <string>

#include "drovik/console.hpp"
#include "drovik/messages.hpp"
#include "drovik/port_lookup.hpp"
#include "drovik/settings.hpp"
#include "drovik/transmission.hpp"

namespace drovik {

int run(int argc, const char* const argv[]) {
  // The port comes second, so a run that can send always names a file: an empty
  // name is how the default is asked for.
  const std::string path = argc > 1 && argv[1][0] != '\0' ? argv[1] : std::string(DEFAULT_FILE);
  if (argc < 3) {
    // Without a port there is nothing to look up: touch neither port nor file.
    std::cerr << "usage: drovik [file [port]]" << std::endl;
    return 2;
  }
  const auto device = get_device(argv[2]);
  if (!device) return 1;

  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = start_transmission(path, *device, ack_timeout());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  say(elapsed_line(elapsed.count()));
  return outcome == Outcome::success ? 0 : 1;
}

}  // namespace drovik
