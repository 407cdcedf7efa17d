/*
 * Reads and writes VYN71-family images and decides where each segment lands in the file. load()
 * parses in file order and, when a digest is appended, goes back to hash the bytes it has read.
 * assemble() checks the options and picks build_normal() or build_ram_only(); both get sorted
 * flash and RAM lists from split_segments() and place flash data so that its position and its
 * address agree modulo the page size. Both write the header with count 0 and patch it before the
 * digest is taken.
 */
#include "quarvel/image/vyn71_image.hpp"

#include "quarvel/util/digest.hpp"

#include <algorithm>
#include <cctype>

#include <deque>
#include <stdexcept>

#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/paths.hpp"

namespace quarvel::image {

namespace {

// A segment as the save layout sees it: a window onto the data of one of the image's
// segments, so saving neither copies nor changes them.
struct Piece {
  uint32_t addr;
  // Points into the image's segment, which must outlive the piece. build_normal() advances it,
  // together with addr and len, as it uses up RAM data.
  const uint8_t* data;
  size_t len;
  const std::optional<std::string>* name;
  std::span<const uint8_t> bytes() const { return {data, len}; }
};

// Pad data length before a flash segment at `addr` when the next header goes to file
// position p; 0 is also the answer when exactly one empty pad segment is needed, which
// the caller tells apart with data_in_place().
uint64_t pad_formula(uint64_t p, uint32_t addr, uint32_t A) {
  // The arithmetic is signed because a - 8 and the later steps can go below 0. g is the distance
  // from p to where the flash segment's header belongs, 8 bytes before its data. The second 8
  // taken off is the pad segment's own header. With A = 0x10000, p = 0x100 and an address ending
  // in 0x0020, g is 0xFF18 and the pad 0xFF10: 0x100 + 8 + 0xFF10 + 8 = 0x10020.
  int64_t a = addr % A;
  int64_t g = int64_t(A) - int64_t(p % A) + (a - 8);
  if (g == 0 || g == int64_t(A)) return 0;
  g -= 8;
  if (g < 0) g += A;
  return uint64_t(g);
}

// The 8 is the segment header that comes before the data.
bool data_in_place(uint64_t header_pos, uint32_t addr, uint32_t A) { return (header_pos + 8) % A == addr % A; }

void move_named_to_front(std::vector<Piece>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Piece& p) { return *p.name && **p.name == name; });
  // The rotation moves the found piece to the front and shifts those before it by one, keeping
  // their order. Without a match the list stays as it is.
  if (it != list.end()) std::rotate(list.begin(), it, it + 1);
}

}  // namespace

std::string VYN71FirmwareImage::class_name() const {
  std::string name(rom_loader().NORMALIZED_NAME);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + "FirmwareImage";
}

void VYN71FirmwareImage::set_mmu_page_size(uint32_t size) {
  const ChipDef& c = rom_loader();
  // A chip that lists no page sizes leaves the decision to the base class.
  if (c.MMU_PAGE_SIZES.empty()) return BaseFirmwareImage::set_mmu_page_size(size);
  if (std::find(c.MMU_PAGE_SIZES.begin(), c.MMU_PAGE_SIZES.end(), size) == c.MMU_PAGE_SIZES.end()) {
    const std::string chip(c.MMU_PAGE_SIZE_CHIP), choices(c.MMU_PAGE_SIZE_CHOICES);
    throw FatalError(
        strfmt("%u bytes is not a valid %s page size, select from %s.", size, chip.c_str(), choices.c_str()));
  }
  // The build functions use this size both to align flash data and to tell whether two flash
  // segments share a page.
  irom_align_ = size;
}

bool VYN71FirmwareImage::is_flash_addr(uint32_t addr) const {
  const ChipDef& c = rom_loader();
  bool irom = c.IROM_MAP_START <= addr && addr < c.IROM_MAP_END;
  // The data range is optional; a chip without both bounds is judged by its instruction range
  // alone. The end addresses are exclusive.
  bool drom = c.DROM_MAP_START && c.DROM_MAP_END && *c.DROM_MAP_START <= addr && addr < *c.DROM_MAP_END;
  return irom || drom;
}

