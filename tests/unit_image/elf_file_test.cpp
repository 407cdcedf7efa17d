/*
 * Checks the ELF reader against real fixtures and against copies of them with a few bytes changed.
 * Layout decodes the same files independently of ELFFile, so it supplies both the expected values
 * and the offsets at which to do damage. A typical test takes a Layout, patches a copy of its
 * bytes with put16 or put32, writes the copy to a TempDir and loads it again through ELFFile. The
 * outcome is then judged by section and segment counts, by contents, by console output or by the
 * exact error text.
 */
#include <gtest/gtest.h>

#include "image_test_util.hpp"
#include "printing_events.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/elf_file.hpp"
#include "quarvel/util/console.hpp"

using namespace quarvel;
using namespace quarvel::image;
using namespace quarvel::image::testing;

namespace {

// Stores the low byte first, the byte order of the fixtures, whatever the order of the host. The
// caller must keep at + 1 inside the buffer.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const Bytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

// Offsets inside a parsed-by-hand ELF file, for building damaged variants.
struct Layout {
  Bytes file;
  uint32_t shoff, phoff;
  uint16_t shnum, shstrndx;
  // A section header entry of a 32-bit ELF file is 40 bytes long.
  size_t sh(size_t i) const { return shoff + 40 * i; }
  // The offsets used in these tests are 0 for the name, 4 for the type, 12 for the address, 16 for
  // the file offset and 20 for the size, each a 32-bit word.
  uint32_t sh_field(size_t i, size_t off) const { return rd32(file, sh(i) + off); }
  // Index of the section whose name is `name`.
  size_t find(const std::string& name) const {
    // The header at index shstrndx describes the name table, and its field 16 says where that
    // table starts in the file. Field 0 of a header is an offset into the table, where the name
    // ends at a zero byte.
    uint32_t strtab = sh_field(shstrndx, 16);
    for (size_t i = 0; i < shnum; ++i)
      if (name == reinterpret_cast<const char*>(&file[strtab + sh_field(i, 0)])) return i;
    // Records the failure without stopping, so the caller carries on with header 0 but the test
    // still ends as failed.
    ADD_FAILURE() << name;
    return 0;
  }
};

// Reads the table positions from their fixed places in the ELF32 header without any checks, so it
// is meant for the intact fixtures and not for damaged copies.
Layout layout_of(const std::string& path) {
  Layout l{slurp(path), 0, 0, 0, 0};
  l.phoff = rd32(l.file, 28);
  l.shoff = rd32(l.file, 32);
  l.shnum = get16(l.file, 48);
  l.shstrndx = get16(l.file, 50);
  return l;
}

}  // namespace

TEST(ELFFile, ReadsLoadableSectionsAndSegmentsOfRealToolchainOutput) {
  ELFFile rv(fixture("riscv_app.elf"));
  EXPECT_EQ(rv.entrypoint, 0x4037C000u);
  std::vector<std::string> names;
  for (const auto& s : rv.sections()) names.push_back(*s.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{".flash.appdesc", ".flash.rodata", ".flash.text", ".iram0.text", ".dram0.data"}));
  Layout l = layout_of(fixture("riscv_app.elf"));
  for (const auto& s : rv.sections()) {
    size_t i = l.find(*s.name);
    uint32_t size = l.sh_field(i, 20), off = l.sh_field(i, 16);
    EXPECT_EQ(s.addr, l.sh_field(i, 12));
    // Sizes are rounded up to a multiple of four: 6 gives (6 + 3) & ~3 = 8.
    EXPECT_EQ(s.data.size(), (size + 3) & ~3u) << *s.name;
    // Compares just the bytes that come from the file and leaves the padding out.
    EXPECT_EQ(Bytes(s.data.begin(), s.data.begin() + size), Bytes(l.file.begin() + off, l.file.begin() + off + size));
  }
  EXPECT_EQ(rv.segment_count(), 4u);  // the attributes header has address 0
  for (const auto& s : rv.segments()) EXPECT_EQ(*s.name, "PHDR");
  EXPECT_EQ(rv.sha256(), sha256(l.file));

  ELFFile xt(fixture("xtensa_app.elf"));
  EXPECT_EQ(xt.section_count(), 4u);
  EXPECT_EQ(xt.segment_count(), 3u);
}

