// Intel HEX: the strict reader, the conversion into one binary (bounded however far
// apart the records' addresses lie), the writer, and the parser action that turns a
// HEX input file into a temporary binary. Whatever the reader accepts, writing it out
// and reading that back gives the same blocks.
#include "fuzz_support.hpp"
#include "quarvel/cli/input_files.hpp"

using namespace quarvel;
using namespace quarvel::image;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<HexBlock> blocks;
  try {
    blocks = parse_intel_hex(text);
  } catch (const IntelHexError&) {
    return 0;
  } catch (...) {
    fuzz::expect_handled([] { throw; });
    return 0;
  }
  fuzz::expect_handled([&] {
    std::vector<HexBlock> again = parse_intel_hex(intel_hex_text(blocks));
    if (again.size() != blocks.size()) fuzz::finding("round trip", "block count changed");
    for (size_t i = 0; i < again.size(); ++i)
      if (again[i].address != blocks[i].address || again[i].data != blocks[i].data)
        fuzz::finding("round trip", "block changed");
  });
  fuzz::expect_handled([&] {
    Bytes bin = hex_blocks_to_binary(blocks, std::nullopt, 1 << 20);
    if (bin.size() > (1 << 20)) fuzz::finding("binary", "larger than the allowed span");
  });
  fuzz::expect_handled([&] {
    std::string path = fuzz::write_scratch("in.hex", data, size);
    OpenedFile f = intel_hex_to_bin(open_for_reading(path), 0);
    remove_hex_temp_files();
  });
  return 0;
}
