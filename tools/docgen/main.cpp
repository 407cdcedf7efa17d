// quarvel-docgen OUTDIR: writes OUTDIR/man1/{quarvel,drovik,vynsim}.1,
// OUTDIR/bash/{quarvel,vynsim} and OUTDIR/zsh/{_quarvel,_vynsim}.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

#include "docgen.hpp"
#include "quarvel/cli/run_settings.hpp"
#ifdef QUARVEL_DOCGEN_WITH_VYNSIM
#include "chips.hpp"
#include "config.hpp"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The pages describe the built-in defaults, not whatever the building user's
// environment or configuration file would make of them.
void forget_local_settings(const fs::path& out) {
  std::vector<std::string> names;
  // Names are gathered first and unset afterwards, because unsetenv changes the very array this
  // loop walks. "QUARVEL_X=1" is stored as "QUARVEL_X".
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("QUARVEL_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
  const fs::path nowhere = out / "no-home";
  ::setenv("HOME", nowhere.c_str(), 1);
  // Needs `out` to be absolute, as main makes it: a relative path would be resolved a second time,
  // below itself, by the later writes.
  fs::current_path(out);
  quarvel::set_run_link_settings(quarvel::LinkSettings{});
}

// Writes to a ".tmp" neighbour and renames it over the target, so a failed write leaves the
// previous file in place.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    // Streams do not throw by default, so the flush result is what reveals a failed write. The
    // inner block then closes the file before the rename.
    if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quarvel-docgen OUTDIR\n";
    return 2;
  }
  try {
    const fs::path out = fs::absolute(argv[1]);
    fs::create_directories(out);
    // Has to run before build_command_table(), so that the table is built with the local settings
    // already gone.
    forget_local_settings(out);

    const quarvel::ProgramDef program = quarvel::build_command_table();
    write_file(out / "man1" / "quarvel.1", docgen::quarvel_man_page(program, QUARVEL_DOCGEN_STUB_DIR));
    write_file(out / "man1" / "drovik.1", docgen::drovik_man_page());
#ifdef QUARVEL_DOCGEN_WITH_VYNSIM
    // One parsed usage text feeds the page and both completions, which keeps their options in
    // agreement.
    const docgen::Usage sim = docgen::parse_usage(vynsim::usage_text());
    std::vector<std::string> chips;
    for (const auto& c : vynsim::all_chips()) chips.push_back(c.name);
    write_file(out / "man1" / "vynsim.1", docgen::vynsim_man_page(sim));
    write_file(out / "bash" / "vynsim", docgen::vynsim_bash_completion(sim, chips));
    write_file(out / "zsh" / "_vynsim", docgen::vynsim_zsh_completion(sim, chips));
#endif
    write_file(out / "bash" / "quarvel", docgen::quarvel_bash_completion(program));
    write_file(out / "zsh" / "_quarvel", docgen::quarvel_zsh_completion(program));
  } catch (const std::exception& e) {
    std::cerr << "quarvel-docgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
