/*
 * Reads 32-bit little-endian ELF files for Xtensa and RISC-V. The constructor checks the header,
 * then walks the section and program header tables and records only the name, address, offset and
 * size of the entries worth loading. Their bytes are fetched later by read, which opens the file
 * again by name, as sha256 does. All table and data reads go through Reader, which bounds them by
 * the file size and turns damage into FatalError.
 */
#include "quarvel/image/elf_file.hpp"

#include "quarvel/util/digest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "quarvel/image/byte_io.hpp"

namespace quarvel::image {

namespace {

bool is_prog_type(uint32_t t) {
  return t == ELFFile::SEC_TYPE_PROGBITS || t == ELFFile::SEC_TYPE_INITARRAY || t == ELFFile::SEC_TYPE_FINIARRAY;
}

// Bounded access to an open file. It keeps a reference, so the stream must outlive it, and it
// measures the size once, at construction.
class Reader {
 public:
  Reader(std::ifstream& f, std::string path) : f_(f), path_(std::move(path)) {
    f_.seekg(0, std::ios::end);
    auto e = f_.tellg();
    size_ = e < 0 ? 0 : uint64_t(e);
    f_.seekg(0);
  }
  uint64_t size() const { return size_; }
  // Up to n bytes at off (fewer at the end of the file, none past it).
  Bytes read_some(uint64_t off, uint64_t n) {
    if (off >= size_) return {};
    seek(f_, off);
    return read_up_to(f_, std::min(n, size_ - off));
  }
  // The damaged-file error unless n bytes at off lie inside the file.
  void check_range(uint64_t off, uint64_t n, const std::string& what) const {
    // Written as a subtraction so that no sum can overflow. In a file of 0x1000 bytes, 0x200 bytes
    // at 0xF00 fail because only 0x100 remain.
    if (off > size_ || n > size_ - off)
      throw FatalError(strfmt(
          "%s is damaged: %s at offset 0x%llx, length 0x%llx, lies past the end "
          "of the file (size 0x%llx)",
          path_.c_str(), what.c_str(), (unsigned long long)off, (unsigned long long)n, (unsigned long long)size_));
  }
  // Exactly n bytes at off, or the damaged-file error naming what was being read.
  Bytes read_exact(uint64_t off, uint64_t n, const std::string& what) {
    // Checked before the allocation, so a damaged size field cannot request a huge buffer.
    check_range(off, n, what);
    // Room for the word padding every segment gets, so padding never reallocates.
    Bytes b;
    // Rounds up to a multiple of four: 5 bytes reserve 8.
    b.reserve(size_t((n + 3) & ~uint64_t(3)));
    b.resize(size_t(n));
    seek(f_, off);
    if (n) {
      f_.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
      b.resize(size_t(f_.gcount()));
    }
    // The range was valid by the measured size, but the read may still come up short, for example
    // if the file shrank meanwhile.
    if (b.size() != n) throw FatalError(path_ + " could not be read completely: " + what);
    return b;
  }

