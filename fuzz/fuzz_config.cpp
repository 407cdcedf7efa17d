// The configuration file: the INI reader and the conversion of the [quarvel] section
// into link settings, plus the candidate check that the search runs on each file.
#include "fuzz_support.hpp"
#include "quarvel/config/config.hpp"
#include "quarvel/config/ini.hpp"
#include "quarvel/config/link_settings.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silence_console();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::expect_handled([&] {
    IniDocument doc = parse_ini(text);
    for (const auto& [name, section] : doc) {
      if (name != "quarvel") continue;
      LinkSettings s = link_settings_from(section);
      (void)s.timeout_per_mb(s.ERASE_WRITE_TIMEOUT_PER_MB, 0xFFFFFFFFu);
    }
  });
  fuzz::expect_handled([&] {
    std::string path = fuzz::write_scratch("quarvel.cfg", data, size);
    _validate_config_file(path, true);
  });
  return 0;
}
