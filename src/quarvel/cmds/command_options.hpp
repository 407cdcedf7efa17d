// What each command is given: one plain struct per command, filled by the front end from
// its command line or by a program that links the library. The defaults here are the
// command line's defaults.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/image/header_patch.hpp"
#include "quarvel/session/spi_connection.hpp"

namespace quarvel {

// One address/file pair. The parser opens the file (Intel HEX input is converted to a
// temporary binary file first); `name` is what the user typed, `path` what is read.
struct AddrFilename {
  uint32_t address = 0;
  std::string name;
  std::string path;
  std::shared_ptr<std::FILE> file;  // open for reading, closed by the device path
};

namespace cmds {

enum class CompressLevel { Zlib9, Best };

// --- Device commands ----------------------------------------------------------------------
// Each works on the loader it is handed as it is; run_device_operation prepares it (stub,
// baud, flash attach and size) the way the command line does.

struct LoadRamOptions {
  std::string filename;
};

struct DumpMemOptions {
  uint32_t address = 0;
  uint32_t size = 0;
  std::string filename;
};

struct ReadMemOptions {
  uint32_t address = 0;
};

struct WriteMemOptions {
  uint32_t address = 0;
  uint32_t value = 0;
  uint32_t mask = 0xFFFFFFFF;
};

struct VerifyFlashOptions {
  std::vector<AddrFilename> files;
  bool diff = false;                 // list the differing bytes
  image::FlashHeaderSettings flash;  // a bootloader is compared as write_flash patched it
};

struct WriteFlashOptions {
  std::vector<AddrFilename> files;
  bool erase_all = false;
  // Header patch settings; `flash.size` also bounds the write ("keep" or "detect": the
  // size the flash reports).
  image::FlashHeaderSettings flash;
  bool no_progress = false;
  bool verify = false;
  bool encrypt = false;  // every file
  std::vector<AddrFilename> encrypt_files;
  bool ignore_flash_encryption_efuse_setting = false;
  bool force = false;
  std::optional<bool> compress;  // none: compress unless without_stub
  CompressLevel compress_level = CompressLevel::Zlib9;
  bool skip_unchanged = false;
  // The ROM answers, not the stub: set when the run goes without the stub (--no-stub, or
  // the device path could not start it). The ROM erases as it writes.
  bool without_stub = false;

  // Whether the data goes compressed (encrypted files aside).
  bool compresses() const { return compress.value_or(!without_stub); }
};

struct ReadFlashOptions {
  uint32_t address = 0;
  uint32_t size = 0;
  std::string filename;
  bool no_progress = false;
};

struct EraseFlashOptions {
  bool force = false;  // erase even with security features on
};

struct EraseRegionOptions {
  uint32_t address = 0;
  uint32_t size = 0;
  bool force = false;
};

struct ReadFlashStatusOptions {
  uint32_t bytes = 2;  // 1 to 3
};

struct WriteFlashStatusOptions {
  uint32_t value = 0;
  uint32_t bytes = 2;  // 1 to 3
  bool non_volatile = false;
};

// --- File-only commands ------------------------------------------------------------------

struct ImageInfoOptions {
  std::string filename;
  std::string chip = "auto";  // "auto": the image's own chip ID decides
  int64_t version = 1;        // 1 legacy report, 2 extended
};

struct MakeImageOptions {
  std::string output;
  std::string chip = "auto";  // only named in the messages
  std::vector<std::string> segfiles;
  std::vector<int64_t> segaddrs;  // one per file
  uint32_t entrypoint = 0;
};

struct Elf2ImageOptions {
  std::string input;
  std::optional<std::string> output;  // none: derived from the input name
  std::string chip = "auto";          // "auto" builds a VYN5170 image
  int64_t version = 1;                // VYN5170 image version 1, 2 or 3
  int64_t min_rev = 0;
  int64_t min_rev_full = 0;
  int64_t max_rev_full = 65535;
  bool secure_pad = false;
  bool secure_pad_v2 = false;
  std::optional<int64_t> elf_sha256_offset;
  bool append_digest = true;
  bool use_segments = false;
  std::optional<std::string> flash_mmu_page_size;
  std::optional<std::string> pad_to_size;
  bool ram_only_header = false;
  std::string flash_mode = "qio";
  std::optional<std::string> flash_freq;  // none: the chip's default
  std::string flash_size = "1MB";
};

struct MergeBinOptions {
  std::string chip = "auto";  // must name a chip
  std::vector<AddrFilename> files;
  std::string output;
  std::string format = "raw";  // raw, uf2 or hex
  image::FlashHeaderSettings flash;
  std::optional<int64_t> chunk_size;  // UF2 data bytes per block; none: the largest
  bool md5_disable = false;
  uint64_t target_offset = 0;
  std::optional<std::string> fill_flash_size;
};

}  // namespace cmds
}  // namespace quarvel
