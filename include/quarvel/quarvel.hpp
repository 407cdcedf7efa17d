// quarvel as a library: a session with one chip that a program drives itself, and the
// commands of the quarvel program, callable with the same options and behaviour.
//
//   #include <quarvel/quarvel.hpp>
//
//   // A session, without any command line: connect, start the stub, write, let go.
//   quarvel::Session session;  // or Session(LinkContext{settings, &clock}, sink)
//   session.connect("/dev/ttyUSB0", quarvel::ConnectSettings{});
//   session.start_stub();
//   session.attach_flash(std::nullopt, false);
//   session.write_flash(0x10000, bytes, [](uint64_t done, uint64_t total, uint32_t, uint32_t) {
//     std::printf("%llu of %llu\n", (unsigned long long)done, (unsigned long long)total);
//   });
//   session.leave("hard_reset");
//
//   // Everything the command line does, on a chip this program already connected:
//   std::unique_ptr<quarvel::VYNLoader> chip = quarvel::detect_chip("/dev/ttyUSB0");
//   quarvel::main({"--after", "no_reset", "write_flash", "0x10000", "app.bin"}, chip.get());
//
//   // Or one operation at a time, each with its own options struct; what it finds and
//   // does arrives as events (here printed as the program prints them):
//   quarvel::HumanPrinter printer;
//   chip->set_events(printer);
//   quarvel::cmds::read_mac(*chip);
//   quarvel::cmds::ReadFlashOptions read;
//   read.address = 0x10000;
//   read.size = 0x1000;
//   read.filename = "dump.bin";
//   quarvel::cmds::read_flash(*chip, read);
//
// Build with CMake (`find_package(quarvel 4 REQUIRED)`, link `quarvel::core`) or with
// pkg-config (`pkg-config --cflags --libs quarvel`); C++20.
//
// Failures are exceptions (quarvel/util/errors.hpp), all derived from quarvel::Error with
// a kind (time-out, refused with the chip's status, unsupported, bad input, ...) and the
// cause they wrap. A FatalError carries a message meant for the user; the quarvel program
// prints it after "A fatal error occurred: " and exits with status 2.
//
// The library prints nothing. Stages, progress (done, total bytes), warnings and results
// (chip identity, MAC, digests, bytes written) are typed events (quarvel/util/events.hpp)
// sent to the EventSink a loader was given (VYNLoader::set_events, the last argument of
// detect_chip) or that a file-only operation takes. HumanPrinter (quarvel/cli/
// human_printer.hpp) renders them as the quarvel program does; EventLog keeps them.
//
// The stub flasher files that device commands upload are looked for in
// $QUARVEL_STUB_DIR, then beside the running program (<bin>/../share/quarvel/stub_flasher),
// then in the source tree the library was built from (while it exists), then under the
// prefix the library was configured to install to (<prefix>/share/quarvel/stub_flasher).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarvel/cli/command_table.hpp"
#include "quarvel/cli/device_setup.hpp"
#include "quarvel/cli/entry.hpp"
#include "quarvel/cli/human_printer.hpp"
#include "quarvel/cli/options.hpp"
#include "quarvel/cli/parser.hpp"
#include "quarvel/cmds/command_options.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/session/detect_chip.hpp"
#include "quarvel/session/device_job.hpp"
#include "quarvel/session/flash_blocks.hpp"
#include "quarvel/session/session.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

// --- Running whole commands -------------------------------------------------------------
//
// void main(std::vector<std::string> argv = {}, VYNLoader* loader = nullptr);
//   (quarvel/cli/entry.hpp) Runs one command line, the program name left out, exactly
//   as the quarvel program would: banner, configuration report, device path, command,
//   after-action. With `loader` given (an already connected chip, for example from
//   detect_chip), that chip is used instead of connecting and its port stays open
//   afterwards; the device path uploads the stub flasher unless "--no-stub" is given
//   or the loader handed over already talks to the stub.
//   Besides FatalError and its kin it raises CommandLineError for a bad command line
//   and ExitRequest for "-h" (status 0) or a missing command (status 1).
//
// void run_device_operation(Options& args, DeviceOperation op, VYNLoader* connected,
//                           DevicePrepare prepare = nullptr, EventSink& events = null_events());
//   (quarvel/cli/device_setup.hpp) The device path alone for an options record from
//   parse_command_line: identify the chip, upload the stub, attach and size the flash,
//   run `op`, perform the after-action. `op` is a command's run from the command table
//   (build_command_table().find_command(name)->run.device, with run.prepare): it fills
//   the command's options from the record and what the device path found (DeviceState:
//   a run without the stub, a detected flash size, the bytes of a size "all").
//
// void run_device_path(const DeviceOptions& options,
//                      const std::function<void(VYNLoader&, const DeviceState&)>& op,
//                      VYNLoader* connected, EventSink& events = null_events());
//   (quarvel/cli/device_setup.hpp) The same device path without a record: DeviceOptions
//   holds the port, chip, before, trace and connect attempts, and the session's job
//   (DeviceJob: baud, after, no_stub, VDDSDIO, SPI connection, flash size, flash range);
//   `op` calls a command with its own options struct.

