// From the parsed record to each command's own options (cmds/command_options.hpp), and
// the runs the command table names: fill the command's struct, call the command. Below
// the front end nothing reads the record.
#pragma once

#include "quarvel/cli/device_setup.hpp"
#include "quarvel/cli/options.hpp"
#include "quarvel/cmds/command_options.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

// The device path's own options (connection, stub, baud, flash attach and size) and the
// facts of the command it needs, which its row in the command table holds (a flash
// range, a program left running).
DeviceOptions device_options(const Options& args);

// Device commands: the record, and what the device path found on the way (a detected
// flash size, a size of "all" in bytes, a run without the stub).
cmds::LoadRamOptions load_ram_options(const Options& args);
cmds::DumpMemOptions dump_mem_options(const Options& args);
cmds::ReadMemOptions read_mem_options(const Options& args);
cmds::WriteMemOptions write_mem_options(const Options& args);
cmds::WriteFlashOptions write_flash_options(const Options& args, const DeviceState& state);
cmds::ReadFlashStatusOptions read_flash_status_options(const Options& args);
cmds::WriteFlashStatusOptions write_flash_status_options(const Options& args);
cmds::ReadFlashOptions read_flash_options(const Options& args, const DeviceState& state);
cmds::VerifyFlashOptions verify_flash_options(const Options& args, const DeviceState& state);
cmds::EraseFlashOptions erase_flash_options(const Options& args);
cmds::EraseRegionOptions erase_region_options(const Options& args, const DeviceState& state);

// File-only commands.
cmds::ImageInfoOptions image_info_options(const Options& args);
cmds::MakeImageOptions make_image_options(const Options& args);
cmds::Elf2ImageOptions elf2image_options(const Options& args);
cmds::MergeBinOptions merge_bin_options(const Options& args);

// The device commands' runs, and write_flash's preparation before connecting.
void run_load_ram(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_dump_mem(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_read_mem(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_write_mem(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_write_flash(VYNLoader& loader, const Options& args, const DeviceState& state);
std::shared_ptr<void> prepare_write_flash(const Options& args);
void run_run(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_read_mac(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_chip_id(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_flash_id(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_read_flash_status(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_write_flash_status(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_read_flash(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_verify_flash(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_erase_flash(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_erase_region(VYNLoader& loader, const Options& args, const DeviceState& state);
void run_get_security_info(VYNLoader& loader, const Options& args, const DeviceState& state);

// The file-only commands' runs.
void run_image_info(const Options& args, EventSink& events);
void run_make_image(const Options& args, EventSink& events);
void run_elf2image(const Options& args, EventSink& events);
void run_merge_bin(const Options& args, EventSink& events);
void run_version(const Options& args, EventSink& events);
void run_list_ports(const Options& args, EventSink& events);

}  // namespace quarvel
