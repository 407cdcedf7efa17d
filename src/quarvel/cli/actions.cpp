/*
 * Turns words from the command line into checked values: SPI pins, address and file pairs, and
 * paths of readable input. A named file is opened first and converted from Intel HEX second, and
 * both steps rethrow their expected failures as ValueTypeError with the file's name in the text.
 * For pairs the open handles stay with the result, and a last pass measures them to refuse files
 * that touch the same flash sector.
 */
#include "quarvel/cli/actions.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <numeric>
#include <system_error>

#include "quarvel/cli/input_files.hpp"
#include "quarvel/cli/value_types.hpp"
#include "quarvel/util/printf_format.hpp"

namespace quarvel {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold for bytes above 0x7F,
  // hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

OpenedFile open_or_reject(const std::string& name) {
  try {
    return open_for_reading(name);
  } catch (const std::system_error& e) {
    throw ValueTypeError("can't open '" + name + "': " + e.code().message());
  }
}

OpenedFile convert_or_reject(OpenedFile file, std::optional<uint32_t> start, const std::string& name) {
  try {
    return intel_hex_to_bin(std::move(file), start);
  } catch (const image::IntelHexError& e) {
    throw ValueTypeError("Intel HEX file " + name + " " + e.what());
  } catch (const std::system_error& e) {
    throw ValueTypeError("cannot convert Intel HEX file " + name + ": " + e.what());
  }
}

// Seeks to the end and back, so whoever reads the handle next starts where it stood before. A
// failed ftell at the end counts as length 0.
int64_t file_length(std::FILE* f) {
  long pos = std::ftell(f);
  std::fseek(f, 0, SEEK_END);
  long end = std::ftell(f);
  std::fseek(f, pos, SEEK_SET);
  return end < 0 ? 0 : end;
}

}  // namespace

SpiConnection parse_spi_connection(std::string_view text) {
  std::string up = upper(text);
  if (up == "SPI" || up == "HSPI") return SpiConnection{up, {}};
  if (text.find(',') == std::string_view::npos)
    throw ValueTypeError(std::string(text) +
                         " is not a valid spi-connection value. Values are SPI, HSPI, or a sequence of 5 pin "
                         "numbers - CLK,Q,D,HD,CS.");
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // After the last comma the count is npos - start, which still covers all that is left. An
    // empty part, as in "1,,2", is kept and counts towards the five.
    parts.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 5)
    throw ValueTypeError(std::string(text) +
                         " is not a valid list of comma-separate pin numbers. Must be 5 numbers - CLK,Q,D,HD,CS.");
  SpiConnection conn;
  for (const auto& p : parts) {
    // Stays -1 when the text is no number, so words and negative pins meet in the one check below.
    int64_t pin = -1;
    try {
      pin = arg_auto_int(p);
    } catch (const ValueTypeError&) {
    }
    // A negative pin would wrap into a huge number; it is as unusable as a word.
    if (pin < 0 || pin > 0xFFFFFFFF) {
      std::string list;
      for (const auto& q : parts) list += (list.empty() ? "'" : ", '") + q + "'";
      throw ValueTypeError("[" + list + "] is not a valid argument. All pins must be numeric values");
    }
    conn.pins.push_back(static_cast<uint32_t>(pin));
  }
  return conn;
}

std::vector<AddrFilename> parse_addr_filename_pairs(const std::vector<std::string>& words) {
  std::vector<AddrFilename> pairs;
  for (size_t i = 0; i < words.size(); i += 2) {
    int64_t address = 0;
    try {
      address = arg_auto_int(words[i]);
    } catch (const ValueTypeError&) {
      throw ValueTypeError("Address \"" + words[i] + "\" must be a number");
    }
    // Flash addresses are 32-bit; anything outside cannot be written anywhere.
    if (address < 0 || address > 0xFFFFFFFF)
      throw ValueTypeError("Address \"" + words[i] + "\" is out of range 0x0 to 0xffffffff");
    // An odd number of words leaves the last address without a file. This is tested after the
    // address itself, so a bad address is reported first.
    if (i + 1 >= words.size())
      throw ValueTypeError("Must be pairs of an address and the binary filename to write there");
    const std::string& name = words[i + 1];
    OpenedFile f = convert_or_reject(open_or_reject(name), static_cast<uint32_t>(address), name);
    // A pipe read into a temporary file keeps its own name; a HEX conversion is known by its binary.
    pairs.push_back(AddrFilename{static_cast<uint32_t>(address), name, f.converted ? f.path : name, f.file});
  }

  // Sector overlap: visit by address (stable for equal addresses), keep the running end.
  std::vector<size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pairs[a].address < pairs[b].address; });
  int64_t end = 0;
  for (size_t idx : order) {
    const AddrFilename& p = pairs[idx];
    int64_t len = file_length(p.file.get());
    // The span is widened to whole sectors in 64 bits, so an end above 0xFFFFFFFF does not wrap.
    // Address 0x1800 with 0x900 bytes starts at 0x1000 and ends at 0x30FF / 0x1000 * 0x1000 - 1 =
    // 0x2FFF.
    int64_t span_start = p.address - p.address % PAIR_SECTOR_SIZE;
    int64_t span_end = (int64_t(p.address) + len + PAIR_SECTOR_SIZE - 1) / PAIR_SECTOR_SIZE * PAIR_SECTOR_SIZE - 1;
    // The end is the last byte of a sector, so after 0x2FFF a file at 0x3000 passes and one at
    // 0x2F00, rounded down to 0x2000, does not.
    if (span_start < end) {
      throw ValueTypeError(strfmt("Detected overlap at address: 0x%x for file: ", p.address) + p.path);
    }
    end = span_end;
  }
  return pairs;
}

std::string auto_hex2bin(const std::string& name) {
  OpenedFile f = convert_or_reject(open_or_reject(name), std::nullopt, name);
  return f.path;
}

}  // namespace quarvel