std::string VYN71FirmwareImage::default_output_name(const std::string& input) const {
  return strip_extension(input) + ".bin";
}

void VYN71FirmwareImage::load_extended_header(std::istream& in) {
  Bytes h = read_up_to(in, 16);
  if (h.size() < 16)
    throw FatalError(
        strfmt("Truncated image: the file ends inside the extended image header (%zu of 16 bytes)", h.size()));
  wp_pin = h[0];
  // Two 4-bit settings share a byte, the first in the low half: 0x2A gives clk_drv 0xA and q_drv
  // 2. save_extended_header() packs them the same way.
  clk_drv = h[1] & 0xF;
  q_drv = h[1] >> 4;
  d_drv = h[2] & 0xF;
  cs_drv = h[2] >> 4;
  hd_drv = h[3] & 0xF;
  wp_drv = h[3] >> 4;
  chip_id = le16(&h[4]);
  // A chip without an image id counts as 0. A mismatch only warns, and loading goes on.
  uint32_t expected = rom_loader().IMAGE_CHIP_ID.value_or(0);
  if (chip_id != expected)
    events->warning("image_chip_id_mismatch", {{"expected_chip_id", expected}, {"chip_id", chip_id}});
  min_rev = h[6];
  min_rev_full = le16(&h[7]);
  // Bytes 11 to 14 are not looked at; save_extended_header() writes them as zeros.
  max_rev_full = le16(&h[9]);
  if (h[15] == 1)
    append_digest = true;
  else if (h[15] == 0)
    append_digest = false;
  else
    // Deliberately not a FatalError: callers that only inspect images tell it apart.
    throw std::runtime_error(strfmt("Invalid value for append_digest field (0x%02x). Should be 0 or 1.", h[15]));
}

void VYN71FirmwareImage::save_extended_header(ImageWriter& out) const {
  Bytes h;
  h.push_back(wp_pin);
  h.push_back(uint8_t((clk_drv & 0xF) | ((q_drv & 0xF) << 4)));
  h.push_back(uint8_t((d_drv & 0xF) | ((cs_drv & 0xF) << 4)));
  h.push_back(uint8_t((hd_drv & 0xF) | ((wp_drv & 0xF) << 4)));
  // The id comes from the chip definition, not from the chip_id a loaded image had.
  put_le16(h, uint16_t(rom_loader().IMAGE_CHIP_ID.value_or(0)));
  h.push_back(min_rev);
  put_le16(h, min_rev_full);
  put_le16(h, max_rev_full);
  put_le32(h, 0);
  h.push_back(append_digest ? 1 : 0);
  out.put(h);
}

void VYN71FirmwareImage::load(std::istream& in) {
  uint64_t start = tell(in);
  uint8_t count = load_common_header(in, VYN_IMAGE_MAGIC);
  load_extended_header(in);
  for (unsigned i = 0; i < count; ++i) load_segment(in);
  checksum = read_checksum(in);
  if (append_digest) {
    // Marks the end of the hashed range; the stored digest follows it and is not part of its own
    // hash.
    uint64_t end = tell(in);
    stored_digest = read_up_to(in, SHA256_DIGEST_LEN);
    // Hashed in pieces: the image is not held in memory a second time.
    seek(in, start);
    Sha256 ctx;
    for (uint64_t left = end - start; left;) {
      Bytes piece = read_up_to(in, std::min<uint64_t>(left, 1 << 20));
      // An empty read ends the loop, since `left` would otherwise never reach 0.
      if (piece.empty()) break;
      ctx.update(piece);
      left -= piece.size();
    }
    const Sha256Digest d = ctx.digest();
    calc_digest.assign(d.begin(), d.end());
    // Puts the stream just behind the digest bytes that were actually read, fewer than 32 if the
    // file ends early.
    seek(in, end + stored_digest.size());
  }
  verify();
}

