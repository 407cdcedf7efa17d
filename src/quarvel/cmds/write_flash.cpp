// write_flash: safety and fit checks, erase announcement, then each file padded,
// patched, sent (compressed through the stub, plain otherwise) and proved by the chip's
// MD5 digest of what landed in flash.
#include <algorithm>
#include <bit>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/flash_common.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/cmds/skip_unchanged.hpp"
#include "quarvel/cmds/transfer_compression.hpp"
#include "quarvel/cmds/write_plan.hpp"
#include "quarvel/image/header_patch.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/image/vyn71_image.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/session/flash_blocks.hpp"
#include "quarvel/session/flash_size.hpp"
#include "quarvel/util/digest.hpp"
#include "quarvel/util/shared_work.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::cmds {

namespace {

// Flash below this offset holds the bootloader that secure boot protects.
constexpr uint32_t SECURE_BOOT_PROTECTED_END = 0x8000;

// A file's bytes are read only when needed, so that the checks before writing
// (a file too large for the flash above all) cost no memory for its contents. A file the
// early compression read is not read again: its bytes (padded, with their digest) are
// borrowed from it. With several boards the file is read once and its bytes are shared.
struct WriteEntry {
  AddrFilename pair;
  uint64_t size = 0;  // the file's length
  Bytes data;         // the file as this entry read it, once `loaded`
  bool loaded = false;
  bool encrypted = false;
  size_t announce_rank = 0;                 // place in the erase announcement: command-line pairs first
  std::shared_ptr<const EarlyFile> shared;  // bytes read elsewhere, once `loaded`

