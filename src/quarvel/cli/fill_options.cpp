/*
 * Turns the parsed option record into the plain struct each command takes, then calls the command
 * with it. Small readers at the top fetch a field in the wanted type, supply defaults and check
 * ranges; the *_options functions build the structs from them, and the run_* functions join a
 * struct to its command. Device commands also get a DeviceState, whose findings take precedence
 * over the record for the flash size and for a size of "all". File-only commands get an event sink
 * instead of a loader.
 */
#include "quarvel/cli/fill_options.hpp"

#include "quarvel/cli/command_table.hpp"
#include "quarvel/cli/value_types.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/cmds/transfer_compression.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel {

namespace {

// Readers tolerant of how a value was stored: a record built by hand may hold an
// integer choice as text.
std::optional<std::string> opt_text(const Options& args, std::string_view field) {
  // Text is tried first and returned unchanged; a stored integer is written in decimal, so 16
  // comes back as "16".
  if (auto s = args.opt<std::string>(field)) return s;
  if (auto i = args.opt<int64_t>(field)) return std::to_string(*i);
  return std::nullopt;
}

// The mirror of opt_text: an integer passes through and text is converted by arg_auto_int. Absence
// stays nullopt, so each caller picks its own default.
std::optional<int64_t> opt_integer(const Options& args, std::string_view field) {
  if (auto i = args.opt<int64_t>(field)) return i;
  if (auto s = args.opt<std::string>(field)) return arg_auto_int(*s);
  return std::nullopt;
}

// A lone text becomes a list of one, so callers handle a single shape; a missing field gives an
// empty list.
std::vector<std::string> opt_texts(const Options& args, std::string_view field) {
  if (auto v = args.opt<std::vector<std::string>>(field)) return *v;
  if (auto s = args.opt<std::string>(field)) return {*s};
  return {};
}

// Accepts a list of integers, a list of texts converted one by one in order, or a single value of
// either kind. The lists must be tried first, since opt_integer at the end only knows single
// values.
std::vector<int64_t> opt_integers(const Options& args, std::string_view field) {
  if (auto v = args.opt<std::vector<int64_t>>(field)) return *v;
  if (auto v = args.opt<std::vector<std::string>>(field)) {
    std::vector<int64_t> out;
    for (const auto& s : *v) out.push_back(arg_auto_int(s));
    return out;
  }
  if (auto i = opt_integer(args, field)) return {*i};
  return {};
}

std::string chip_arg(const Options& args) { return opt_text(args, "chip").value_or("auto"); }

// A missing field yields an empty list, so callers need no separate check for optional file lists
// such as encrypt_files.
std::vector<AddrFilename> pairs(const Options& args, std::string_view field) {
  if (auto v = args.opt<std::vector<AddrFilename>>(field)) return *v;
  return {};
}

// A header setting: "keep" when absent or without a value. A size that `detect` found
// stands for the detected size.
image::FlashHeaderSettings header_settings(const Options& args, const DeviceState& state = {}) {
  // An empty text counts as no value, so both "" and an absent field become "keep".
  auto setting = [&](std::string_view field) {
    auto v = args.opt<std::string>(field);
    return v && !v->empty() ? *v : std::string("keep");
  };
  image::FlashHeaderSettings s{setting("flash_mode"), setting("flash_freq"), setting("flash_size")};
  // The size found on the device replaces whatever the record says, including "keep". With the
  // default empty state, as merge_bin uses it, the record's own setting stands.
  if (state.flash_size) s.size = *state.flash_size;
  return s;
}

// A value that must fit a 32-bit field of a request; `what` names it in the error
// ("Address", "Value", ...). Negative or wider values cannot be sent as they are.
uint32_t u32_value(int64_t v, std::string_view what) {
  // The check runs on the 64-bit value before narrowing. Without it the cast would wrap silently:
  // -1 would become 0xffffffff and 0x100000000 would become 0, and the request would go to the
  // wrong place.
  if (v < 0 || v > 0xFFFFFFFFLL) {
    throw FatalError(std::string(what) + " " + std::to_string(v) + " does not fit in 32 bits (0 to 0xffffffff).");
  }
  return static_cast<uint32_t>(v);
}

// There is no fallback here, so this is for fields the command cannot do without; an optional one,
// such as the mask of write_mem, is tested with is_set first.
uint32_t u32_arg(const Options& args, std::string_view field, std::string_view what) {
  return u32_value(args.get<int64_t>(field), what);
}

// A size positional; "all" stands for the bytes the device path worked out.
uint32_t size_arg(const Options& args, const DeviceState& state) {
  // The state is asked first because the record's size may hold SizeAll, which is not an integer
  // to read. Both sources pass the same 32-bit check.
  return state.size ? u32_value(*state.size, "Size") : u32_arg(args, "size", "Size");
}

}  // namespace

