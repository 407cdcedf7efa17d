// make_image: assembles a VYN5170 version-1 image from raw segment files.
#include "quarvel/cmds/operations.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/vyn5170_image.hpp"

namespace quarvel::cmds {

using namespace quarvel::image;

// The chip name goes only into the events; the image class is fixed. Segments are stored in the
// order given, without sorting or merging, and the file is saved once all inputs have been read.
void make_image(const MakeImageOptions& options, EventSink& events) {
  const std::string& chip = options.chip;
  events.stage("creating_image", {{"chip", chip}});
  VYN5170ROMFirmwareImage image;
  image.events = &events;
  const auto& files = options.segfiles;
  const auto& addrs = options.segaddrs;
  if (files.empty()) throw FatalError("No segments specified");
  // The two lists are paired by index, so unequal lengths would leave a file or an address without
  // its partner.
  if (files.size() != addrs.size())
    throw FatalError("Number of specified files does not match number of specified addresses");
  for (size_t i = 0; i < files.size(); ++i) {
    // Checked on the 64-bit value because the cast below would silently drop the upper bits:
    // 0x100000000 would become 0.
    if (addrs[i] < 0 || addrs[i] > int64_t(UINT32_MAX))
      throw FatalError(strfmt("Segment address 0x%llx does not fit in 32 bits", (unsigned long long)addrs[i]));
    image.segments.emplace_back(uint32_t(addrs[i]), read_file(files[i]));
  }
  image.entrypoint = options.entrypoint;
  const std::string& output = options.output;
  image.save(output);
  events.result("image_created", {{"chip", chip}, {"output", output}});
}

}  // namespace quarvel::cmds
