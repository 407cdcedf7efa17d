/*
 * Emulates a SPI NOR flash as a byte array with an optional backing file. Bulk calls and bus
 * commands both change contents through program and erase, which update the array first and then
 * write the touched range out. Status registers and encryption marks live in a JSON side file next
 * to the image. transact runs one bus command and is where the write-enable latches and power-down
 * apply; the bulk calls bypass them.
 */
#include "flash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace vynsim {

namespace {
constexpr uint32_t kSector = 0x1000;
}

// The third ID byte encodes the size in one of three ranges: 0x18 gives 1 << 24, or 16 MiB, 0x20
// gives 1 << 26, or 64 MiB, and 0x32 gives 1 << 18, or 256 KiB. Any other code falls back to 4
// MiB.
uint64_t size_from_jedec(uint32_t id) {
  const unsigned code = (id >> 16) & 0xFF;
  if (code >= 0x12 && code <= 0x1C) return 1ull << code;
  if (code >= 0x20 && code <= 0x22) return 1ull << (code - 6);
  if (code >= 0x32 && code <= 0x3A) return 1ull << (code - 32);
  return 4ull << 20;
}

SpiFlash::SpiFlash(uint64_t size, uint32_t jedec_id, std::string file, bool xmc_bootup_fail, bool no_sr23)
    : data_(size ? size : size_from_jedec(jedec_id), 0xFF),
      id_(jedec_id),
      file_(std::move(file)),
      xmc_fail_(xmc_bootup_fail),
      no_sr23_(no_sr23) {
  // The cap keeps offsets and lengths within the uint32_t casts used throughout, and the SFDP
  // density within 32 bits: 256 MiB is 0x7FFFFFFF as bits minus 1.
  if (data_.size() > (256ull << 20)) throw std::runtime_error("flash larger than 256 MiB");
  if (file_.empty()) return;
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open flash file " + file_ + ": " + std::strerror(errno));
  // An existing file keeps its contents; a short one is extended with erased bytes.
  ssize_t got = ::pread(fd_, data_.data(), data_.size(), 0);
  if (got < 0) got = 0;
  // A file longer than the flash is read only up to the flash size, and its tail stays untouched.
  if (static_cast<uint64_t>(got) < data_.size()) {
    std::fill(data_.begin() + got, data_.end(), 0xFF);
    persist(static_cast<uint32_t>(got), static_cast<uint32_t>(data_.size() - got));
  }
  load_state();
}

SpiFlash::~SpiFlash() {
  if (fd_ >= 0) ::close(fd_);
}

void SpiFlash::persist(uint32_t addr, uint32_t len) {
  if (fd_ < 0 || len == 0) return;
  std::size_t done = 0;
  // pwrite may store less than asked, so the loop resumes after the part already written. When it
  // throws, the array in memory already holds the change.
  while (done < len) {
    ssize_t n = ::pwrite(fd_, data_.data() + addr + done, len - done, addr + done);
    if (n <= 0) throw std::runtime_error("cannot write flash file " + file_);
    done += static_cast<std::size_t>(n);
  }
}

void SpiFlash::persist_state() {
  if (fd_ < 0) return;
  nlohmann::json j;
  j["status"] = {nv_[0], nv_[1], nv_[2]};
  j["encrypted"] = nlohmann::json::array();
  for (auto& r : enc_) j["encrypted"].push_back({r.first, r.second});
  const std::string tmp = file_ + ".state.json.tmp";
  {
    // The inner scope closes the stream before the rename, so the new side file is flushed by
    // then. The rename swaps it in whole, and a reader never meets a half-written one.
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump() << "\n";
  }
  std::rename(tmp.c_str(), (file_ + ".state.json").c_str());
}

void SpiFlash::load_state() {
  std::ifstream in(file_ + ".state.json");
  if (!in) return;
  try {
    nlohmann::json j;
    in >> j;
    // Values read before a parse error are kept, so a damaged file can still restore some of the
    // state.
    for (int i = 0; i < 3; ++i) nv_[i] = j.at("status").at(i).get<uint8_t>();
    for (auto& r : j.at("encrypted")) enc_.emplace_back(r.at(0).get<uint32_t>(), r.at(1).get<uint32_t>());
  } catch (const std::exception&) {
    // A damaged side file only loses the marks, never the contents.
  }
  // Power-up state: the volatile copies start from whatever non-volatile values were loaded.
  std::copy(nv_, nv_ + 3, vol_);
}

