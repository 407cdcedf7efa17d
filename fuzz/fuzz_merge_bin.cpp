// merge_bin on made-up inputs: up to three files (split at "\xff\xfe\xfd" markers) at
// the bootloader offset and beyond, as raw, UF2 or Intel HEX output, with and without
// the header patch. Inputs that begin with ':' also go through the HEX conversion.
#include <filesystem>

#include "fuzz_support.hpp"
#include "quarvel/cli/entry.hpp"
#include "quarvel/cli/input_files.hpp"
#include "quarvel/targets/catalogue.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  if (size < 2) return 0;
  const uint8_t mode = data[0], mode2 = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string> parts;
  for (size_t at; parts.size() < 2 && (at = rest.find("\xff\xfe\xfd")) != std::string_view::npos;) {
    parts.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 3);
  }
  parts.emplace_back(rest);

  const std::string chip(CHIP_LIST[mode % CHIP_COUNT]);
  const char* formats[] = {"raw", "uf2", "hex", "raw"};
  const bool raw = ((mode >> 4) & 3) % 3 == 0;
  const std::string out = (fuzz::scratch_dir() / "merged.out").string();
  std::vector<std::string> args = {"--chip", chip, "merge_bin", "-o", out, "--format", formats[(mode >> 4) & 3]};
  if (mode & 0x40) args.insert(args.end(), {"--flash_mode", "dio", "--flash_freq", "40m", "--flash_size", "4MB"});
  if (mode & 0x80) args.insert(args.end(), {"--fill-flash-size", "1MB"});
  if (mode2 & 1) args.insert(args.end(), {"--target-offset", "0x1000"});
  if (mode2 & 2) args.insert(args.end(), {"--chunk-size", "0x100"});
  // The chip's bootloader offset comes first: the patch only looks at that address.
  // The last address lies just below 4 GiB, where an input soon runs past the address
  // space (not for raw output, which would fill 4 GiB on the way there).
  const char* addrs[] = {chip == "vyn5170" || chip == "vyn71" ? "0x1000" : "0x0", "0x8000", "0x10000", "0xfffff000"};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name = "in" + std::to_string(i) + ".bin";
    args.push_back(addrs[(i + (mode2 >> 2)) % ((mode2 & 0x80) && !raw ? 4 : 3)]);
    args.push_back(fuzz::write_scratch(name, reinterpret_cast<const uint8_t*>(parts[i].data()), parts[i].size()));
  }
  fuzz::expect_handled([&] { quarvel::main(args); });
  remove_hex_temp_files();
  std::error_code ec;
  std::filesystem::remove(out, ec);
  return 0;
}
