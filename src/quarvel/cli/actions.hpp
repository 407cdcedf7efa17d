// Parser actions that do more than store text: they validate, open the named files,
// convert Intel HEX input and refuse flash images that share a sector, so that all of
// this fails as a command-line error before any port is opened. Failures raise
// ValueTypeError with the message for the error line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarvel/cli/options.hpp"

namespace quarvel {

// "SPI", "HSPI" (any case) or five comma-separated pin numbers CLK,Q,D,HD,CS.
SpiConnection parse_spi_connection(std::string_view text);

// Address/file pairs: files opened for reading, Intel HEX converted to binaries placed
// at their pair's address, sector overlap refused. Returned in command-line order.
std::vector<AddrFilename> parse_addr_filename_pairs(const std::vector<std::string>& words);

// A file to read: opened to prove it can be, Intel HEX converted. The path to read.
std::string auto_hex2bin(const std::string& name);

// The flash erase unit used by the overlap check; the same for every chip.
inline constexpr uint32_t PAIR_SECTOR_SIZE = 0x1000;

}  // namespace quarvel
