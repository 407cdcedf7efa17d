#pragma once
// The emulated SPI NOR flash: contents, JEDEC ID, SFDP table, three status
// registers with volatile and non-volatile copies, and the XMC boot-up fault.
// With a backing file every change is written through at once, so whoever
// looks at the file sees what the chip holds.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "slip.hpp"

namespace vynsim {

class SpiFlash {
 public:
  SpiFlash(uint64_t size, uint32_t jedec_id, std::string file = {}, bool xmc_bootup_fail = false, bool no_sr23 = false);

  uint64_t size() const { return data_.size(); }
  uint32_t jedec_id() const { return id_; }
  bool in_range(uint64_t addr, uint64_t len) const { return addr <= size() && len <= size() - addr; }

  // Bulk access used by the protocol commands (callers check the range).
  Bytes read(uint32_t addr, uint32_t len) const;
  // Programming only clears bits, like NOR flash: unerased bytes come out ANDed.
  void program(uint32_t addr, const uint8_t* data, std::size_t len, bool encrypted = false);
  void erase(uint32_t addr, uint32_t len);  // whole sectors covering the range
  void erase_all();
  const uint8_t* raw() const { return data_.data(); }

  // Ranges written with encryption (plaintext is stored; the mark records it).
  const std::vector<std::pair<uint32_t, uint32_t>>& encrypted_ranges() const { return enc_; }

  // One SPI transaction as the controller runs it: command byte, optional
  // address, data out, number of bytes to clock back.
  Bytes transact(uint8_t cmd, std::optional<uint32_t> addr, const Bytes& mosi, std::size_t miso_len);

  uint8_t status(int reg) const { return vol_[reg]; }
  uint8_t status_nv(int reg) const { return nv_[reg]; }
  bool write_enabled() const { return wel_; }
  bool xmc_failed() const { return xmc_fail_; }
  void power_on_reset();  // volatile copies reload from the non-volatile ones

 private:
  void persist(uint32_t addr, uint32_t len);
  void persist_state();
  void load_state();
  void write_status(int reg, uint8_t value);
  void clear_encrypted(uint32_t addr, uint32_t len);
  Bytes sfdp_table() const;

  Bytes data_;
  uint32_t id_;
  std::string file_;
  int fd_ = -1;
  bool xmc_fail_;
  bool no_sr23_;
  bool dpd_ = false;
  bool wel_ = false;
  bool vwe_ = false;  // volatile status write enabled
  uint8_t nv_[3] = {0, 0, 0};
  uint8_t vol_[3] = {0, 0, 0};
  std::vector<std::pair<uint32_t, uint32_t>> enc_;

 public:
  ~SpiFlash();
  SpiFlash(const SpiFlash&) = delete;
  SpiFlash& operator=(const SpiFlash&) = delete;
};

uint64_t size_from_jedec(uint32_t id);

}  // namespace vynsim
