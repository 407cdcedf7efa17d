// Option values read from the command line or the environment: --spi-connection and
// the numeric value types of every numeric option.
#include "fuzz_support.hpp"
#include "quarvel/cli/actions.hpp"
#include "quarvel/cli/value_types.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::expect_handled([&] {
    SpiConnection c = parse_spi_connection(text);
    if (c.name.empty() && c.pins.size() != 5) fuzz::finding("spi", "pin list without five pins");
  });
  fuzz::expect_handled([&] { arg_auto_int(text); });
  fuzz::expect_handled([&] { arg_auto_size(text); });
  fuzz::expect_handled([&] { arg_auto_chunk_size(text); });
  fuzz::expect_handled([&] { arg_decimal_int(text); });
  return 0;
}