TEST(ELFFile, SectionKindsThatBecomeSegments) {
  Layout l = layout_of(fixture("riscv_app.elf"));
  size_t data = l.find(".dram0.data");
  Bytes f = l.file;
  // Changes nothing but the type word, so any difference in the count comes from the section kind.
  put32(f, l.sh(data) + 4, 14);  // init array: kept
  TempDir dir;
  spit(dir.file("a.elf"), f);
  EXPECT_EQ(ELFFile(dir.file("a.elf")).section_count(), 5u);
  put32(f, l.sh(data) + 4, 8);  // no file contents: dropped
  spit(dir.file("b.elf"), f);
  EXPECT_EQ(ELFFile(dir.file("b.elf")).section_count(), 4u);
  f = l.file;
  put32(f, l.sh(data) + 12, 0);  // address 0: dropped
  spit(dir.file("c.elf"), f);
  EXPECT_EQ(ELFFile(dir.file("c.elf")).section_count(), 4u);
}

TEST(ELFFile, ProgramSegmentsUsePhysicalAddress) {
  Layout l = layout_of(fixture("riscv_app.elf"));
  Bytes f = l.file;
  // Program header entries are 32 bytes long, with the virtual address at offset 8 and the
  // physical address at offset 12.
  size_t ph = l.phoff + 32 * 1;  // first LOAD header
  ASSERT_EQ(rd32(f, ph), 1u);
  uint32_t vaddr = rd32(f, ph + 8);
  put32(f, ph + 12, 0x3C100000);
  TempDir dir;
  spit(dir.file("p.elf"), f);
  ELFFile e(dir.file("p.elf"));
  // Result 0 comes from header 1, because header 0 has address 0 and is left out.
  EXPECT_EQ(e.segments()[0].addr, 0x3C100000u);
  EXPECT_NE(vaddr, 0x3C100000u);
}

TEST(ELFFile, SixByteSectionIsPaddedToEight) {
  Layout l = layout_of(fixture("xtensa_app.elf"));
  Bytes f = l.file;
  size_t i = l.find(".text");
  // Shrinks the size to 6, which is not a multiple of four. The two added bytes must be zeros and
  // not the bytes that follow in the file.
  put32(f, l.sh(i) + 20, 6);
  TempDir dir;
  spit(dir.file("s.elf"), f);
  ELFFile e(dir.file("s.elf"));
  const auto secs = e.sections();
  const auto& s = secs[0];
  ASSERT_EQ(s.data.size(), 8u);
  EXPECT_EQ(s.data[6], 0);
  EXPECT_EQ(s.data[7], 0);
}

TEST(ELFFile, StrtabOfWrongTypeOnlyWarns) {
  Layout l = layout_of(fixture("riscv_app.elf"));
  Bytes f = l.file;
  // Type 1 is ordinary program data, where a string table has type 3. Loading must continue after
  // the warning, with the same five sections as the undamaged file.
  put32(f, l.sh(l.shstrndx) + 4, 1);
  TempDir dir;
  spit(dir.file("w.elf"), f);
  ScopedConsoleCapture cap;
  ELFFile e(dir.file("w.elf"), printed_events());
  EXPECT_EQ(cap.out(), "WARNING: ELF file has incorrect STRTAB section type 0x01\n");
  EXPECT_EQ(e.section_count(), 5u);
}