  // The early compression's bytes of this file, when it read them.
  std::shared_ptr<const EarlyFile> borrow() const {
    EarlyCompression* early = encrypted ? nullptr : current_early_compression();
    return early ? early->file(pair.address, pair.name) : nullptr;
  }
  std::shared_ptr<const EarlyFile> read_shared() const {
    if (std::shared_ptr<const EarlyFile> f = borrow()) return f;
    auto f = std::make_shared<EarlyFile>();
    f->bytes = read_pair_file(pair);
    f->length = f->bytes.size();
    return f;
  }
  void load() {
    if (loaded) return;
    if (shared_work_active()) {
      shared = *shared_result<std::shared_ptr<const EarlyFile>>(
          strf("file\n%s\n%p", pair.path.c_str(), static_cast<const void*>(pair.file.get())),
          [this] { return read_shared(); });
    } else if (!(shared = borrow())) {
      data = read_pair_file(pair);
    }
    size = shared ? shared->length : data.size();
    loaded = true;
  }
  // The file's bytes as read. Borrowed bytes carry padding: then they are copied into `copy`.
  const Bytes& contents(Bytes& copy) {
    load();
    if (!shared) return data;
    if (shared->bytes.size() == shared->length) return shared->bytes;
    copy.assign(shared->bytes.begin(), shared->bytes.begin() + static_cast<std::ptrdiff_t>(shared->length));
    return copy;
  }
  // Whether the file starts with `magic`, reading no more of it than that when it is not yet read.
  bool starts_with(uint8_t magic) {
    if (!loaded && !encrypted && current_early_compression()) load();
    if (!loaded) return read_pair_file(pair, 1) == Bytes{magic};
    const Bytes& b = shared ? shared->bytes : data;
    return size > 0 && b[0] == magic;
  }
  bool borrowed() {
    load();
    return shared != nullptr;
  }
  // Borrowed bytes that go to flash as they are: padded as `align` asks and not patched.
  std::shared_ptr<const Bytes> as_sent(size_t align, bool patch_may_apply) {
    load();
    if (!shared || patch_may_apply || shared->bytes.size() % align != 0) return nullptr;
    if (align != 4 && shared->bytes.size() != shared->length) return nullptr;  // padded for another alignment
    return {shared, &shared->bytes};
  }
  // The file's bytes to work on: a copy of shared bytes (without their padding), else the entry's own.
  Bytes take() {
    load();
    if (!shared) return std::move(data);
    return Bytes(shared->bytes.begin(), shared->bytes.begin() + static_cast<std::ptrdiff_t>(shared->length));
  }
  // Nothing needs the file's bytes once they are prepared.
  void release() {
    Bytes().swap(data);
    shared.reset();
  }
};

// A file made ready to send: padded, its header patched, with the digest the chip must
// report. Boards of the same chip and settings share one.
struct PreparedData {
  std::shared_ptr<const Bytes> data;
  std::string md5;
  std::vector<Event> reported;  // what preparing reported, shown on every board that uses it
};

// A prepared file compressed whole, with how much each block of the stream expands to.
struct CompressedData {
  Bytes bytes;
  std::vector<uint64_t> block_expansion;
};

std::string revision_text(uint32_t rev) { return strf("v%u.%u", rev / 100, rev % 100); }

// ---- checks before anything is erased ----

void check_secure_boot(VYNLoader& loader, const std::vector<WriteEntry>& files) {
  const bool low_write = std::any_of(files.begin(), files.end(),
                                     [](const WriteEntry& e) { return e.pair.address < SECURE_BOOT_PROTECTED_END; });
  if (low_write && loader.get_secure_boot_enabled()) {
    throw FatalError(
        "Secure Boot detected, writing to flash regions < 0x8000 is disabled to protect the bootloader. Use --force "
        "to override, please use with caution, otherwise it may brick your device!");
  }
}

void check_image_compatibility(VYNLoader& loader, WriteEntry& file) {
  // Without the image magic the file loads as no image: no need to read all of it.
  if (!file.starts_with(image::VYN_IMAGE_MAGIC)) return;
  std::unique_ptr<image::BaseFirmwareImage> img;
  try {
    Bytes copy;
    img = image::load_firmware_image_from_bytes(loader.def().NORMALIZED_NAME, file.contents(copy), loader.events());
  } catch (const std::exception&) {
    return;  // not a firmware image (data, partition table...): nothing to check
  }
  const auto* vimg = dynamic_cast<const image::VYN71FirmwareImage*>(img.get());
  if (!vimg) return;
  const char* name = file.pair.name.c_str();
  const std::string chip(loader.chip_name());

  if (!loader.def().IMAGE_CHIP_ID || vimg->chip_id != *loader.def().IMAGE_CHIP_ID)
    throw FatalError(strf("%s is not an %s image. Use --force to flash anyway.", name, chip.c_str()));

  const uint32_t max_full = vimg->max_rev_full;
  const uint32_t min_full = vimg->min_rev_full;
  const bool use_full =
      (max_full != 0 && max_full != 0xFFFF) || (max_full == 0xFFFF && !(min_full == 0 && vimg->min_rev != 0));
  if (use_full) {
    const uint32_t rev = loader.get_chip_revision();
    if (rev < min_full || rev > max_full) {
      const std::string upper = max_full == 0xFFFF ? "max rev not set" : revision_text(max_full);
      throw FatalError(
          strf("%s requires chip revision in range [%s - %s] (this chip is revision %s). Use --force "
               "to flash anyway.",
               name, revision_text(min_full).c_str(), upper.c_str(), revision_text(rev).c_str()));
    }
  } else {
    const uint32_t rev =
        loader.def().quirks.LEGACY_MIN_REV_IS_MINOR ? loader.get_minor_chip_version() : loader.get_major_chip_version();
    if (rev < vimg->min_rev) {
      throw FatalError(
          strf("%s requires chip revision %u or higher (this chip is revision %u). Use --force to flash "
               "anyway.",
               name, static_cast<unsigned>(vimg->min_rev), rev));
    }
  }
}

// Checks before an encrypted write; they hold even with --force, because a key that is
// missing or refused leaves nothing bootable behind.
void check_encrypted_write(VYNLoader& loader, const WriteFlashOptions& options,
                           const std::vector<WriteEntry>& to_encrypt) {
  if (!has_security_efuses(loader)) throw NotSupportedError(loader.chip_name(), "Flash encryption");
  bool permitted = true;
  if (!loader.secure_download_mode) {
    if (loader.get_encrypted_download_disabled()) {
      throw FatalError(
          "This chip has encrypt functionality in UART download mode disabled. This is the Flash Encryption "
          "configuration for Production mode instead of Development mode.");
    }
    const std::optional<uint32_t> crypt_config = loader.get_flash_crypt_config();
    if (crypt_config && *crypt_config != 0xF) {
      loader.events().warning("unexpected_flash_crypt_config", {{"value", *crypt_config}});
      permitted = false;
    }
    if (!loader.is_flash_encryption_key_valid()) {
      loader.events().warning("encryption_key_not_programmed");
      permitted = false;
    }
  }
  const uint32_t align = loader.def().FLASH_ENCRYPTED_WRITE_ALIGN.value_or(16);
  for (const WriteEntry& e : to_encrypt) {
    if (e.pair.address % align != 0) {
      loader.events().warning("encrypted_file_misaligned",
                              {{"file", e.pair.name}, {"address", e.pair.address}, {"alignment", align}});
      permitted = false;
    }
  }
  if (!permitted && !options.ignore_flash_encryption_efuse_setting) {
    throw FatalError(
        "Can't perform encrypted flash write, consult Flash Encryption documentation for more information");
  }
}

// Writing plaintext over flash that the chip decrypts on boot leaves it unbootable.
void check_plaintext_write(VYNLoader& loader) {
  const char* brick = "Flashing plaintext binary may brick your device! Use --force to override the warning.";
  if (loader.secure_download_mode) {
    if (loader.def().quirks.ROM_LACKS_SECURITY_INFO) return;
    if (std::popcount(static_cast<unsigned>(loader.get_security_info().flash_crypt_cnt)) % 2 == 1)
      throw FatalError(std::string("WARNING: Detected flash encryption and secure download mode enabled.\n") + brick);
    return;
  }
  if (loader.get_encrypted_download_disabled() && loader.get_flash_encryption_enabled())
    throw FatalError(std::string("WARNING: Detected flash encryption enabled and download manual encrypt disabled.\n") +
                     brick);
}

std::optional<uint64_t> flash_end(VYNLoader& loader, const WriteFlashOptions& options) {
  const std::string& size = options.flash.size;
  if (size == "keep" || size == "detect") {
    const std::optional<std::string> detected = detect_flash_size(loader);
    if (!detected) return std::nullopt;
    return flash_size_bytes(*detected);
  }
  return flash_size_bytes(size);
}

WritePath write_path(VYNLoader& loader, const WriteFlashOptions& options, bool compress) {
  WritePath path;
  path.stub = loader.is_stub();
  path.compress = compress;
  path.write_size = loader.flash_write_size();
  path.sector_size = loader.def().FLASH_SECTOR_SIZE;
  path.encrypted_align = loader.def().FLASH_ENCRYPTED_WRITE_ALIGN.value_or(16);
  // A loader that counts erases its own way says so; the others erase the sectors the
  // begin covers.
  path.erase_count = loader.erase_count();
  path.flash_end = flash_end(loader, options);
  path.erase_all = options.erase_all;
  return path;
}

void announce_erase(EventSink& events, const PlannedWrite& w, uint32_t sector) {
  // An empty file is skipped when writing, so nothing is erased for it.
  if (w.skipped()) return;
  const uint32_t address = w.file.address;
  if (w.erased.start != address) {
    events.warning("erase_not_sector_aligned",
                   {{"address", address}, {"sector_size", sector}, {"bytes_before", address - w.erased.start}});
  }
  events.stage("erase_range", {{"start", w.erased.start}, {"end", w.erased.end - 1}});
}

// ---- writing ----

void verify_digest(VYNLoader& loader, uint32_t address, uint32_t size, const std::string& local) {
  DigestCheck check;
  try {
    check = check_digest(loader, address, size, local);
  } catch (const NotImplementedInROMError&) {
    return;  // this ROM has no digest command
  }
  const std::string& remote = check.flash_md5;
  if (!check.matches) {
    loader.events().warning(
        "digest_mismatch",
        {{"address", address}, {"file_md5", local}, {"flash_md5", remote}, {"erased_md5", md5_hex(Bytes(size, 0xFF))}});
    throw FatalError("MD5 of file does not match data in flash!", ErrorKind::verify_failed);
  }
  loader.events().result_item("digest_verified", {{"address", address}, {"size", size}, {"md5", local}});
}

// Sends `data` as planned in `w` in one begin/blocks sequence and reports it on the
// progress line. `compressed` is the data already compressed, when it is to go so.
// `expansion`, when given, says how much each block of `compressed` expands to.
void send_range(VYNLoader& loader, const WriteFlashOptions& options, const PlannedWrite& w, const Bytes& data,
                const Bytes* compressed, const std::vector<uint64_t>* expansion = nullptr) {
  const bool compress = compressed != nullptr;
  const bool encrypted = w.file.encrypted;
  const uint32_t address = w.file.address;
  const auto uncsize = static_cast<uint32_t>(data.size());

  BlockWrite blocks;
  blocks.address = address;
  blocks.data = data;
  if (compress) blocks.compressed = std::span<const uint8_t>(*compressed);
  if (expansion) blocks.block_expansion = *expansion;
  blocks.encrypted = encrypted;
  blocks.block_size = w.block_size;
  blocks.erase_size = w.erase_size;
  blocks.defl_write_size = w.defl_write_size;
  BlockProgress progress;
  if (!options.no_progress) {
    progress = [&loader, address](uint64_t done, uint64_t total, uint32_t block, uint32_t count) {
      // Once a block: set member by member, which costs a fraction of a braced list.
      EventFields extra = EventFields::object();
      extra["block"] = block;
      extra["blocks"] = count;
      loader.events().progress("write", address, done, total, std::move(extra));
    };
  }
  const BlocksWritten done = write_blocks(loader, blocks, progress);
  const uint64_t written = done.bytes;
  const uint64_t sent = done.sent;
  const double t = done.seconds;
  EventFields wrote = {{"file", w.file.name}, {"address", address}, {"bytes", compress ? uint64_t{uncsize} : written}};
  if (compress) wrote["compressed_bytes"] = sent;
  wrote["seconds"] = t;
  wrote["encrypted"] = encrypted;
  loader.events().result_item("written", std::move(wrote));
}

// The compressed form of a file's data: from the early compression when it compressed
// exactly these bytes, otherwise compressed now.
Bytes compressed_file(const WriteEntry& e, const Bytes& data, const std::string& digest, CompressLevel level) {
  if (EarlyCompression* early = current_early_compression())
    if (std::optional<Bytes> done = early->take(e.pair.address, e.pair.name, digest, level)) return std::move(*done);
  return compress_for_transfer(data, level);
}

// Everything a prepared file depends on: the file, where it goes, the chip whose header
// settings it gets and its alignment.
std::string prepared_key(VYNLoader& loader, const WriteFlashOptions& options, const WriteEntry& e, size_t align) {
  const image::FlashHeaderSettings& flash = options.flash;
  return strf("prepared\n%s\n%p\n%u\n%zu\n%d\n", e.pair.path.c_str(), static_cast<const void*>(e.pair.file.get()),
              e.pair.address, align, e.encrypted ? 1 : 0) +
         std::string(loader.def().NORMALIZED_NAME) + "\n" + flash.mode + "\n" + flash.freq + "\n" + flash.size;
}

std::shared_ptr<const PreparedData> prepare_data(VYNLoader& loader, const WriteFlashOptions& options, WriteEntry& e,
                                                 size_t align, const std::string& key) {
  return shared_result<PreparedData>(key, [&] {
    PreparedData p;
    // What patching reports is kept, so that every board using the result shows it.
    EventLog kept;
    bool patch_may_apply = image::header_patch_may_apply(loader.def(), e.pair.address, options.flash);
    if (patch_may_apply && e.borrowed() && (e.shared->length == 0 || e.shared->bytes[0] != image::VYN_IMAGE_MAGIC)) {
      // Patching leaves what is no image as it is and only says so, which its first bytes
      // alone decide: ask it about those rather than about a copy of the whole file.
      const Bytes& b = e.shared->bytes;
      image::update_image_flash_params(
          loader.def(), e.pair.address, options.flash,
          Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(8, e.shared->length))), kept);
      patch_may_apply = false;
    }
    if (std::shared_ptr<const Bytes> as_is = e.as_sent(align, patch_may_apply)) {
      p.reported = std::move(kept.events);
      // Digested once, by whoever read them, when they go unchanged.
      p.md5 = align == 4 && !e.shared->md5.empty() ? e.shared->md5 : md5_hex(*as_is);
      if (!as_is->empty()) p.data = std::move(as_is);
      return p;
    }
    kept.events.clear();
    Bytes data;
    try {
      data = pad_to(e.take(), align);
      if (data.empty()) return p;
      data = image::update_image_flash_params(loader.def(), e.pair.address, options.flash, std::move(data), kept);
    } catch (...) {
      for (const Event& x : kept.events) loader.events().emit(x);
      throw;
    }
    p.reported = std::move(kept.events);
    p.md5 = md5_hex(data);
    p.data = std::make_shared<const Bytes>(std::move(data));
    return p;
  });
}

