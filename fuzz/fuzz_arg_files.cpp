// Argument files: shell-style word splitting of each line and the expansion of "@file"
// arguments, one level deep.
#include "fuzz_support.hpp"
#include "quarvel/cli/arg_files.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::expect_handled([&] { split_shell_words(text); });
  const std::string path = fuzz::write_scratch("args.txt", data, size);
  fuzz::expect_handled([&] {
    std::vector<std::string> out = expand_file_arguments({"--port", "@" + path, "@" + path});
    // Words read from the file are never expanded again, so the file's own words come
    // back twice, whatever they are.
    if (out.empty() || out[0] != "--port" || (out.size() - 1) % 2 != 0)
      fuzz::finding("expansion", "file words not inserted in place, twice");
  });
  return 0;
}