// Every way the reader refuses a file, each shown with a small damaged variant of a
// real fixture. `{}` in a message stands for the file's path.
TEST(ELFFile, MalformedFilesAreFatalErrorsWithTheirMessages) {
  Layout l = layout_of(fixture("riscv_app.elf"));
  const size_t flen = l.file.size();
  const size_t text = l.find(".flash.text");
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string message;  // exact, or a prefix when it ends with "..."
  };
  // The numbers in the messages follow from the fixture. It has 21 section headers, so the full
  // table is 21 * 40 = 0x348 bytes, and 21 is the first index out of range. Its 5 program headers
  // take 5 * 32 = 0xa0 bytes. The huge size 0xFFFFFFF0 matters because offset plus size, computed
  // in 32 bits, would wrap to 16 bytes before the offset and seem to fit.
  const std::vector<Case> cases = {
      {"51 bytes", [](Bytes& f) { f.resize(51); }, "Failed to read a valid ELF header from {}: ..."},
      {"magic", [](Bytes& f) { f[1] = 'X'; }, "{} has invalid ELF magic header"},
      {"machine", [](Bytes& f) { put16(f, 18, 40); },
       "{} does not appear to be an Xtensa or an RISCV ELF file. e_machine=0028"},
      {"shentsize", [](Bytes& f) { put16(f, 46, 0x20); },
       "{} has unexpected section header entry size 0x20 (not 0x28)"},
      {"no sections", [](Bytes& f) { put16(f, 48, 0); }, "{} has 0 section headers"},
      {"shoff past end", [&](Bytes& f) { put32(f, 32, uint32_t(flen + 0x100)); },
       "No section header found at offset " + strfmt("%04zx", flen + 0x100) + " in ELF file."},
      {"section headers cut", [&](Bytes& f) { f.resize(l.shoff + 100); },
       "Only read 0x64 bytes from section header (expected 0x348.) Truncated ELF file?"},
      {"shstrndx out of range", [&](Bytes& f) { put16(f, 50, l.shnum); },
       "ELF file has no STRTAB section at shstrndx 21"},
      {"no program headers", [](Bytes& f) { put16(f, 44, 0); }, "No segment header found at offset 0034 in ELF file."},
      {"program headers cut", [&](Bytes& f) { put32(f, 28, uint32_t(flen - 16)); },
       "Only read 0x10 bytes from segment header (expected 0xa0.) Truncated ELF file?"},
      {"section data past end", [&](Bytes& f) { put32(f, l.sh(text) + 16, uint32_t(flen - 4)); },
       "{} is damaged: section .flash.text at offset ..."},
      {"huge section size", [&](Bytes& f) { put32(f, l.sh(text) + 20, 0xFFFFFFF0); },
       "{} is damaged: section .flash.text at offset ..."},
      {"name table past end", [&](Bytes& f) { put32(f, l.sh(l.shstrndx) + 20, 0x7FFFFFFF); },
       "{} is damaged: section name table at offset ..."},
      {"name outside table", [&](Bytes& f) { put32(f, l.sh(text), 0x10000); },
       "{} is damaged: section name offset 0x10000 lies outside the name table ..."},
      {"name without terminator",
       [&](Bytes& f) {
         // Replaces the last byte of the name table and points the name at that byte, so the
         // offset is valid but no zero byte follows before the table ends.
         uint32_t size = l.sh_field(l.shstrndx, 20);
         f[l.sh_field(l.shstrndx, 16) + size - 1] = 'x';
         put32(f, l.sh(text), size - 1);
       },
       "{} is damaged: section name at offset ..."},
      {"program segment past end", [&](Bytes& f) { put32(f, l.phoff + 32 + 16, 0x01000000); },
       "{} is damaged: program segment 1 at offset ..."},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Bytes f = l.file;
    c.damage(f);
    const std::string path = dir.file("bad.elf");
    spit(path, f);
    std::string want = c.message;
    // Replaces the first placeholder; no message has more than one.
    if (auto p = want.find("{}"); p != std::string::npos) want.replace(p, 2, path);
    try {
      ScopedConsoleCapture quiet;
      ELFFile e(path);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FatalError& e) {
      std::string got = e.what();
      // Both sides are cut to the length of the prefix, so a message shorter than the prefix still
      // counts as a mismatch.
      if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
        EXPECT_EQ(got.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << c.what << ": " << got;
      else
        EXPECT_EQ(got, want) << c.what;
    }
  }
}

TEST(ELFFile, MissingFileIsAnEnvironmentError) {
  try {
    ELFFile e("/nonexistent/app.elf");
    FAIL();
  } catch (const FatalError&) {
    // This handler stands before the std::runtime_error one, so a FatalError is picked out here
    // even if it is also a runtime_error.
    FAIL() << "reported as an unexpected error, not a FatalError";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/app.elf'");
  }
}