std::shared_ptr<const CompressedData> compress_data(const WriteEntry& e, const PreparedData& prepared,
                                                    CompressLevel level, uint32_t write_size, const std::string& key) {
  return shared_result<CompressedData>(key + strf("\ncompressed\n%d\n%u", static_cast<int>(level), write_size), [&] {
    CompressedData c;
    c.bytes = compressed_file(e, *prepared.data, prepared.md5, level);
    c.block_expansion = block_expansion(c.bytes, write_size);
    return c;
  });
}

// What --skip-unchanged has to say only once per run.
struct SkipNotes {
  bool no_digest = false;
  bool encrypted = false;
};

// Takes the file's bytes out of `e`: a large file is held once, not once per step.
void write_entry(VYNLoader& loader, const WriteFlashOptions& options, WriteEntry& e, const PlannedWrite& plan,
                 const WritePath& path, bool skip_unchanged, SkipNotes& notes) {
  const bool compress = plan.compress;
  const uint32_t address = e.pair.address;
  EventSink& ev = loader.events();

  if (path.compress && e.encrypted) ev.warning("compress_with_encrypt", {{"file", e.pair.name}});
  const bool rom_erases = options.without_stub;
  if (rom_erases && !skip_unchanged) ev.stage("erasing_before_write");

  const size_t align = e.encrypted ? loader.def().FLASH_ENCRYPTED_WRITE_ALIGN.value_or(16) : 4;
  const std::string key = prepared_key(loader, options, e, align);
  std::shared_ptr<const PreparedData> prepared = prepare_data(loader, options, e, align, key);
  e.release();
  for (const Event& x : prepared->reported) ev.emit(x);
  if (!prepared->data) {
    ev.warning("empty_file", {{"file", e.pair.name}});
    return;
  }
  const Bytes& data = *prepared->data;
  const CompressLevel level = options.compress_level;
  // Of the data as it goes to flash: names the early compression, leads the search for
  // changes and proves the write.
  const std::string digest = prepared->md5;
  const auto size = static_cast<uint32_t>(data.size());

  std::optional<std::vector<FlashSpan>> changed;
  if (skip_unchanged) {
    if (e.encrypted) {
      // Encrypted flash reads back as ciphertext: its digest says nothing about the file.
      if (!std::exchange(notes.encrypted, true)) ev.warning("encrypted_not_compared");
    } else if (!notes.no_digest) {
      if (!loader.secure_download_mode) changed = find_changed_sectors(loader, address, data, digest);
      if (!changed) {
        notes.no_digest = true;
        ev.warning("no_flash_digest");
      }
    }
  }

  if (!changed) {
    if (rom_erases && skip_unchanged) ev.stage("erasing_before_write");
    std::shared_ptr<const CompressedData> sent;
    if (compress) sent = compress_data(e, *prepared, level, loader.flash_write_size(), key);
    send_range(loader, options, plan, data, sent ? &sent->bytes : nullptr, sent ? &sent->block_expansion : nullptr);
  } else {
    const uint32_t sector = path.sector_size;
    const uint64_t end = static_cast<uint64_t>(address) + data.size();
    const uint64_t total = div_roundup(end, sector) - address / sector;
    uint64_t rewritten = 0;
    for (const FlashSpan& s : *changed) rewritten += div_roundup(s.end, sector) - s.begin / sector;
    ev.result_item(
        "unchanged",
        {{"file", e.pair.name}, {"address", address}, {"skipped_sectors", total - rewritten}, {"sectors", total}});
    for (const FlashSpan& s : *changed) {
      if (rom_erases) ev.stage("erasing_before_write");
      const bool whole = s.begin == address && s.end == end;
      const PlannedWrite part_plan = whole ? plan : plan_part(plan, {s.begin, s.end}, path);
      Bytes part(data.begin() + static_cast<std::ptrdiff_t>(s.begin - address),
                 data.begin() + static_cast<std::ptrdiff_t>(s.end - address));
      if (!compress) {
        send_range(loader, options, part_plan, part, nullptr);
      } else if (whole) {
        const std::shared_ptr<const CompressedData> sent =
            compress_data(e, *prepared, level, loader.flash_write_size(), key);
        send_range(loader, options, part_plan, part, &sent->bytes, &sent->block_expansion);
      } else {
        const Bytes sent = compress_for_transfer(part, level);
        send_range(loader, options, part_plan, part, &sent);
      }
    }
  }

  // The chip proves the write by digest alone: the bytes are freed before asking it.
  prepared.reset();
  // Encrypted flash reads back as ciphertext, and Secure Download Mode has no digest.
  if (!e.encrypted && !loader.secure_download_mode) verify_digest(loader, address, size, digest);
}

