// Every command's operation: the library interface of quarvel. A device operation takes
// the connected loader (and reports to the loader's event sink) and the options record; a
// file-only operation the record and the sink it reports to.
#pragma once

#include "quarvel/cli/options.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

class VYNLoader;

namespace cmds {
// Device commands
void load_ram(VYNLoader& loader, Options& args);
void dump_mem(VYNLoader& loader, Options& args);
void read_mem(VYNLoader& loader, Options& args);
void write_mem(VYNLoader& loader, Options& args);
void write_flash(VYNLoader& loader, Options& args);
void run(VYNLoader& loader, Options& args);
void read_mac(VYNLoader& loader, Options& args);
void chip_id(VYNLoader& loader, Options& args);
void flash_id(VYNLoader& loader, Options& args);
void read_flash_status(VYNLoader& loader, Options& args);
void write_flash_status(VYNLoader& loader, Options& args);
void read_flash(VYNLoader& loader, Options& args);
void verify_flash(VYNLoader& loader, Options& args);
void erase_flash(VYNLoader& loader, Options& args);
void erase_region(VYNLoader& loader, Options& args);
void get_security_info(VYNLoader& loader, Options& args);
// File-only commands
void image_info(Options& args, EventSink& events);
void make_image(Options& args, EventSink& events);
void elf2image(Options& args, EventSink& events);
void merge_bin(Options& args, EventSink& events);
void version(Options& args, EventSink& events);
void list_ports(Options& args, EventSink& events);
}  // namespace cmds
}  // namespace quarvel
