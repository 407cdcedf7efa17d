// `--spi-connection` as a value: how the flash is wired when it is not the default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {

// "SPI", "HSPI" or five pin numbers (CLK,Q,D,HD,CS).
struct SpiConnection {
  std::string name;            // "SPI" or "HSPI" when given by name, empty otherwise
  std::vector<uint32_t> pins;  // five pins when given as numbers
};

}  // namespace quarvel