 private:
  std::ifstream& f_;
  std::string path_;
  uint64_t size_ = 0;
};

}  // namespace

ELFFile::ELFFile(std::string path, EventSink& events) : name(std::move(path)) {
  std::ifstream f = open_input(name);
  Reader rd(f, name);

  // read_some returns what there is, so a short file gets the message below with its real byte
  // count.
  Bytes hdr = rd.read_some(0, 52);
  if (hdr.size() < 52)
    throw FatalError(
        strfmt("Failed to read a valid ELF header from %s: file holds only %zu of the 52 "
               "header bytes",
               name.c_str(), hdr.size()));
  if (std::memcmp(hdr.data(),
                  "\x7f"
                  "ELF",
                  4) != 0)
    throw FatalError(name + " has invalid ELF magic header");
  uint16_t machine = le16(&hdr[18]);
  if (machine != EM_XTENSA && machine != EM_RISCV)
    throw FatalError(
        strfmt("%s does not appear to be an Xtensa or an RISCV ELF file. e_machine=%04x", name.c_str(), machine));
  // These are the field positions of the 32-bit ELF header; the 64-bit layout places them
  // differently.
  entrypoint = le32(&hdr[24]);
  uint32_t phoff = le32(&hdr[28]);
  uint32_t shoff = le32(&hdr[32]);
  uint16_t phnum = le16(&hdr[44]);
  uint16_t shentsize = le16(&hdr[46]);
  uint16_t shnum = le16(&hdr[48]);
  uint16_t shstrndx = le16(&hdr[50]);
  // The table walk below steps by LEN_SEC_HEADER, so any other entry size would misread each entry
  // after the first.
  if (shentsize != LEN_SEC_HEADER)
    throw FatalError(
        strfmt("%s has unexpected section header entry size 0x%x (not 0x%x)", name.c_str(), shentsize, LEN_SEC_HEADER));
  if (shnum == 0) throw FatalError(name + " has 0 section headers");

  // Sections
  {
    // read_some gives nothing when the offset is at or past the end, and fewer bytes when the
    // table is cut off, hence the two separate errors.
    uint64_t want = uint64_t(shnum) * LEN_SEC_HEADER;
    Bytes sh = rd.read_some(shoff, want);
    if (sh.empty()) throw FatalError(strfmt("No section header found at offset %04x in ELF file.", shoff));
    if (sh.size() < want)
      throw FatalError(strfmt("Only read 0x%zx bytes from section header (expected 0x%llx.) Truncated ELF file?",
                              sh.size(), (unsigned long long)want));
    struct Sec {
      uint32_t name_offs, type, addr, offset, size;
    };
    std::vector<Sec> secs(shnum);
    for (size_t i = 0; i < shnum; ++i) {
      const uint8_t* p = &sh[i * LEN_SEC_HEADER];
      secs[i] = {le32(p), le32(p + 4), le32(p + 12), le32(p + 16), le32(p + 20)};
    }
    // Must come before the indexing on the next line.
    if (shstrndx >= shnum) throw FatalError(strfmt("ELF file has no STRTAB section at shstrndx %d", shstrndx));
    const Sec& strtab = secs[shstrndx];
    // An unexpected type only warns; the section is still used as the name table.
    if (strtab.type != SEC_TYPE_STRTAB) events.warning("elf_strtab_type", {{"type", strtab.type}});
    Bytes names = rd.read_exact(strtab.offset, strtab.size, "section name table");
    // Looks up a name by its offset in the table. Both the offset and the terminating zero are
    // checked, since building the string from a bare pointer could run past the buffer.
    auto name_at = [&](uint32_t off) {
      if (off >= names.size())
        throw FatalError(
            strfmt("%s is damaged: section name offset 0x%x lies outside the name table "
                   "(size 0x%zx)",
                   name.c_str(), off, names.size()));
      const uint8_t* b = names.data() + off;
      const void* z = std::memchr(b, 0, names.size() - off);
      if (!z)
        throw FatalError(
            strfmt("%s is damaged: section name at offset 0x%x has no terminating zero byte", name.c_str(), off));
      return std::string(reinterpret_cast<const char*>(b), static_cast<const uint8_t*>(z) - b);
    };
    for (const Sec& s : secs) {
      // Sections without program data, an address or any bytes are skipped before their name is
      // looked up, so a bad name offset in one of them does not reject the file.
      if (!is_prog_type(s.type) || s.addr == 0 || s.size == 0) continue;
      std::string nm = name_at(s.name_offs);
      // Only the range is checked here; the bytes stay on disk until read is called.
      rd.check_range(s.offset, s.size, "section " + nm);
      section_entries_.push_back({nm, s.addr, s.offset, s.size});
    }
  }

  // Program segments
  {
    uint64_t want = uint64_t(phnum) * LEN_SEG_HEADER;
    Bytes ph = rd.read_some(phoff, want);
    // A phnum of 0 ends here too, because zero wanted bytes also come back empty.
    if (ph.empty()) throw FatalError(strfmt("No segment header found at offset %04x in ELF file.", phoff));
    if (ph.size() < want)
      throw FatalError(strfmt("Only read 0x%zx bytes from segment header (expected 0x%llx.) Truncated ELF file?",
                              ph.size(), (unsigned long long)want));
    for (size_t i = 0; i < phnum; ++i) {
      const uint8_t* p = &ph[i * LEN_SEG_HEADER];
      // Offset 12 is the physical address, which is the one kept; the virtual address at offset 8
      // is not read.
      uint32_t type = le32(p), offset = le32(p + 4), paddr = le32(p + 12), filesz = le32(p + 16);
      if (type != SEG_TYPE_LOAD || paddr == 0 || filesz == 0) continue;
      rd.check_range(offset, filesz, strfmt("program segment %zu", i));
      // Program headers carry no name, so all segments share this one.
      segment_entries_.push_back({"PHDR", paddr, offset, filesz});
    }
  }
}

// Loads the bytes of the given entries, in their order. The file is opened anew on each call, so
// it must still exist under the same name.
std::vector<ELFSection> ELFFile::read(const std::vector<Entry>& entries) const {
  std::ifstream f(name, std::ios::binary);
  if (!f) throw_open_error(name);
  Reader rd(f, name);
  std::vector<ELFSection> out;
  out.reserve(entries.size());
  // The file may have changed since the headers were checked: check again.
  for (const Entry& e : entries) out.emplace_back(e.name, e.addr, rd.read_exact(e.offset, e.size, e.name));
  return out;
}

// Hashes the whole file as it is on disk now, headers included, not just the recorded entries.
Bytes ELFFile::sha256() const {
  std::ifstream f(name, std::ios::binary);
  if (!f) throw_open_error(name);
  Sha256 ctx;
  std::vector<char> buf(1 << 16);
  while (f) {
    f.read(buf.data(), std::streamsize(buf.size()));
    auto n = f.gcount();
    // The last, short read sets the stream's fail state yet still delivers bytes, so they are
    // counted before the loop tests the stream again: 100000 bytes arrive as 65536 and 34464.
    if (n > 0) ctx.update(reinterpret_cast<const uint8_t*>(buf.data()), size_t(n));
  }
  const Sha256Digest d = ctx.digest();
  return Bytes(d.begin(), d.end());
}

}  // namespace quarvel::image
