// The protocol's block loops and the time-out rules they keep, below the commands:
// write_flash, verify_flash and read_flash (and a program linking the library) send and
// read ranges through these, and decide only what to send and how to report it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvel/loader/loader.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {

// One range sent as a begin and numbered blocks.
struct BlockWrite {
  uint32_t address = 0;
  std::span<const uint8_t> data;  // as it is to land in flash
  // The data deflated, when it is to go so (the stub, or a ROM that inflates).
  std::optional<std::span<const uint8_t>> compressed;
  // How much each block of `compressed` expands to, when known already (block_expansion);
  // otherwise counted while sending.
  std::span<const uint64_t> block_expansion;
  bool encrypted = false;
  uint32_t block_size = 0;  // of plain blocks; the loader's write size when 0
  // The erase word of a plain begin and the size word of a compressed one, where they
  // differ from what the loader would send on its own.
  std::optional<uint32_t> erase_size;
  std::optional<uint32_t> defl_write_size;
};

// How many bytes each block of `write_size` bytes of the zlib stream `compressed` expands
// to: what a block's time-out is scaled by.
std::vector<uint64_t> block_expansion(std::span<const uint8_t> compressed, uint32_t write_size);

struct BlocksWritten {
  uint64_t bytes = 0;  // that landed in flash (plain: whole blocks, their padding included)
  uint64_t sent = 0;   // of the payload (the compressed size when compressed)
  double seconds = 0;  // from the first block to the last one written
};

// Called before each block: bytes landed so far of the range's data, the block's number
// (from 1) and the count of blocks.
using BlockProgress = std::function<void(uint64_t done, uint64_t total, uint32_t block, uint32_t blocks)>;

// Sends `w`. Each plain block waits the link's default time-out; a compressed block waits
// in proportion to what it inflates to, and on a stub (which answers a block before
// writing it) that wait is spent on the next command, the last one a register read that
// returns once the stub has written everything.
BlocksWritten write_blocks(VYNLoader& loader, const BlockWrite& w, const BlockProgress& progress = {});

struct RangeRead {
  Bytes data;
  double seconds = 0;
};

// Reads `size` bytes of flash at `address` (the stub streams them, a ROM reads them in
// small pieces); `progress` is told bytes done of the total.
RangeRead read_range(VYNLoader& loader, uint32_t address, uint32_t size, const VYNLoader::ProgressFn& progress = {});

struct DigestCheck {
  bool matches = false;
  std::string flash_md5;  // as the chip reported it
};

// Asks the chip for the MD5 digest of `size` bytes at `address` and compares it with
// `md5` (hex). A ROM without the digest command raises NotImplementedInROMError.
DigestCheck check_digest(VYNLoader& loader, uint32_t address, uint32_t size, const std::string& md5);

}  // namespace quarvel