// Values the user did not give keep the defaults DeviceOptions starts with, as for baud, before,
// after and connect_attempts. Passing the old member value to value_or keeps those defaults in one
// place, the struct.
DeviceOptions device_options(const Options& args) {
  DeviceOptions o;
  o.port = args.opt<std::string>("port");
  o.chip = args.opt<std::string>("chip").value_or("auto");
  o.baud = static_cast<uint32_t>(args.opt<int64_t>("baud").value_or(o.baud));
  o.before = args.opt<std::string>("before").value_or(o.before);
  o.after = args.opt<std::string>("after").value_or(o.after);
  o.no_stub = args.flag("no_stub");
  o.trace = args.flag("trace");
  if (auto a = args.opt<int64_t>("connect_attempts")) o.connect_attempts = static_cast<int>(*a);
  if (args.is_set("override_vddsdio")) o.override_vddsdio = args.get<std::string>("override_vddsdio");
  if (args.is_set("spi_connection")) o.spi_connection = args.get<SpiConnection>("spi_connection");
  // Set from the presence of the field, separately from the value on the next line, so a
  // flash_size field that carries no text still turns this on.
  o.configure_flash_size = args.has("flash_size");
  o.flash_size = args.opt<std::string>("flash_size");
  // The row is null for an operation the table does not know, so both uses below test it first;
  // such a command gets no flash range and is not left running.
  const CommandDef* row = command_row(args.operation);
  if (row && row->run.flash_range) {
    DeviceOptions::FlashRange range;
    range.address = args.opt<int64_t>("address").value_or(0);
    // For "all" the size is left as FlashRange initialises it, since its number of bytes is not
    // known yet. Otherwise 0x2000 is stored as 0x2000 and a missing size as 0.
    if (!(args.has("size") && std::holds_alternative<SizeAll>(args.raw("size"))))
      range.size = args.opt<int64_t>("size").value_or(0);
    o.flash_range = range;
  }
  o.leave_running = row && row->run.leave_running;
  return o;
}

// Only the first entry is taken when the record holds a list. An empty list, or a value of another
// type, ends in a logic_error, which the entry point reports as an internal error with status 1
// and not as a user's mistake.
cmds::LoadRamOptions load_ram_options(const Options& args) {
  // The parser keeps the file either as a path or as an opened file record (Intel HEX
  // input already converted).
  const OptValue& v = args.raw("filename");
  cmds::LoadRamOptions o;
  if (const auto* s = std::get_if<std::string>(&v))
    o.filename = *s;
  else if (const auto* files = std::get_if<std::vector<AddrFilename>>(&v); files && !files->empty())
    o.filename = files->front().path;
  else if (const auto* names = std::get_if<std::vector<std::string>>(&v); names && !names->empty())
    o.filename = names->front();
  else
    throw std::logic_error("load_ram: no image file in the options record");
  return o;
}

// Address and size must both fit 32 bits; a value that does not raises FatalError before the
// command is called.
cmds::DumpMemOptions dump_mem_options(const Options& args) {
  cmds::DumpMemOptions o;
  o.address = u32_arg(args, "address", "Address");
  o.size = u32_arg(args, "size", "Size");
  o.filename = args.get<std::string>("filename");
  return o;
}

cmds::ReadMemOptions read_mem_options(const Options& args) { return {u32_arg(args, "address", "Address")}; }

cmds::WriteMemOptions write_mem_options(const Options& args) {
  cmds::WriteMemOptions o;
  o.address = u32_arg(args, "address", "Address");
  o.value = u32_arg(args, "value", "Value");
  // An absent mask leaves the default of WriteMemOptions in place.
  if (args.is_set("mask")) o.mask = u32_arg(args, "mask", "Mask");
  return o;
}

// Called twice for one run, by prepare_write_flash with an empty state and by run_write_flash with
// the real one. It should therefore stay a pure reading of its two arguments, with no side
// effects.
cmds::WriteFlashOptions write_flash_options(const Options& args, const DeviceState& state) {
  cmds::WriteFlashOptions o;
  o.files = pairs(args, "addr_filename");
  o.erase_all = args.flag("erase_all");
  o.flash = header_settings(args, state);
  o.no_progress = args.flag("no_progress");
  o.verify = args.flag("verify");
  o.encrypt = args.flag("encrypt");
  o.encrypt_files = pairs(args, "encrypt_files");
  o.ignore_flash_encryption_efuse_setting = args.flag("ignore_flash_encryption_efuse_setting");
  o.force = args.flag("force");
  // Three outcomes: compress wins when both options are present, no_compress alone gives false,
  // and with neither the struct's initial value stays, so "not said" remains distinct where the
  // struct keeps it so.
  if (auto c = args.opt<bool>("compress"); c && *c)
    o.compress = true;
  else if (args.flag("no_compress"))
    o.compress = false;
  // Only the exact text "best" selects Best; an absent level counts as "9", and that or any other
  // text gives Zlib9.
  o.compress_level = args.opt<std::string>("compress_level").value_or("9") == "best" ? cmds::CompressLevel::Best
                                                                                     : cmds::CompressLevel::Zlib9;
  o.skip_unchanged = args.flag("skip_unchanged");
  // Either source is enough: the user asked for no stub, or the device path ended up running
  // without one.
  o.without_stub = args.flag("no_stub") || state.without_stub;
  return o;
}

