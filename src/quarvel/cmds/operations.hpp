// Every command's operation: the library interface of quarvel. A device operation takes
// the connected loader (and reports to the loader's event sink) and its own options
// (cmds/command_options.hpp); a file-only operation its options and the sink it reports to.
#pragma once

#include "quarvel/cmds/command_options.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

class VYNLoader;

namespace cmds {
// Device commands
void load_ram(VYNLoader& loader, const LoadRamOptions& options);
void dump_mem(VYNLoader& loader, const DumpMemOptions& options);
void read_mem(VYNLoader& loader, const ReadMemOptions& options);
void write_mem(VYNLoader& loader, const WriteMemOptions& options);
void write_flash(VYNLoader& loader, const WriteFlashOptions& options);
void run(VYNLoader& loader);
void read_mac(VYNLoader& loader);
void chip_id(VYNLoader& loader);
void flash_id(VYNLoader& loader);
void read_flash_status(VYNLoader& loader, const ReadFlashStatusOptions& options);
void write_flash_status(VYNLoader& loader, const WriteFlashStatusOptions& options);
void read_flash(VYNLoader& loader, const ReadFlashOptions& options);
void verify_flash(VYNLoader& loader, const VerifyFlashOptions& options);
void erase_flash(VYNLoader& loader, const EraseFlashOptions& options);
void erase_region(VYNLoader& loader, const EraseRegionOptions& options);
void get_security_info(VYNLoader& loader);
// File-only commands
void image_info(const ImageInfoOptions& options, EventSink& events);
void make_image(const MakeImageOptions& options, EventSink& events);
void elf2image(const Elf2ImageOptions& options, EventSink& events);
void merge_bin(const MergeBinOptions& options, EventSink& events);
void version(EventSink& events);
void list_ports(EventSink& events);
}  // namespace cmds
}  // namespace quarvel
