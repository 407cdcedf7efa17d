// make_image: assembles a VYN5170 version-1 image from raw segment files.
#include "quarvel/cmds/operations.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/option_access.hpp"
#include "quarvel/image/vyn5170_image.hpp"

namespace quarvel::cmds {

using namespace quarvel::image;

void make_image(Options& args, EventSink& events) {
  const std::string chip = chip_arg(args);
  events.stage("creating_image", {{"chip", chip}});
  VYN5170ROMFirmwareImage image;
  image.events = &events;
  const auto files = opt_texts(args, "segfile");
  const auto addrs = opt_integers(args, "segaddr");
  if (files.empty()) throw FatalError("No segments specified");
  if (files.size() != addrs.size())
    throw FatalError("Number of specified files does not match number of specified addresses");
  for (size_t i = 0; i < files.size(); ++i) {
    if (addrs[i] < 0 || addrs[i] > int64_t(UINT32_MAX))
      throw FatalError(strfmt("Segment address 0x%llx does not fit in 32 bits", (unsigned long long)addrs[i]));
    image.segments.emplace_back(uint32_t(addrs[i]), read_file(files[i]));
  }
  image.entrypoint = uint32_t(opt_integer(args, "entrypoint").value_or(0));
  const std::string output = opt_text(args, "output").value_or("");
  image.save(output);
  events.result("image_created", {{"chip", chip}, {"output", output}});
}

}  // namespace quarvel::cmds