cmds::ReadFlashStatusOptions read_flash_status_options(const Options& args) {
  return {static_cast<uint32_t>(args.opt<int64_t>("bytes").value_or(2))};
}

cmds::WriteFlashStatusOptions write_flash_status_options(const Options& args) {
  cmds::WriteFlashStatusOptions o;
  o.value = static_cast<uint32_t>(args.get<int64_t>("value"));
  // The default of 2 matches read_flash_status_options, so a status read and a status write
  // without the option cover the same width.
  o.bytes = static_cast<uint32_t>(args.opt<int64_t>("bytes").value_or(2));
  o.non_volatile = args.flag("non_volatile");
  return o;
}

cmds::ReadFlashOptions read_flash_options(const Options& args, const DeviceState& state) {
  cmds::ReadFlashOptions o;
  o.address = u32_arg(args, "address", "Address");
  // A size of "all" arrives here already turned into bytes through the state.
  o.size = size_arg(args, state);
  o.filename = args.get<std::string>("filename");
  o.no_progress = args.flag("no_progress");
  return o;
}

cmds::VerifyFlashOptions verify_flash_options(const Options& args, const DeviceState& state) {
  cmds::VerifyFlashOptions o;
  o.files = pairs(args, "addr_filename");
  // The optional is compared directly with the text, so an absent diff is simply unequal and gives
  // false, as does any word other than "yes".
  o.diff = args.opt<std::string>("diff") == std::string("yes");
  o.flash = header_settings(args, state);
  return o;
}

cmds::EraseFlashOptions erase_flash_options(const Options& args) { return {args.flag("force")}; }

cmds::EraseRegionOptions erase_region_options(const Options& args, const DeviceState& state) {
  cmds::EraseRegionOptions o;
  o.address = u32_arg(args, "address", "Address");
  // Resolved as for read_flash, so "all" works here too once the state holds a size.
  o.size = size_arg(args, state);
  o.force = args.flag("force");
  return o;
}

// The file-only commands use the tolerant readers, so a record built by hand may give the version
// as 2 or as "2". A missing file name becomes an empty text here and raises no error at this
// point.
cmds::ImageInfoOptions image_info_options(const Options& args) {
  cmds::ImageInfoOptions o;
  o.filename = opt_text(args, "filename").value_or("");
  o.chip = chip_arg(args);
  o.version = opt_integer(args, "version").value_or(1);
  return o;
}

cmds::MakeImageOptions make_image_options(const Options& args) {
  cmds::MakeImageOptions o;
  o.output = opt_text(args, "output").value_or("");
  o.chip = chip_arg(args);
  // One segment may be stored as a single value in either field; the list readers turn it into a
  // list of one.
  o.segfiles = opt_texts(args, "segfile");
  o.segaddrs = opt_integers(args, "segaddr");
  o.entrypoint = uint32_t(opt_integer(args, "entrypoint").value_or(0));
  return o;
}

// A stored append_digest decides by itself; failing that, the digest is appended unless
// dont_append_digest is set. Without revision limits the full range is 0 to 65535, the whole span
// of a 16-bit number.
cmds::Elf2ImageOptions elf2image_options(const Options& args) {
  cmds::Elf2ImageOptions o;
  o.input = opt_text(args, "input").value_or("");
  o.output = opt_text(args, "output");
  o.chip = chip_arg(args);
  o.version = opt_integer(args, "version").value_or(1);
  o.min_rev = opt_integer(args, "min_rev").value_or(0);
  o.min_rev_full = opt_integer(args, "min_rev_full").value_or(0);
  o.max_rev_full = opt_integer(args, "max_rev_full").value_or(65535);
  o.secure_pad = args.flag("secure_pad");
  o.secure_pad_v2 = args.flag("secure_pad_v2");
  // Kept optional, so that an offset of 0 stays different from no offset at all.
  o.elf_sha256_offset = opt_integer(args, "elf_sha256_offset");
  // `--dont-append-digest` stores false into append_digest.
  if (auto b = args.opt<bool>("append_digest"))
    o.append_digest = *b;
  else
    o.append_digest = !args.flag("dont_append_digest");
  o.use_segments = args.flag("use_segments");
  o.flash_mmu_page_size = opt_text(args, "flash_mmu_page_size");
  o.pad_to_size = opt_text(args, "pad_to_size");
  o.ram_only_header = args.flag("ram_only_header");
  // Mode and size fall back to concrete values here, not to the "keep" of header_settings, while
  // the frequency stays optional. Only absence triggers a default: an empty text passes through as
  // it is.
  o.flash_mode = opt_text(args, "flash_mode").value_or("qio");
  o.flash_freq = opt_text(args, "flash_freq");
  o.flash_size = opt_text(args, "flash_size").value_or("1MB");
  return o;
}