Bytes SpiFlash::read(uint32_t addr, uint32_t len) const {
  return Bytes(data_.begin() + addr, data_.begin() + addr + len);
}

// Subtracts a range from the half-open marks. Clearing 0x1000 bytes at 0x2000 from the mark
// 0x1000-0x4000 leaves two pieces, 0x1000-0x2000 and 0x3000-0x4000.
void SpiFlash::clear_encrypted(uint32_t addr, uint32_t len) {
  const uint32_t end = addr + len;
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (auto [s, e] : enc_) {
    if (e <= addr || s >= end) {
      out.emplace_back(s, e);
      continue;
    }
    if (s < addr) out.emplace_back(s, addr);
    if (e > end) out.emplace_back(end, e);
  }
  enc_ = std::move(out);
}

void SpiFlash::program(uint32_t addr, const uint8_t* data, std::size_t len, bool encrypted) {
  if (len == 0) return;
  for (std::size_t i = 0; i < len; ++i) data_[addr + i] &= data[i];
  persist(addr, static_cast<uint32_t>(len));
  // Taken before the clearing, which may empty the list; the side file must then still be
  // rewritten or it would keep stale marks.
  const bool had_marks = !enc_.empty();
  clear_encrypted(addr, static_cast<uint32_t>(len));
  if (encrypted) {
    enc_.emplace_back(addr, static_cast<uint32_t>(addr + len));
    std::sort(enc_.begin(), enc_.end());
    // merge neighbours so the marks stay readable
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    // Relies on the sort above. Ranges that merely touch are joined too: 0-0x400 and 0x400-0x800
    // become 0-0x800.
    for (auto r : enc_) {
      if (!merged.empty() && r.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    enc_ = std::move(merged);
  }
  if (encrypted || had_marks) persist_state();
}

void SpiFlash::erase(uint32_t addr, uint32_t len) {
  if (len == 0) return;
  // Rounds outwards to whole sectors: address 0x1800 with length 0x1000 erases 0x1000-0x3000, two
  // sectors. The end is computed in 64 bits so that it cannot wrap, then clipped to the flash
  // size.
  uint64_t start = addr / kSector * kSector;
  uint64_t end = (static_cast<uint64_t>(addr) + len + kSector - 1) / kSector * kSector;
  end = std::min<uint64_t>(end, size());
  if (start >= end) return;
  std::fill(data_.begin() + start, data_.begin() + end, 0xFF);
  persist(static_cast<uint32_t>(start), static_cast<uint32_t>(end - start));
  if (!enc_.empty()) {
    clear_encrypted(static_cast<uint32_t>(start), static_cast<uint32_t>(end - start));
    persist_state();
  }
}

void SpiFlash::erase_all() { erase(0, static_cast<uint32_t>(size())); }

// Contents, non-volatile status and marks survive, and xmc_fail_ is left as it is.
void SpiFlash::power_on_reset() {
  std::copy(nv_, nv_ + 3, vol_);
  wel_ = vwe_ = dpd_ = false;
}

void SpiFlash::write_status(int reg, uint8_t value) {
  if (no_sr23_ && reg > 0) return;
  // With wel_ set the value goes to both copies and the side file. With only vwe_ it lasts until
  // the next power-on reset, and with neither the write is ignored. wel_ wins if both are set.
  if (wel_) {
    nv_[reg] = value;
    vol_[reg] = value;
    persist_state();
  } else if (vwe_) {
    vol_[reg] = value;
  }
}

Bytes SpiFlash::sfdp_table() const {
  Bytes t(0x100, 0xFF);
  const uint8_t hdr[] = {'S', 'F', 'D', 'P', 0x06, 0x01, 0x01, 0xFF,
                         // basic parameter header
                         0x00, 0x06, 0x01, 0x10, 0x30, 0x00, 0x00, 0xFF,
                         // vendor parameter header, its ID byte first
                         static_cast<uint8_t>(id_ & 0xFF), 0x00, 0x01, 0x03, 0x70, 0x00, 0x00, 0xFF};
  std::copy(std::begin(hdr), std::end(hdr), t.begin());
  // basic flash parameter table: 4 KiB erase, density in bits - 1
  const uint32_t bits = static_cast<uint32_t>(size() * 8 - 1);
  // The density goes out low byte first: 4 MiB is 0x01FFFFFF, stored as FF FF FF 01.
  const uint8_t basic[] = {0xE5,
                           0x20,
                           0xF1,
                           0xFF,
                           static_cast<uint8_t>(bits),
                           static_cast<uint8_t>(bits >> 8),
                           static_cast<uint8_t>(bits >> 16),
                           static_cast<uint8_t>(bits >> 24)};
  std::copy(std::begin(basic), std::end(basic), t.begin() + 0x30);
  return t;
}

Bytes SpiFlash::transact(uint8_t cmd, std::optional<uint32_t> addr, const Bytes& mosi, std::size_t miso_len) {
  Bytes out(miso_len, 0xFF);  // an idle data line reads high
  // In power-down everything except 0xAB is ignored and reads as an idle line. The boot-up fault
  // clears only here, so a host must send 0xB9 before 0xAB to cure it.
  if (dpd_) {
    if (cmd == 0xAB) {
      dpd_ = false;
      xmc_fail_ = false;  // the start-up flow brings a stuck part back
    }
    return out;
  }
  auto fill = [&](const Bytes& src, std::size_t offset) {
    for (std::size_t i = 0; i < miso_len; ++i) out[i] = offset + i < src.size() ? src[offset + i] : 0xFF;
  };
  switch (cmd) {
    case 0x9F: {  // RDID
      // A stuck part returns only the first ID byte: 0x164020 reads as 20 00 00 instead of 20 40
      // 16.
      const uint32_t id = xmc_fail_ ? (id_ & 0xFF) : id_;
      const Bytes idb{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16)};
      fill(idb, 0);
      break;
    }
    case 0x5A:  // RDSFDP
      // The address wraps within the 256-byte table, but a read running past its end gets 0xFF.
      fill(sfdp_table(), addr.value_or(0) & 0xFF);
      break;
    case 0x05:
      for (auto& b : out) b = static_cast<uint8_t>(vol_[0] | (wel_ ? 0x02 : 0));
      break;
    case 0x35:
      if (!no_sr23_) std::fill(out.begin(), out.end(), vol_[1]);
      break;
    case 0x15:
      if (!no_sr23_) std::fill(out.begin(), out.end(), vol_[2]);
      break;
    case 0x06:
      wel_ = true;
      vwe_ = false;
      break;
    case 0x50:
      vwe_ = true;
      break;
    case 0x04:
      wel_ = false;
      vwe_ = false;
      break;
    case 0x01:  // WRSR: one byte, or two for SR1 and SR2 together
      if (!mosi.empty()) {
        // The low two bits are not stored; bit 1 of a status read comes from wel_ instead. The
        // latches are dropped only after the second register, otherwise its write would be
        // ignored.
        write_status(0, mosi[0] & 0xFC);
        if (mosi.size() >= 2) write_status(1, mosi[1]);
      }
      wel_ = vwe_ = false;
      break;
    case 0x31:
      if (!mosi.empty()) write_status(1, mosi[0]);
      wel_ = vwe_ = false;
      break;
    case 0x11:
      if (!mosi.empty()) write_status(2, mosi[0]);
      wel_ = vwe_ = false;
      break;
    case 0x03: {  // READ
      const uint32_t a = addr.value_or(0);
      for (std::size_t i = 0; i < miso_len; ++i) out[i] = data_[(a + i) % size()];
      break;
    }
    case 0x02:  // PAGE PROGRAM
      if (wel_ && addr) {
        const uint32_t a = *addr % static_cast<uint32_t>(size());
        // Data reaching past the end of the flash is cut off, not wrapped to the start.
        const std::size_t n = std::min<std::size_t>(mosi.size(), size() - a);
        program(a, mosi.data(), n);
      }
      // The latch drops even when nothing was written, so each program or erase needs its own 0x06
      // first.
      wel_ = false;
      break;
    case 0x20:  // SECTOR ERASE
      // A length of 1 is enough, since erase widens it to the whole sector.
      if (wel_ && addr) erase(*addr % static_cast<uint32_t>(size()), 1);
      wel_ = false;
      break;
    case 0xD8:  // 64 KiB BLOCK ERASE
      // The remainder is taken before the mask, so the address is first wrapped into the flash and
      // then aligned down: 0x12345 becomes 0x10000.
      if (wel_ && addr) erase(*addr % static_cast<uint32_t>(size()) & ~0xFFFFu, 0x10000);
      wel_ = false;
      break;
    case 0x60:
    case 0xC7:
      if (wel_) erase_all();
      wel_ = false;
      break;
    case 0xB9:
      dpd_ = true;
      break;
    default:
      break;  // unknown commands clock back an idle line
  }
  return out;
}

}  // namespace vynsim