ImageWriter VYN71FirmwareImage::assemble() const {
  if (secure_pad && !append_digest)
    throw FatalError("secure_pad only applies if a SHA-256 digest is also appended to the image");
  if (secure_pad && ram_only_header)
    // The padding makes room for a checksum block that this layout has already written.
    throw FatalError("Secure padding cannot be combined with --ram-only-header");
  ImageWriter out = ram_only_header ? build_ram_only() : build_normal();
  // Runs after the digest was added, so the digest does not cover the fill. A size of 5000 with
  // pad_to_size 4096 gets 3192 bytes and becomes 8192; a pad_to_size of 0 turns this off.
  if (pad_to_size && out.size() % pad_to_size) out.put_fill(0xFF, pad_to_size - out.size() % pad_to_size);
  return out;
}

void VYN71FirmwareImage::save(const std::string& name) { assemble().save(name); }

namespace {

struct Layout {
  std::vector<Piece> flash, ram;
};

Layout split_segments(const VYN71FirmwareImage& img, uint32_t A) {
  std::vector<Piece> all;
  // The loop variable must stay a reference, because the pieces keep pointers to the segment's
  // data and name.
  for (const auto& s : img.segments) all.push_back({s.addr, s.data.data(), s.data.size(), &s.name});
  std::stable_sort(all.begin(), all.end(), [](const Piece& a, const Piece& b) { return a.addr < b.addr; });
  Layout l;
  for (const auto& p : all) (img.is_flash_addr(p.addr) ? l.flash : l.ram).push_back(p);
  // Done after sorting, so a descriptor segment leads its list whatever its address.
  move_named_to_front(l.flash, ".flash.appdesc");
  move_named_to_front(l.ram, ".dram0.bootdesc");
  for (size_t i = 1; i < l.flash.size(); ++i)
    if (l.flash[i].addr / A == l.flash[i - 1].addr / A)
      throw FatalError(
          strfmt("Segment loaded at 0x%08x lands in same 64KB flash mapping as segment loaded at "
                 "0x%08x. Can't generate binary. Suggest changing linker script or ELF to merge "
                 "sections.",
                 l.flash[i].addr, l.flash[i - 1].addr));
  return l;
}

void check_count(size_t count) {
  // The header keeps the count in one byte.
  if (count > 255) throw FatalError(strfmt("The image would hold %zu segments, more than its header can count", count));
}

}  // namespace