cmds::MergeBinOptions merge_bin_options(const Options& args) {
  cmds::MergeBinOptions o;
  o.chip = chip_arg(args);
  o.files = pairs(args, "addr_filename");
  o.output = opt_text(args, "output").value_or("");
  o.format = opt_text(args, "format").value_or("raw");
  // No device is involved, so no state is passed and an unset mode, frequency or size reaches the
  // command as "keep".
  o.flash = header_settings(args);
  o.chunk_size = opt_integer(args, "chunk_size");
  o.md5_disable = args.flag("md5_disable");
  // The offset is held in 64 bits and does not go through the 32-bit check used for device
  // addresses.
  o.target_offset = uint64_t(opt_integer(args, "target_offset").value_or(0));
  o.fill_flash_size = opt_text(args, "fill_flash_size");
  return o;
}

// The device runs share one signature so that a single function pointer type can hold them, which
// is why unused parameters stay, unnamed. The options are filled while the argument is evaluated,
// so a bad value throws before the command touches the chip.
void run_load_ram(VYNLoader& l, const Options& args, const DeviceState&) { cmds::load_ram(l, load_ram_options(args)); }
void run_dump_mem(VYNLoader& l, const Options& args, const DeviceState&) { cmds::dump_mem(l, dump_mem_options(args)); }
void run_read_mem(VYNLoader& l, const Options& args, const DeviceState&) { cmds::read_mem(l, read_mem_options(args)); }
void run_write_mem(VYNLoader& l, const Options& args, const DeviceState&) {
  cmds::write_mem(l, write_mem_options(args));
}
void run_write_flash(VYNLoader& l, const Options& args, const DeviceState& state) {
  cmds::write_flash(l, write_flash_options(args, state));
}
// Before connecting nothing has been decided: the record alone says whether the stub runs.
std::shared_ptr<void> prepare_write_flash(const Options& args) {
  // The empty state also means the header size comes from the record alone; run_write_flash may
  // later see a detected size in its place.
  return cmds::prepare_write_flash(write_flash_options(args, {}));
}
// Needs nothing from the record or the state, like the other runs here that leave both unnamed.
void run_run(VYNLoader& l, const Options&, const DeviceState&) { cmds::run(l); }
void run_read_mac(VYNLoader& l, const Options&, const DeviceState&) { cmds::read_mac(l); }
void run_chip_id(VYNLoader& l, const Options&, const DeviceState&) { cmds::chip_id(l); }
void run_flash_id(VYNLoader& l, const Options&, const DeviceState&) { cmds::flash_id(l); }
void run_read_flash_status(VYNLoader& l, const Options& args, const DeviceState&) {
  cmds::read_flash_status(l, read_flash_status_options(args));
}
void run_write_flash_status(VYNLoader& l, const Options& args, const DeviceState&) {
  cmds::write_flash_status(l, write_flash_status_options(args));
}
void run_read_flash(VYNLoader& l, const Options& args, const DeviceState& state) {
  cmds::read_flash(l, read_flash_options(args, state));
}
void run_verify_flash(VYNLoader& l, const Options& args, const DeviceState& state) {
  cmds::verify_flash(l, verify_flash_options(args, state));
}
void run_erase_flash(VYNLoader& l, const Options& args, const DeviceState&) {
  cmds::erase_flash(l, erase_flash_options(args));
}
void run_erase_region(VYNLoader& l, const Options& args, const DeviceState& state) {
  cmds::erase_region(l, erase_region_options(args, state));
}
void run_get_security_info(VYNLoader& l, const Options&, const DeviceState&) { cmds::get_security_info(l); }

// The file-only runs follow the same pattern with the sink in place of the loader, so the command
// can report its events through it.
void run_image_info(const Options& args, EventSink& events) { cmds::image_info(image_info_options(args), events); }
void run_make_image(const Options& args, EventSink& events) { cmds::make_image(make_image_options(args), events); }
void run_elf2image(const Options& args, EventSink& events) { cmds::elf2image(elf2image_options(args), events); }
void run_merge_bin(const Options& args, EventSink& events) { cmds::merge_bin(merge_bin_options(args), events); }
void run_version(const Options&, EventSink& events) { cmds::version(events); }
void run_list_ports(const Options&, EventSink& events) { cmds::list_ports(events); }

}  // namespace quarvel
