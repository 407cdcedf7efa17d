// The ELF reader, and the conversion of what it reads into a firmware image: a damaged
// file loads or fails with the reader's error; it never reads outside the file or
// allocates the sizes its headers claim.
#include "fuzz_support.hpp"
#include "quarvel/cli/entry.hpp"
#include "quarvel/image/elf_file.hpp"
#include "quarvel/targets/catalogue.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string path = fuzz::write_scratch("in.elf", data + 1, size - 1);
  fuzz::expect_handled([&] {
    image::ELFFile elf(path);
    elf.sections();
    elf.segments();
    elf.sha256();
  });
  // One of the chips, with the options that change how segments are laid out.
  if (mode & 0x80) {
    const std::string chip(CHIP_LIST[mode % CHIP_COUNT]);
    const std::string out = (fuzz::scratch_dir() / "out.bin").string();
    std::vector<std::string> args = {"--chip", chip, "elf2image", "-o", out};
    if (mode & 0x10) args.push_back("--use_segments");
    if (mode & 0x20) args.insert(args.end(), {"--elf-sha256-offset", "0xb0"});
    if (mode & 0x40 && chip != "vyn5170") args.insert(args.end(), {"--ram-only-header"});
    if (mode & 0x0C) args.insert(args.end(), {"--version", std::to_string(1 + (mode >> 2) % 4 % 3)});
    args.push_back(path);
    fuzz::expect_handled([&] { quarvel::main(args); });
  }
  return 0;
}