// A pipe or device is read here, as only reading tells its length.
std::vector<WriteEntry> make_entries(const std::vector<AddrFilename>& pairs, bool encrypted) {
  std::vector<WriteEntry> out;
  for (const AddrFilename& p : pairs) {
    WriteEntry e{p, 0, {}, false, encrypted};
    if (const std::optional<uint64_t> size = pair_file_size(p))
      e.size = *size;
    else
      e.load();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void write_flash(VYNLoader& loader, const WriteFlashOptions& options) {
  const bool encrypt_all = options.encrypt;
  const std::vector<AddrFilename>& encrypt_pairs = options.encrypt_files;
  const bool encrypting = encrypt_all || !encrypt_pairs.empty();
  const bool compress = options.compresses();

  std::vector<WriteEntry> files = make_entries(options.files, encrypt_all);
  std::vector<WriteEntry> encrypted_files = make_entries(encrypt_pairs, true);
  for (size_t i = 0; i < files.size(); ++i) files[i].announce_rank = i;
  for (size_t i = 0; i < encrypted_files.size(); ++i) encrypted_files[i].announce_rank = files.size() + i;

  const bool force = options.force;
  if (!force && has_security_efuses(loader) && !loader.secure_download_mode) {
    check_secure_boot(loader, files);
    for (WriteEntry& e : files) check_image_compatibility(loader, e);
  }

  if (encrypting)
    check_encrypted_write(loader, options, encrypt_all ? files : encrypted_files);
  else if (!force && has_security_efuses(loader))
    check_plaintext_write(loader);

  std::vector<WriteEntry> write_list = std::move(files);
  if (!encrypted_files.empty()) {
    write_list.insert(write_list.end(), std::make_move_iterator(encrypted_files.begin()),
                      std::make_move_iterator(encrypted_files.end()));
    std::stable_sort(write_list.begin(), write_list.end(),
                     [](const WriteEntry& a, const WriteEntry& b) { return a.pair.address < b.pair.address; });
  }

  // The whole run is planned and checked before the first erase.
  std::vector<PlanFile> plan_files;
  for (const WriteEntry& e : write_list) plan_files.push_back({e.pair.name, e.pair.address, e.size, e.encrypted});
  const WritePath path = write_path(loader, options, compress);
  const WritePlan plan = plan_writes(plan_files, path);

  if (options.erase_all) {
    erase_flash(loader, EraseFlashOptions{force});
  } else {
    std::vector<size_t> order(write_list.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return write_list[a].announce_rank < write_list[b].announce_rank; });
    for (size_t i : order) announce_erase(loader.events(), plan.writes[i], loader.def().FLASH_SECTOR_SIZE);
  }

  const bool skip_unchanged = options.skip_unchanged;
  SkipNotes notes;
  for (size_t i = 0; i < write_list.size(); ++i)
    write_entry(loader, options, write_list[i], plan.writes[i], path, skip_unchanged, notes);

  loader.events().stage("leaving");

  if (loader.is_stub()) {
    // An empty begin ends the last write; the stub keeps answering afterwards.
    loader.flash_begin(0, 0);
    const bool last_encrypted = !write_list.empty() && write_list.back().encrypted;
    if (compress && !last_encrypted)
      loader.flash_defl_finish(false);
    else
      loader.flash_finish(false);
  }

  if (options.verify) {
    loader.events().stage("verifying_written");
    if (encrypting) loader.events().warning("cannot_verify_encrypted");
    if (!encrypt_all) verify_flash(loader, VerifyFlashOptions{options.files, false, options.flash});
  }
}

}  // namespace quarvel::cmds
