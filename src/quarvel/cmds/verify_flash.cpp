#include <string>
#include <vector>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/image/header_patch.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::cmds {

namespace {

// Reads the region back and lists the bytes that differ from `image`.
void show_differences(VYNLoader& loader, uint32_t address, const Bytes& image) {
  const Bytes flash = loader.read_flash(address, static_cast<uint32_t>(image.size()));
  std::vector<size_t> diff;
  for (size_t i = 0; i < image.size() && i < flash.size(); ++i)
    if (flash[i] != image[i]) diff.push_back(i);
  if (diff.empty()) {
    // The digests disagreed but the read-back matches: the flash changed in between or
    // one of the two transfers was corrupted. Still a failure, never a pass.
    print("-- verify FAILED: digest mismatch, but the data read back shows no differing byte");
    return;
  }
  print(strf("-- verify FAILED: %zu differences, first @ 0x%08x", diff.size(),
             static_cast<uint32_t>(address + diff.front())));
  for (size_t i : diff) print(strf("   %08x %02x %02x", static_cast<uint32_t>(address + i), flash[i], image[i]));
}

}  // namespace

void verify_flash(VYNLoader& loader, Options& args) {
  const bool diff = args.opt<std::string>("diff") == std::string("yes");
  bool differences = false;
  for (const AddrFilename& pair : pair_list(args, "addr_filename")) {
    Bytes image = pad_to(read_pair_file(pair), 4);
    // A bootloader that write_flash patched is compared in its patched form.
    image = image::update_image_flash_params(loader.def(), pair.address, args, std::move(image));
    const auto size = static_cast<uint32_t>(image.size());
    print(
        strf("Verifying 0x%x (%u) bytes @ 0x%08x in flash against %s...", size, size, pair.address, pair.name.c_str()));
    if (same_digest(loader.flash_md5sum(pair.address, size), md5_hex(image))) {
      print("-- verify OK (digest matched)");
      continue;
    }
    differences = true;
    if (diff)
      show_differences(loader, pair.address, image);
    else
      print("-- verify FAILED (digest mismatch)");
  }
  if (differences) throw FatalError("Verify failed.");
}

}  // namespace quarvel::cmds