// --- The session --------------------------------------------------------------------------
//
// (quarvel/session/session.hpp) class Session(link = LinkContext{}, events =
// null_events()): one chip on one link, with the link settings and clock its loaders
// keep and the sink its events go to. connect(port,
// ConnectSettings{chip, baud, before, attempts, trace}) detects or names the chip;
// adopt() takes a loader already connected. Then, in the order the quarvel program
// takes them: start_stub() (says whether the stub runs or the ROM does the work),
// change_baud(baud, from), attach_flash(spi, rom), check_flash(spi_given),
// set_flash_size("detect" | "keep" | size), write_flash(address, data, progress),
// leave(after-action), close(). loader() is the loader that talks to the chip now, for
// any operation below. The session closes a port it opened when it goes away.
//
// void run_device_job(Session& session, const DeviceJob& job, uint32_t connected_baud,
//                     const std::function<void(VYNLoader&, const DeviceState&)>& op);
//   (quarvel/session/device_job.hpp) Those steps in that order for a connected session,
//   as a device command of the quarvel program takes them, around `op`; the DeviceState
//   says what was found (a run without the stub, a detected size, the bytes of "all").
//
// (quarvel/session/flash_blocks.hpp) The block loops the commands share, for a range at
// a time: write_blocks (begin and blocks, with the time-out rules of the stub and the
// ROM, progress as a callback), read_range and check_digest.

// --- Finding the chip -------------------------------------------------------------------
//
// std::unique_ptr<VYNLoader> detect_chip(port = "/dev/ttyUSB0", baud = 115200,
//                                        connect_mode = "default_reset",
//                                        trace_enabled = false, connect_attempts = {},
//                                        link = LinkContext{}, EventSink& events = null_events());
//   (quarvel/session/detect_chip.hpp) Connects, asks the chip who it is and returns a
//   connected loader of the matching catalogue chip. `connect_mode` is a --before value:
//   "default_reset", "usb_reset", "no_reset" or "no_reset_no_sync". FatalError when the
//   chip cannot be reached or is not recognised. `link` holds the link settings
//   (time-outs, attempts, reset timing; the built-in values unless given, no
//   configuration file is read) and the clock that pauses and read deadlines run on (the
//   system clock unless given); the loader keeps both, in ROM and in stub state.

// --- The options record -----------------------------------------------------------------

// Builds the options record for one command exactly as the quarvel command line would
// (global options first, then the command and its own options; defaults, environment
// variables and value checks included). Files named as inputs are opened here and
// closed when the record goes away. A bad command line raises CommandLineError; "-h"
// prints help and raises ExitRequest.
inline Options parse_command_line(const std::vector<std::string>& args) {
  return parse_args(build_command_table(), args);
}

// Field names are the long option names with "-" turned into "_" ("--no-stub" is
// `no_stub`, "--flash_size" is `flash_size`); positionals keep their names
// (`addr_filename`, `address`, `size`, `filename`). See quarvel/cli/options.hpp. The
// commands themselves never see the record: quarvel/cli/fill_options.hpp turns it into
// each command's options struct.

// --- Every command's operation ------------------------------------------------------------
//
// (quarvel/cmds/operations.hpp) Each command name is the name of its operation in
// namespace quarvel::cmds; each takes its own options struct
// (quarvel/cmds/command_options.hpp), whose defaults are the command line's. Device
// operations take the connected loader first and report to the loader's sink:
//   load_ram(LoadRamOptions), dump_mem(DumpMemOptions), read_mem(ReadMemOptions),
//   write_mem(WriteMemOptions), write_flash(WriteFlashOptions), read_flash_status(...),
//   write_flash_status(...), read_flash(ReadFlashOptions), verify_flash(VerifyFlashOptions),
//   erase_flash(EraseFlashOptions), erase_region(EraseRegionOptions); without options:
//   run, read_mac, chip_id, flash_id, get_security_info.
// File-only operations take their options and a sink:
//   image_info(ImageInfoOptions, EventSink&), make_image(MakeImageOptions, EventSink&),
//   elf2image(Elf2ImageOptions, EventSink&), merge_bin(MergeBinOptions, EventSink&),
//   version(EventSink&), list_ports(EventSink&)
// A device operation works on the loader it is given as it is: the flash commands want
// the stub flasher running (VYNLoader::run_stub puts the loader in stub state), or
// WriteFlashOptions::without_stub set for a ROM loader; run_device_operation does that
// preparation for you. cmds::prepare_write_flash (quarvel/cmds/transfer_compression.hpp)
// starts compressing write_flash's files before connecting, so the first block goes sooner.

}  // namespace quarvel
