#include <string>
#include <vector>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/image/header_patch.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/session/flash_blocks.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::cmds {

namespace {

// Reads the region back and lists the bytes that differ from `image`.
// The differences go with the failed comparison's values.
void show_differences(VYNLoader& loader, EventFields& check, uint32_t address, const Bytes& image) {
  const Bytes flash = read_range(loader, address, static_cast<uint32_t>(image.size())).data;
  std::vector<size_t> diff;
  for (size_t i = 0; i < image.size() && i < flash.size(); ++i)
    if (flash[i] != image[i]) diff.push_back(i);
  if (diff.empty()) {
    // The digests disagreed but the read-back matches: the flash changed in between or
    // one of the two transfers was corrupted. Still a failure, never a pass.
    check["differences"] = EventFields::array();
    return;
  }
  EventFields list = EventFields::array();
  for (size_t i : diff)
    list.push_back({{"address", static_cast<uint32_t>(address + i)}, {"flash", flash[i]}, {"file", image[i]}});
  check["differences"] = std::move(list);
}

}  // namespace

void verify_flash(VYNLoader& loader, const VerifyFlashOptions& options) {
  const bool diff = options.diff;
  bool differences = false;
  for (const AddrFilename& pair : options.files) {
    Bytes image = pad_to(read_pair_file(pair), 4);
    // A bootloader that write_flash patched is compared in its patched form.
    image =
        image::update_image_flash_params(loader.def(), pair.address, options.flash, std::move(image), loader.events());
    const auto size = static_cast<uint32_t>(image.size());
    loader.events().stage("verifying", {{"address", pair.address}, {"size", size}, {"file", pair.name}});
    const std::string local = md5_hex(image);
    EventFields check = {{"address", pair.address}, {"size", size}, {"file", pair.name}, {"md5", local}};
    if (check_digest(loader, pair.address, size, local).matches) {
      check["ok"] = true;
      loader.events().result_item("verified", std::move(check));
      continue;
    }
    differences = true;
    check["ok"] = false;
    if (diff) show_differences(loader, check, pair.address, image);
    loader.events().result_item("verified", std::move(check));
  }
  if (differences) throw FatalError("Verify failed.", ErrorKind::verify_failed);
}

}  // namespace quarvel::cmds
