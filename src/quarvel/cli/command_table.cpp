/*
 * Builds the data that describes the command line: options with their defaults and limits, and for
 * each command the function that runs it. Small builders fill an OptionDef and pass it on by
 * value, nested where an option needs more than one trait, and global_options and commands collect
 * the results. Some defaults are read from the environment or run_link_settings while the table is
 * being built, so those must be in place before build_command_table or the first command_row.
 */
#include "quarvel/cli/command_table.hpp"

#include <cstdlib>

#include "quarvel/cli/fill_options.hpp"
#include "quarvel/cli/run_settings.hpp"
#include "quarvel/cli/value_types.hpp"
#include "quarvel/targets/catalogue.hpp"

namespace quarvel {

// The main name comes first and the aliases follow in their given order, which display_name keeps.
std::vector<std::string> OptionDef::spellings() const {
  std::vector<std::string> all{name};
  all.insert(all.end(), aliases.begin(), aliases.end());
  return all;
}

// Joins the spellings with slashes, so --baud with the alias -b reads --baud/-b. A positional
// shows its metavar if it has one, as the address pairs do with "<address> <filename>".
std::string OptionDef::display_name() const {
  if (positional()) return metavar.empty() ? name : metavar;
  std::string s;
  for (const auto& sp : spellings()) s += (s.empty() ? "" : "/") + sp;
  return s;
}

// Matches the whole name exactly and returns nullptr for an unknown one. The pointer goes into the
// commands vector, so it is good only while this ProgramDef lives and the vector is left
// unchanged.
const CommandDef* ProgramDef::find_command(std::string_view name) const {
  for (const auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

// Gives the key an option is stored under: "--no-stub" becomes "no_stub", and a positional such as
// "addr_filename" stays as it is. The excludes entries below are written in this form.
std::string dest_of(const std::string& name) {
  std::string d = name;
  while (!d.empty() && d[0] == '-') d.erase(0, 1);
  for (char& c : d)
    if (c == '-') c = '_';
  return d;
}

// Small builders keep the table below readable.
OptionDef opt(std::string name, std::vector<std::string> aliases, ValueKind kind, std::string help) {
  OptionDef o;
  // Has to come before the move on the next line, which leaves name without a dependable value.
  o.dest = dest_of(name);
  o.name = std::move(name);
  o.aliases = std::move(aliases);
  o.kind = kind;
  // A flag takes no word and every other kind starts out with one. Callers that want an optional,
  // repeated or list value overwrite arity after the builder returns.
  o.arity = kind == ValueKind::Flag ? Arity::Zero : Arity::One;
  o.help = std::move(help);
  // An unused flag therefore reads as false and not as unset. Flags that must tell "not given"
  // from "no" replace this with std::monostate, as --compress does.
  if (kind == ValueKind::Flag) o.default_value = false;
  return o;
}

OptionDef flag(std::string name, std::vector<std::string> aliases, std::string help) {
  return opt(std::move(name), std::move(aliases), ValueKind::Flag, std::move(help));
}

OptionDef positional(std::string name, ValueKind kind, std::string help) {
  return opt(std::move(name), {}, kind, std::move(help));
}

// Addresses, sizes, values and masks travel as 32-bit unsigned words; anything outside
// cannot be sent, so it is refused with the other command-line errors.
OptionDef word32(OptionDef o) {
  o.int_range = {0, 0xFFFFFFFF};
  return o;
}

// The default is not compared with the choices here, so a change to one list means checking the
// other. std::monostate as the default leaves the option without a value.
OptionDef choice(std::string name, std::vector<std::string> aliases, std::vector<std::string> choices, OptValue def,
                 std::string help) {
  OptionDef o = opt(std::move(name), std::move(aliases), ValueKind::Choice, std::move(help));
  o.choices = std::move(choices);
  o.default_value = std::move(def);
  return o;
}

// Touches a different field from word32, so the two can be nested in either order with the same
// result.
OptionDef with_default(OptionDef o, OptValue def) {
  o.default_value = std::move(def);
  return o;
}

// The words form one flat list, address then filename, and the arity only asks for at least one.
// An address left without a file is refused later by parse_addr_filename_pairs.
OptionDef address_pairs(std::string name, std::string help) {
  OptionDef o = opt(std::move(name), {}, ValueKind::AddrFilenamePairs, std::move(help));
  o.arity = Arity::OneOrMore;
  o.metavar = "<address> <filename>";
  return o;
}

// The default is an OptValue and not an integer so that std::monostate can be passed where no
// number is set, as for --elf-sha256-offset and --chunk-size.
OptionDef int_option(std::string name, std::vector<std::string> aliases, ValueKind kind, OptValue def,
                     std::string help) {
  return with_default(opt(std::move(name), std::move(aliases), kind, std::move(help)), std::move(def));
}

// Keeps just the two limits, both part of the range, and a short text for display: 0 and 255 give
// "{0, ... 255}". Listing the values as choices would mean 65536 entries for --max-rev-full.
OptionDef decimal_range(std::string name, std::vector<std::string> aliases, int64_t lo, int64_t hi, int64_t def,
                        std::string help) {
  OptionDef o = int_option(std::move(name), std::move(aliases), ValueKind::DecimalInt, def, std::move(help));
  o.int_range = {lo, hi};
  o.choices_display = "{" + std::to_string(lo) + ", ... " + std::to_string(hi) + "}";
  return o;
}

// For a few separate values, which are listed one by one; decimal_range is the counterpart for an
// unbroken range.
OptionDef decimal_choice(std::string name, std::vector<std::string> aliases, std::vector<int64_t> values, int64_t def,
                         std::string help) {
  OptionDef o = int_option(std::move(name), std::move(aliases), ValueKind::DecimalInt, def, std::move(help));
  o.int_choices = std::move(values);
  return o;
}

// Appends to the caller's list. add_spi_flash_subparsers already ends with this call, so a command
// uses one of the two; calling both would list --spi-connection twice.
void add_spi_connection_arg(std::vector<OptionDef>& options) {
  OptionDef o = opt("--spi-connection", {"-sc"}, ValueKind::SpiConnection,
                    "Override default SPI Flash connection. Value can be SPI, HSPI or a comma-separated list of 5 "
                    "I/O numbers to use for SPI flash (CLK,Q,D,HD,CS). Not supported with VYN5170.");
  o.default_value = std::monostate{};
  o.metavar = "SPI_CONNECTION";
  options.push_back(std::move(o));
}

// allow_keep offers "keep" first and makes it the default of all three settings; auto_detect adds
// "detect" to the size alone; size_only leaves out frequency and mode. With all three false, as
// for elf2image, the frequency has no default, the mode is qio and the size is 1MB.
void add_spi_flash_subparsers(std::vector<OptionDef>& options, bool allow_keep, bool auto_detect, bool size_only) {
  // Starts both the frequency and the mode list: empty, or holding the single word "keep", so that
  // it stands in front of the real values.
  std::vector<std::string> keep;
  if (allow_keep) keep.push_back("keep");
  if (!size_only) {
    std::vector<std::string> freqs = keep;
    for (const char* f : {"80m", "60m", "48m", "40m", "30m", "26m", "24m", "20m", "16m", "15m", "12m"})
      freqs.push_back(f);
    OptionDef ff =
        choice("--flash_freq", {"-ff"}, freqs, allow_keep ? OptValue(std::string("keep")) : OptValue(std::monostate{}),
               "SPI Flash frequency");
    ff.env = "QUARVEL_FF";
    options.push_back(std::move(ff));
    std::vector<std::string> modes = keep;
    for (const char* m : {"qio", "qout", "dio", "dout"}) modes.push_back(m);
    OptionDef fm = choice("--flash_mode", {"-fm"}, modes, std::string(allow_keep ? "keep" : "qio"), "SPI Flash mode");
    fm.env = "QUARVEL_FM";
    options.push_back(std::move(fm));
  }
  std::vector<std::string> sizes;
  // "detect" is only added to the list and is never the default; where both words are allowed,
  // "keep" is.
  if (auto_detect) sizes.push_back("detect");
  if (allow_keep) sizes.push_back("keep");
  for (const char* s :
       {"256KB", "512KB", "1MB", "2MB", "2MB-c1", "4MB", "4MB-c1", "8MB", "16MB", "32MB", "64MB", "128MB"})
    sizes.push_back(s);
  std::string help =
      "SPI Flash size in MegaBytes (1MB, 2MB, 4MB, 8MB, 16MB, 32MB, 64MB, 128MB) plus VYN5170-only (256KB, "
      "512KB, 2MB-c1, 4MB-c1)";
  if (auto_detect && allow_keep)
    help += ", detect, or keep";
  else if (auto_detect)
    help += ", or detect";
  else if (allow_keep)
    help += ", or keep";
  OptionDef fs = choice("--flash_size", {"-fs"}, sizes, std::string(allow_keep ? "keep" : "1MB"), help);
  fs.env = "QUARVEL_FS";
  options.push_back(std::move(fs));
  add_spi_connection_arg(options);
}

// Reads the variable here, although the option also names it in env, because the number is written
// into the help text. An empty variable counts as unset, and a malformed one gives way to the
// configured number for this purpose.
int64_t effective_connect_attempts() {
  if (const char* env = std::getenv("QUARVEL_CONNECT_ATTEMPTS"); env && *env) {
    try {
      return arg_decimal_int(env);
    } catch (const ValueTypeError&) {
      // Reported by the parser when the default is used.
    }
  }
  return run_link_settings().DEFAULT_CONNECT_ATTEMPTS;
}

std::vector<OptionDef> global_options() {
  std::vector<OptionDef> g;
  std::vector<std::string> chips{"auto"};
  // The names come from CHIP_LIST, so a chip added there becomes a choice without a change here.
  for (auto name : CHIP_LIST) chips.emplace_back(name);
  OptionDef chip = choice("--chip", {"-c"}, chips, std::string("auto"), "Target chip type");
  // choice() has set the kind to Choice; replacing it afterwards keeps the list of names while
  // marking the value as a chip name.
  chip.kind = ValueKind::ChipName;
  chip.env = "QUARVEL_CHIP";
  g.push_back(std::move(chip));

  OptionDef port = opt("--port", {"-p"}, ValueKind::Text,
                       "Serial port device, or a selector: usb:VID:PID[:SERIAL], serial:SERIAL, "
                       "location:BUS-PORT.PORT (see list_ports)");
  port.default_value = std::monostate{};
  port.env = "QUARVEL_PORT";
  // --port and --ports exclude each other, and each entry names the other by its dest, without
  // dashes. Renaming one option means changing the excludes of the other as well.
  port.excludes = "ports";
  g.push_back(std::move(port));

  OptionDef ports = opt("--ports", {}, ValueKind::Text,
                        "Run the command on several boards at once, one session per port: a comma-separated list "
                        "of port names, shell-style patterns (/dev/ttyUSB*), selectors or the word all (every "
                        "serial port found). Output files of read_flash and dump_mem then need {port} in their "
                        "name, replaced by each port's last path component (for a URL its host_port).");
  ports.default_value = std::monostate{};
  ports.metavar = "LIST";
  ports.excludes = "port";
  ports.whole_name_only = true;
  g.push_back(std::move(ports));

  // The rate travels to the chip and the port as a 32-bit word: a negative or larger
  // value would wrap into another rate.
  OptionDef baud = word32(int_option("--baud", {"-b"}, ValueKind::AutoInt, int64_t{115200},
                                     "Serial port baud rate used when flashing/reading"));
  baud.env = "QUARVEL_BAUD";
  g.push_back(std::move(baud));

  OptionDef before = choice("--before", {}, {"default_reset", "usb_reset", "no_reset", "no_reset_no_sync"},
                            std::string("default_reset"), "What to do before connecting to the chip");
  before.env = "QUARVEL_BEFORE";
  g.push_back(std::move(before));

  OptionDef after = choice("--after", {"-a"}, {"hard_reset", "soft_reset", "no_reset", "no_reset_stub"},
                           std::string("hard_reset"), "What to do after quarvel is finished");
  after.env = "QUARVEL_AFTER";
  g.push_back(std::move(after));

  g.push_back(flag("--no-stub", {},
                   "Disable launching the flasher stub, only talk to ROM bootloader. Some features will not be "
                   "available."));
  g.push_back(flag("--trace", {"-t"}, "Enable trace-level output of quarvel interactions."));
  g.push_back(flag("--json", {},
                   "Write a JSON Lines stream of the run's stages, progress, warnings and result to standard "
                   "output; the usual text goes to standard error. With --ports every board's objects carry its port "
                   "and a summary ends the stream."));

  std::vector<std::string> vddsdio;
  // the choices of the first chip that has the regulator
  for (const CatalogueEntry& e : CHIP_DEFS) {
    if (e.def->OVERRIDE_VDDSDIO_CHOICES.empty()) continue;
    for (auto c : e.def->OVERRIDE_VDDSDIO_CHOICES) vddsdio.emplace_back(c);
    break;
  }
  // If no chip in the catalogue has such a list, the option is still added, with no choices.
  OptionDef vdd = choice("--override-vddsdio", {}, vddsdio, std::monostate{},
                         "Override VYN71 VDDSDIO internal voltage regulator (use with care)");
  // Replaces the single required word that choice() set, so the option may also stand without a
  // value.
  vdd.arity = Arity::Optional;
  g.push_back(std::move(vdd));

  // Fetched once, so the default and the number quoted in the help text cannot differ.
  int64_t attempts = effective_connect_attempts();
  OptionDef ca = int_option(
      "--connect-attempts", {}, ValueKind::DecimalInt, attempts,
      "Number of attempts to connect, negative or 0 for infinite. Default: " + std::to_string(attempts) + ".");
  ca.env = "QUARVEL_CONNECT_ATTEMPTS";
  g.push_back(std::move(ca));
  return g;
}

// A command gets either a device operation or a function on files, with nullptr for the other.
// prepare belongs to the device kind alone and may be left out; write_flash is the command that
// passes one.
CommandRun on_chip(DeviceOperation op, DevicePrepare prepare = nullptr) { return {op, prepare, nullptr}; }
CommandRun on_files(void (*run)(const Options&, EventSink&)) { return {nullptr, nullptr, run}; }
// Wraps a finished CommandRun and returns the changed copy. It marks read_flash and erase_region,
// the two commands whose size may be the word ALL.
CommandRun on_flash_range(CommandRun run) {
  run.flash_range = true;
  return run;
}
// Of the commands below only load_ram is wrapped in this; it downloads an image to RAM and
// executes it.
CommandRun leaving_it_running(CommandRun run) {
  run.leave_running = true;
  return run;
}

std::vector<CommandDef> commands() {
  std::vector<CommandDef> c;
  // The reference returned points into the last element of c and is good only until the next add,
  // which may move the elements to new storage. The braces around each command below end the life
  // of o before that can happen.
  auto add = [&c](std::string name, std::string help, CommandRun run) -> std::vector<OptionDef>& {
    // Whether a command works on a device is derived from run, so that mark cannot disagree with
    // the function stored beside it.
    c.push_back(CommandDef{std::move(name), std::move(help), run.device != nullptr, {}, run});
    return c.back().options;
  };
  {
    auto& o = add("load_ram", "Download an image to RAM and execute", leaving_it_running(on_chip(&run_load_ram)));
    o.push_back(positional("filename", ValueKind::InputFile, "Firmware image"));
  }
  {
    auto& o = add("dump_mem", "Dump arbitrary memory to disk", on_chip(&run_dump_mem));
    o.push_back(word32(positional("address", ValueKind::AutoInt, "Base address")));
    o.push_back(word32(positional("size", ValueKind::AutoInt, "Size of region to dump")));
    // This names a file to be written, so it is plain text and not an InputFile like the image of
    // load_ram.
    o.push_back(positional("filename", ValueKind::Text, "Name of binary dump"));
  }
  {
    auto& o = add("read_mem", "Read arbitrary memory location", on_chip(&run_read_mem));
    o.push_back(word32(positional("address", ValueKind::AutoInt, "Address to read")));
  }
  {
    auto& o = add("write_mem", "Read-modify-write to arbitrary memory location", on_chip(&run_write_mem));
    o.push_back(word32(positional("address", ValueKind::AutoInt, "Address to write")));
    o.push_back(word32(positional("value", ValueKind::AutoInt, "Value")));
    // With no mask given all 32 bits are set, so the whole word is covered. The arity is changed
    // below because positional() asks for exactly one word.
    OptionDef mask =
        word32(with_default(positional("mask", ValueKind::AutoInt, "Mask of bits to write"), int64_t{0xFFFFFFFF}));
    mask.arity = Arity::Optional;
    o.push_back(std::move(mask));
  }
  {
    auto& o = add("write_flash", "Write a binary blob to flash", on_chip(&run_write_flash, &prepare_write_flash));
    o.push_back(address_pairs("addr_filename", "Address followed by binary filename, separated by space"));
    o.push_back(flag("--erase-all", {"-e"}, "Erase all regions of flash (not just write areas) before programming"));
    add_spi_flash_subparsers(o, true, true, false);
    // -p also stands for --port among the global options. The two are kept in separate lists, so a
    // short name has to be unique only within its own list.
    o.push_back(flag("--no-progress", {"-p"}, "Suppress progress output"));
    o.push_back(flag("--verify", {},
                     "Verify just-written data on flash (mostly superfluous, data is read back during flashing)"));
    o.push_back(flag("--encrypt", {}, "Apply flash encryption when writing data (required correct efuse settings)"));
    // The builder used for the positional pairs also makes this option; the leading dashes in the
    // name are the difference. dest_of turns them into "encrypt_files".
    OptionDef ef = address_pairs("--encrypt-files",
                                 "Files to be encrypted on the flash. Address followed by binary filename, "
                                 "separated by space.");
    ef.default_value = std::monostate{};
    o.push_back(std::move(ef));
    o.push_back(flag("--ignore-flash-encryption-efuse-setting", {}, "Ignore flash encryption efuse settings "));
    o.push_back(flag("--force", {}, "Force write, skip security and compatibility checks. Use with caution!"));
    // Has three states: std::monostate means that neither switch was given, which leaves the
    // choice to whether the stub is used, as the help says. A default of false could not be told
    // from a refusal.
    OptionDef z = flag("--compress", {"-z"}, "Compress data in transfer (default unless --no-stub is specified)");
    z.default_value = std::monostate{};
    z.excludes = "no_compress";
    o.push_back(std::move(z));
    OptionDef u =
        flag("--no-compress", {"-u"}, "Disable data compression during transfer (default if --no-stub is specified)");
    u.excludes = "compress";
    o.push_back(std::move(u));
    // The default comes from the settings and must be a word from this list, since choice() does
    // not compare them.
    o.push_back(choice("--compress-level", {}, {"9", "best"}, run_link_settings().compress_level,
                       "Compression of data in transfer: 9 (zlib level 9) or best (smaller, takes more host time; "
                       "default from the configuration key compress_level, else 9)"));
    OptionDef skip = flag("--skip-unchanged", {},
                          "Compare each file with the flash first and erase and write only the sectors that differ "
                          "(default if the configuration key skip_unchanged is true)");
    skip.default_value = run_link_settings().skip_unchanged;
    // Copied and not moved, unlike the options around it, because the entry for
    // --no-skip-unchanged still reads dest and default_value from it.
    o.push_back(skip);
    OptionDef noskip = flag("--no-skip-unchanged", {}, "Write every sector of each file, whatever skip_unchanged says");
    // Both switches fill the one value skip_unchanged, and this one stores false. They carry the
    // same default, so the configured setting holds whichever entry supplies it.
    noskip.dest = skip.dest;
    noskip.flag_value = false;
    noskip.default_value = skip.default_value;
    o.push_back(std::move(noskip));
  }
  add("run", "Run application code in flash", on_chip(&run_run));
  {
    auto& o =
        add("image_info", "Dump headers from a binary file (bootloader or application)", on_files(&run_image_info));
    o.push_back(positional("filename", ValueKind::InputFile, "Image file to parse"));
    o.push_back(decimal_choice("--version", {"-v"}, {1, 2}, 1, "Output format version (1 - legacy, 2 - extended)"));
  }
  {
    auto& o = add("make_image", "Create an application image from binary files", on_files(&run_make_image));
    o.push_back(positional("output", ValueKind::Text, "Output image file"));
    // The default is an empty list and not std::monostate, so an unused option reads as a list of
    // no entries. Its element type has to fit the kind: strings here, int64_t for --segaddr.
    OptionDef segfile =
        with_default(opt("--segfile", {"-f"}, ValueKind::Text, "Segment input file"), std::vector<std::string>{});
    segfile.arity = Arity::Append;
    o.push_back(std::move(segfile));
    OptionDef segaddr = word32(
        with_default(opt("--segaddr", {"-a"}, ValueKind::AutoInt, "Segment base address"), std::vector<int64_t>{}));
    segaddr.arity = Arity::Append;
    o.push_back(std::move(segaddr));
    o.push_back(word32(int_option("--entrypoint", {"-e"}, ValueKind::AutoInt, int64_t{0}, "Address of entry point")));
  }
  {
    auto& o = add("elf2image", "Create an application image from ELF file", on_files(&run_elf2image));
    o.push_back(positional("input", ValueKind::Text, "Input ELF file"));
    o.push_back(with_default(opt("--output", {"-o"}, ValueKind::Text,
                                 "Output filename prefix (for version 1 image), or filename (for version 2 single "
                                 "image)"),
                             std::monostate{}));
    // The short name -e means --version here, --entrypoint in make_image and --erase-all in
    // write_flash, so it must not be carried over from one command to another.
    o.push_back(decimal_choice("--version", {"-e"}, {1, 2, 3}, 1, "Output image version"));
    // Marked hidden and given no help text, yet otherwise a full option, stored as min_rev and
    // limited to 0 to 255.
    OptionDef min_rev = decimal_range("--min-rev", {"-r"}, 0, 255, 0, "");
    min_rev.hidden = true;
    o.push_back(std::move(min_rev));
    // Major and minor share one number: revision 3.1 is written 3 * 100 + 1 = 301. The defaults of
    // the two options are the ends of the range, 0 and 65535, so unused they narrow nothing.
    o.push_back(
        decimal_range("--min-rev-full", {}, 0, 65535, 0, "Minimal chip revision (in format: major * 100 + minor)"));
    o.push_back(
        decimal_range("--max-rev-full", {}, 0, 65535, 65535, "Maximal chip revision (in format: major * 100 + minor)"));
    o.push_back(flag("--secure-pad", {},
                     "Pad image so once signed it will end on a 64KB boundary. For Secure Boot v1 images only."));
    o.push_back(flag("--secure-pad-v2", {},
                     "Pad image to 64KB, so once signed its signature sector willstart at the next 64K block. For "
                     "Secure Boot v2 images only."));
    // 0 is within the allowed range, so "no hash wanted" needs std::monostate as its own value.
    o.push_back(
        word32(int_option("--elf-sha256-offset", {}, ValueKind::AutoInt, std::monostate{},
                          "If set, insert SHA256 hash (32 bytes) of the input ELF file at specified offset in the "
                          "binary.")));
    OptionDef digest = flag("--dont-append-digest", {},
                            "Don't append a SHA256 digest of the entire image after the checksum. This argument is "
                            "not supported and ignored for VYN5170.");
    // The switch is worded as a refusal but stored as a positive: append_digest is true until the
    // switch sets it to false. Without this line the key would be dont_append_digest.
    digest.dest = "append_digest";
    digest.flag_value = false;
    digest.default_value = true;
    o.push_back(std::move(digest));
    o.push_back(flag("--use_segments", {},
                     "If set, ELF segments will be used instead of ELF sections to genereate the image."));
    o.push_back(choice("--flash-mmu-page-size", {}, {"64KB", "32KB", "16KB", "8KB"}, std::monostate{},
                       "Change flash MMU page size."));
    o.push_back(with_default(opt("--pad-to-size", {}, ValueKind::Text,
                                 "The block size with which the final binary image after padding must be aligned "
                                 "to. Value 0xFF is used for padding, similar to erase_flash"),
                             std::monostate{}));
    o.push_back(flag("--ram-only-header", {},
                     "Order segments of the output so IRAM and DRAM are placed at the beginning and force the main "
                     "header segment number to RAM segments quantity. This will make the other segments invisible "
                     "to the ROM loader. Use this argument with care because the ROM loader will load only the RAM "
                     "segments although the other segments being present in the output."));
    add_spi_flash_subparsers(o, false, false, false);
  }
  add("read_mac", "Read MAC address from OTP ROM", on_chip(&run_read_mac));
  add("chip_id", "Read Chip ID from OTP ROM", on_chip(&run_chip_id));
  // Uses the returned reference at once, within the same statement, so this single-option command
  // needs no block of its own.
  add_spi_connection_arg(add("flash_id", "Read SPI flash manufacturer and device ID", on_chip(&run_flash_id)));
  {
    auto& o = add("read_flash_status", "Read SPI flash status register", on_chip(&run_read_flash_status));
    add_spi_connection_arg(o);
    // The same three counts and the same default of 2 are used by write_flash_status; a change to
    // one normally belongs in both.
    o.push_back(decimal_choice("--bytes", {}, {1, 2, 3}, 2, "Number of bytes to read (1-3)"));
  }
  {
    auto& o = add("write_flash_status", "Write SPI flash status register", on_chip(&run_write_flash_status));
    add_spi_connection_arg(o);
    o.push_back(flag("--non-volatile", {}, "Write non-volatile bits (use with caution)"));
    o.push_back(decimal_choice("--bytes", {}, {1, 2, 3}, 2, "Number of status bytes to write (1-3)"));
    o.push_back(word32(positional("value", ValueKind::AutoInt, "New value")));
  }
  {
    auto& o = add("read_flash", "Read SPI flash content", on_flash_range(on_chip(&run_read_flash)));
    // The only call with size_only set: read_flash gets the flash size and the SPI connection but
    // neither frequency nor mode.
    add_spi_flash_subparsers(o, true, true, true);
    o.push_back(word32(positional("address", ValueKind::AutoInt, "Start address")));
    o.push_back(word32(
        positional("size", ValueKind::AutoSize, "Size of region to dump. Use `ALL` to read to the end of flash.")));
    o.push_back(positional("filename", ValueKind::Text, "Name of binary dump"));
    o.push_back(flag("--no-progress", {"-p"}, "Suppress progress output"));
  }
  {
    auto& o = add("verify_flash", "Verify a binary blob against flash", on_chip(&run_verify_flash));
    o.push_back(address_pairs("addr_filename", "Address and binary file to verify there, separated by space"));
    // A choice and not a flag, so the option takes a word: --diff yes.
    o.push_back(choice("--diff", {"-d"}, {"no", "yes"}, std::string("no"), "Show differences"));
    add_spi_flash_subparsers(o, true, true, false);
  }
  {
    auto& o = add("erase_flash", "Perform Chip Erase on SPI flash", on_chip(&run_erase_flash));
    o.push_back(flag("--force", {}, "Erase flash even if security features are enabled. Use with caution!"));
    add_spi_connection_arg(o);
  }
  {
    auto& o = add("erase_region", "Erase a region of the flash", on_flash_range(on_chip(&run_erase_region)));
    o.push_back(flag("--force", {}, "Erase region even if security features are enabled. Use with caution!"));
    add_spi_connection_arg(o);
    // The entry itself limits the address to 32 bits; the multiple of 4096 is named in the help
    // text and is no part of the entry.
    o.push_back(word32(positional("address", ValueKind::AutoInt, "Start address (must be multiple of 4096)")));
    o.push_back(word32(positional("size", ValueKind::AutoSize,
                                  "Size of region to erase (must be multiple of 4096). Use `ALL` to erase to the "
                                  "end of flash.")));
  }
  {
    auto& o = add("merge_bin", "Merge multiple raw binary files into a single file for later flashing",
                  on_files(&run_merge_bin));
    OptionDef out = opt("--output", {"-o"}, ValueKind::Text, "Output filename");
    // The only option in the table marked as required; the others have a default or may stay
    // unset.
    out.required = true;
    out.default_value = std::monostate{};
    o.push_back(std::move(out));
    o.push_back(choice("--format", {"-f"}, {"raw", "uf2", "hex"}, std::string("raw"), "Format of the output file"));
    // merge_bin works on files with no chip to ask, so "detect" is not offered, while "keep"
    // remains and is the default.
    add_spi_flash_subparsers(o, true, false, false);
    // No default number is set, so an unset value can stand for the largest possible size that the
    // help promises.
    OptionDef chunk = int_option("--chunk-size", {}, ValueKind::AutoChunkSize, std::monostate{},
                                 "Specify the used data part of the 512 byte UF2 block. A common value is 256. By "
                                 "default the largest possible value will be used.");
    // The group is just a text on each option: nothing in these entries ties the UF2 or RAW
    // options to the value of --format.
    chunk.group = "UF2 format";
    o.push_back(std::move(chunk));
    OptionDef md5 = flag("--md5-disable", {}, "Disable MD5 checksum in UF2 output");
    md5.group = "UF2 format";
    o.push_back(std::move(md5));
    OptionDef target = word32(int_option("--target-offset", {"-t"}, ValueKind::AutoInt, int64_t{0},
                                         "Target offset where the output file will be flashed"));
    target.group = "RAW format";
    o.push_back(std::move(target));
    // A list of its own, not the one from --flash_size: it has neither the "-c1" sizes nor "keep",
    // and without the option no padding size is set.
    OptionDef fill =
        choice("--fill-flash-size", {}, {"256KB", "512KB", "1MB", "2MB", "4MB", "8MB", "16MB", "32MB", "64MB", "128MB"},
               std::monostate{}, "If set, the final binary file will be padded with FF bytes up to this flash size.");
    fill.group = "RAW format";
    o.push_back(std::move(fill));
    o.push_back(address_pairs("addr_filename", "Address followed by binary filename, separated by space"));
  }
  add("get_security_info", "Get some security-related data", on_chip(&run_get_security_info));
  // version and list_ports read no image, but they run without a chip and so go through on_files
  // like the file commands.
  add("version", "Print quarvel version", on_files(&run_version));
  add("list_ports", "List serial ports with their USB identity and the --port selectors that choose them",
      on_files(&run_list_ports));
  return c;
}

}  // namespace

// Every call builds a fresh table and reads the environment and settings again, so two calls can
// differ in their defaults.
ProgramDef build_command_table() {
  ProgramDef p;
  p.prog = "quarvel";
  p.description = std::string("quarvel v") + QUARVEL_VERSION + " - Ondrel chips ROM Bootloader Utility";
  p.commands_help = "Run quarvel {command} -h for additional help";
  p.global_options = global_options();
  p.commands = commands();
  return p;
}

const CommandDef* command_row(std::string_view name) {
  // Built on the first call, once even if several threads arrive together. Returned pointers stay
  // valid until the program ends, and defaults keep the values they had at that first call.
  static const ProgramDef table = build_command_table();
  return table.find_command(name);
}

}  // namespace quarvel