ImageWriter VYN71FirmwareImage::build_normal() const {
  const uint32_t A = irom_align_;
  Layout l = split_segments(*this, A);
  ImageWriter out;
  write_common_header(out, 0);
  save_extended_header(out);
  std::optional<uint8_t> chk = VYN_CHECKSUM_MAGIC;
  size_t count = 0;
  // A pad is a segment of its own, with address 0 and no data, so it adds a header and raises the
  // count.
  auto write_pad = [&](uint64_t len) {
    chk = save_segment(out, 0, {}, chk, size_t(len));
    ++count;
  };
  // RAM data serves as filler in front of flash segments, so the pieces are consumed from the
  // front and may be cut.
  std::deque<Piece> ram(l.ram.begin(), l.ram.end());
  for (const Piece& f : l.flash) {
    // Repeats until the flash data would land in place, since one RAM piece may not fill the gap.
    // If 0xFF10 bytes are needed at 0x100 and the piece has 0x1000, the next round starts at
    // 0x1108 and needs 0xEF08, the new header having taken 8.
    for (;;) {
      uint64_t pad = pad_formula(out.size(), f.addr, A);
      if (pad == 0) {
        if (!data_in_place(out.size(), f.addr, A)) {
          write_pad(0);  // one empty pad segment's header is exactly what is missing
          continue;
        }
        break;
      }
      // A gap of 8 bytes or less is filled with a pad segment, not with a small slice of RAM data.
      if (!ram.empty() && pad > 8) {
        Piece& r = ram.front();
        size_t n = size_t(std::min<uint64_t>(pad, r.len));
        chk = save_segment(out, r.addr, std::span<const uint8_t>(r.data, n), chk);
        ++count;
        // The rest of a cut piece stays at the front with its address moved on, ready for the next
        // gap or the final loop.
        r.addr += uint32_t(n);
        r.data += n;
        r.len -= n;
        if (r.len == 0) ram.pop_front();
      } else {
        write_pad(pad);
      }
    }
    chk = save_flash_segment(out, f.addr, f.bytes(), chk);
    ++count;
  }
  for (const Piece& r : ram) {
    chk = save_segment(out, r.addr, r.bytes(), chk);
    ++count;
  }
  if (secure_pad) {
    // q is where the pad's data begins, behind its header. The length leaves 16 bytes for the
    // checksum block and s more before the page ends. With A = 0x10000, size 0x1000 and s = 32, q
    // is 0x1008 and len 0xEFC8, so the pad ends at 0xFFD0, 48 bytes short of the page end.
    uint64_t q = (out.size() + 8) % A;
    uint64_t s = *secure_pad == "1" ? 112 : 32;
    int64_t len = (int64_t(A) - int64_t(q) - 16 - int64_t(s)) % int64_t(A);
    // In C++ the remainder of a negative number is negative or 0, so one page is added to bring it
    // into range.
    if (len < 0) len += A;
    write_pad(uint64_t(len));
  }
  append_checksum(out, *chk);
  check_count(count);
  out.patch_byte(1, uint8_t(count));
  if (append_digest) out.put(out.sha256());
  return out;
}

ImageWriter VYN71FirmwareImage::build_ram_only() const {
  const uint32_t A = irom_align_;
  const uint64_t B = rom_loader().BOOTLOADER_FLASH_OFFSET;
  Layout l = split_segments(*this, A);
  ImageWriter out;
  write_common_header(out, 0);
  save_extended_header(out);
  std::optional<uint8_t> chk = VYN_CHECKSUM_MAGIC;
  for (const Piece& r : l.ram) chk = save_segment(out, r.addr, r.bytes(), chk);
  // The checksum closes the RAM segments, the only ones the header counts. The flash segments
  // follow it, outside both count and checksum.
  append_checksum(out, *chk);
  // Flash segments go out from the back of the list, so one that split_segments() moved to the
  // front is written last.
  std::reverse(l.flash.begin(), l.flash.end());
  for (const Piece& f : l.flash) {
    // Positions count from the start of the file, which the chip sees at offset B.
    uint64_t pad = pad_formula(out.size(), f.addr, A);
    // A pad is left out only when B is 0 and the data is already in place. A pad of 0 with the
    // data not in place still writes an empty segment, whose header closes the gap.
    bool need_pad = !(pad == 0 && B == 0 && data_in_place(out.size(), f.addr, A));
    if (need_pad) {
      // pad - B is unsigned and would wrap. Leaving the loop means that this flash segment and
      // those still to come are not written.
      if (pad < B) {
        events->warning("segment_not_aligned", {{"address", f.addr}});
        break;
      }
      // Taking B off makes file position plus B match the address. With B = 0x1000, a pad of
      // 0xFF10 at 0x100 shrinks to 0xEF10; the data lands at 0xF020, which the chip sees at
      // 0x10020.
      save_segment(out, 0, {}, std::nullopt, size_t(pad - B));
    }
    if (!data_in_place(out.size() + B, f.addr, A)) throw std::logic_error("flash segment would be misaligned");
    save_flash_segment(out, f.addr, f.bytes());
  }
  check_count(l.ram.size());
  out.patch_byte(1, uint8_t(l.ram.size()));
  // Taken last, so it covers the patched count and the flash segments too.
  if (append_digest) out.put(out.sha256());
  return out;
}

}  // namespace quarvel::image
