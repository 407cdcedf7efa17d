"""elf2image on real toolchain output for every chip, checked with independent readers
(binutils readelf, hashlib) and read back with image_info."""
import hashlib
import os
import re
import shutil

import pytest

from image_support import (CHIPS, FIXTURES, FLASH_WINDOWS, IMAGE_CHIP_ID, VYN71_FAMILY, assert_holds_sections,
                           checksum_of, fatal, image_info_segments, loadable_sections, memory_of, parse_v1,
                           parse_vyn71, run)

ELFS = ["riscv_app.elf", "xtensa_app.elf"]


@pytest.fixture
def work(tmp_path):
    for name in ELFS + ["demo_app.elf"]:
        shutil.copy(os.path.join(FIXTURES, name), tmp_path / name)
    return tmp_path


@pytest.mark.parametrize("elf", ELFS)
@pytest.mark.parametrize("chip", VYN71_FAMILY)
def test_vyn71_family_image_holds_the_elf(work, chip, elf):
    p = run("--chip", chip, "elf2image", "--flash_mode", "dio", "--flash_size", "4MB", elf, cwd=work, check=0)
    assert "Creating %s image..." % chip in p.stdout
    assert "Successfully created %s image." % chip in p.stdout
    out = work / elf.replace(".elf", ".bin")
    data = out.read_bytes()
    img = parse_vyn71(data)
    assert img["chip_id"] == IMAGE_CHIP_ID[chip]
    assert img["mode"] == 2 and img["size_freq"] == 0x20
    assert img["max_rev_full"] == 65535 and img["digest_flag"] == 1 and img["wp_pin"] == 0xEE
    assert img["checksum"] == checksum_of(img["segments"])
    assert img["digest"] == img["calc_digest"]
    assert len(data) == img["checksum_pos"] + 33
    assert_holds_sections(memory_of(img["segments"]), loadable_sections(str(work / elf)))
    for lo, hi in FLASH_WINDOWS.get(chip, []):
        for s in img["segments"]:
            if lo <= s["addr"] < hi:
                assert (s["offs"] + 8) % 0x10000 == s["addr"] % 0x10000

    info = run("--chip", chip, "image_info", str(out), cwd=work, check=0)
    assert image_info_segments(info.stdout) == [(len(s["data"]), s["addr"], s["offs"]) for s in img["segments"]]
    assert "Checksum: %02x (valid)" % img["checksum"] in info.stdout
    assert "Validation Hash: %s (valid)" % hashlib.sha256(data[:img["checksum_pos"] + 1]).hexdigest() in info.stdout
    assert "File size: %d (bytes)" % len(data) in info.stdout


@pytest.mark.parametrize("elf", ELFS)
def test_vyn5170_version1_splits_flash_segment(work, elf):
    p = run("elf2image", elf, cwd=work, check=0)  # no --chip: VYN5170
    assert "Creating vyn5170 image..." in p.stdout and "Successfully created vyn5170 image." in p.stdout
    sections = loadable_sections(str(work / elf))
    main = parse_v1((work / (elf + "-0x00000.bin")).read_bytes())
    assert main["checksum"] == checksum_of(main["segments"])
    assert main["size_freq"] == 0x20  # 1MB on the VYN5170 table, no frequency
    irom = [s for s in sections if 0x40200000 <= s[1] < 0x40300000]
    ram = [s for s in sections if s not in irom]
    assert_holds_sections(memory_of(main["segments"]), ram)
    files = sorted(f for f in os.listdir(work) if f.startswith(elf + "-"))
    if irom:
        name, addr, body = irom[0]
        raw = (work / ("%s-0x%05x.bin" % (elf, addr - 0x40200000))).read_bytes()
        assert raw == body + b"\0" * (-len(body) % 4)
        assert len(files) == 2
    else:
        assert files == [elf + "-0x00000.bin"]
    info = run("image_info", elf + "-0x00000.bin", cwd=work, check=0)
    assert "Detected image type: VYN5170" in info.stdout
    assert image_info_segments(info.stdout) == [(len(s["data"]), s["addr"], s["offs"]) for s in main["segments"]]
    assert "Checksum: %02x (valid)" % main["checksum"] in info.stdout
    assert "Validation Hash" not in info.stdout


def test_vyn5170_version2_and_3(work):
    sections = loadable_sections(str(work / "xtensa_app.elf"))
    irom = [s for s in sections if s[0] == ".irom0.text"][0]
    run("elf2image", "--version", "2", "xtensa_app.elf", cwd=work, check=0)
    v2 = (work / "xtensa_app-0x10000.bin").read_bytes()
    assert v2[0] == 0xEA and v2[1] == 4
    flash_len = int.from_bytes(v2[12:16], "little")
    assert flash_len % 16 == 0 and v2[16:16 + len(irom[2])] == irom[2]
    import zlib
    crc = zlib.crc32(v2[:-4])
    assert int.from_bytes(v2[-4:], "little") == (crc ^ 0xFFFFFFFF if crc & 0x80000000 else crc + 1)
    info = run("--chip", "vyn5170", "image_info", "xtensa_app-0x10000.bin", cwd=work, check=0)
    assert "Image version: 2" in info.stdout and "(valid)" in info.stdout

    run("elf2image", "--version", "3", "-o", "v3.bin", "--dont-append-digest", "--pad-to-size", "64KB",
        "xtensa_app.elf", cwd=work, check=0)
    v3 = (work / "v3.bin").read_bytes()
    assert v3[0] == 0xE9
    # Version 3 has no extended header: segments start at 8, flash ones first.
    from image_support import parse_segments
    segs, end = parse_segments(v3, 8, v3[1])
    pos = end + 15 - end % 16
    assert [s["addr"] for s in segs][0] == 0x40210000
    assert v3[pos] == checksum_of(segs)
    assert v3[pos + 1:] == hashlib.sha256(v3[:pos + 1]).digest()  # digest kept, no padding
    assert_holds_sections(memory_of(segs), sections)


def test_elf_sha256_is_inserted_into_the_application_record(work):
    elf_sha = hashlib.sha256((work / "riscv_app.elf").read_bytes()).hexdigest()
    # The record sits at the first data byte (32); its ELF digest field 144 bytes in.
    run("--chip", "vyn71m5", "elf2image", "--elf-sha256-offset", "0xb0", "-o", "app.bin", "riscv_app.elf",
        cwd=work, check=0)
    data = (work / "app.bin").read_bytes()
    assert data[0xB0:0xD0].hex() == elf_sha
    img = parse_vyn71(data)
    assert img["checksum"] == checksum_of(img["segments"]) and img["digest"] == img["calc_digest"]
    info = run("image_info", "--version", "2", "app.bin", cwd=work, check=0)
    assert "ELF file SHA256: " + elf_sha in info.stdout
    assert "Project name: quarvel_fixture" in info.stdout and "Secure version: 7" in info.stdout
    run("--chip", "vyn71m5", "elf2image", "--elf-sha256-offset", "0", "-o", "zero.bin", "riscv_app.elf",
        cwd=work, check=0)
    assert (work / "zero.bin").read_bytes()[0xB0:0xD0] == bytes(32)
    p = run("--chip", "vyn71m5", "elf2image", "--elf-sha256-offset", "0x30", "-o", "bad.bin", "riscv_app.elf",
            cwd=work)
    assert fatal(p) == "Contents of segment at SHA256 digest offset 0x30 are not all zero. Refusing to overwrite."
    assert not (work / "bad.bin").exists()


def test_options_shape_the_image(work):
    run("--chip", "vyn71", "elf2image", "--flash_freq", "80m", "--flash_size", "4MB", "--min-rev-full", "3",
        "--max-rev-full", "199", "-r", "2", "-o", "a.bin", "riscv_app.elf", cwd=work, check=0)
    img = parse_vyn71((work / "a.bin").read_bytes())
    assert img["size_freq"] == 0x2F and img["min_rev_full"] == 3 and img["max_rev_full"] == 199
    assert img["min_rev"] == 2

    p = run("--chip", "vyn71t6", "elf2image", "--secure-pad", "-o", "t6.bin", "riscv_app.elf", cwd=work, check=0)
    plain = (work / "t6.bin").read_bytes()
    run("--chip", "vyn71t6", "elf2image", "--secure-pad-v2", "-o", "t6v2.bin", "riscv_app.elf", cwd=work, check=0)
    padded = (work / "t6v2.bin").read_bytes()
    assert len(padded) % 0x10000 == 0 and len(padded) > len(plain)
    assert parse_vyn71(plain)["count"] + 1 == parse_vyn71(padded)["count"]

    run("--chip", "vyn71m5", "elf2image", "--dont-append-digest", "--pad-to-size", "64KB", "-o", "nd.bin",
        "riscv_app.elf", cwd=work, check=0)
    nd = (work / "nd.bin").read_bytes()
    img = parse_vyn71(nd)
    assert img["digest_flag"] == 0 and len(nd) % 0x10000 == 0
    assert set(nd[img["checksum_pos"] + 1:]) == {0xFF}
    info = run("image_info", "nd.bin", cwd=work, check=0)
    assert "Validation Hash" not in info.stdout

    p = run("--chip", "vyn71m5", "elf2image", "--ram-only-header", "-o", "ro.bin", "riscv_app.elf", cwd=work,
            check=0)
    assert "ROM segments hidden - only RAM segments are visible to the ROM loader!" in p.stdout
    ro = parse_vyn71((work / "ro.bin").read_bytes())
    assert all(not (0x42000000 <= s["addr"] < 0x42800000 or 0x3C000000 <= s["addr"] < 0x3C800000)
               for s in ro["segments"])

    p = run("--chip", "vyn71m1", "elf2image", "--flash-mmu-page-size", "32KB", "-o", "m1.bin", "riscv_app.elf",
            cwd=work, check=0)
    assert "WARNING" not in p.stdout
    p = run("--chip", "vyn71t6", "elf2image", "--flash-mmu-page-size", "32KB", "-o", "t6p.bin", "riscv_app.elf",
            cwd=work, check=0)
    assert "WARNING: Changing MMU page size is not supported on VYN71-T6! Defaulting to 64KB." in p.stdout

    p = run("--chip", "vyn71m5", "elf2image", "--use_segments", "-o", "seg.bin", "riscv_app.elf", cwd=work, check=0)
    assert "Merged" not in p.stdout
    seg = parse_vyn71((work / "seg.bin").read_bytes())
    assert_holds_sections(memory_of(seg["segments"]), loadable_sections(str(work / "riscv_app.elf")))


@pytest.mark.parametrize("args,message", [
    (["--chip", "vyn71m5", "elf2image", "--flash_size", "2MB-c1", "riscv_app.elf"],
     "Flash size '2MB-c1' is not supported by this chip type. Supported sizes: 1MB, 2MB, 4MB, 8MB, 16MB, 32MB, "
     "64MB, 128MB"),
    (["--chip", "vyn71w8", "elf2image", "--flash_freq", "80m", "riscv_app.elf"],
     "Flash frequency '80m' is not supported by this chip type. Supported frequencies: 48m, 24m, 16m, 12m"),
    (["--chip", "vyn71m5", "elf2image", "--pad-to-size", "0x10000", "riscv_app.elf"], "Unknown size 0x10000"),
    (["--chip", "vyn71m1", "elf2image", "--flash-mmu-page-size", "8KB", "riscv_app.elf"],
     "8192 bytes is not a valid VYN71-M1 page size, select from 64KB, 32KB, 16KB."),
    (["--chip", "vyn71", "elf2image", "--secure-pad", "--dont-append-digest", "riscv_app.elf"],
     "secure_pad only applies if a SHA-256 digest is also appended to the image"),
    (["--chip", "vyn71m7", "elf2image", "--flash-mmu-page-size", "8KB", "riscv_app.elf"], None),
])
def test_elf2image_errors(work, args, message):
    p = run(*args, cwd=work)
    if message is None:
        assert p.returncode == 0, p.stdout
        return
    assert fatal(p) == message
    assert not (work / "riscv_app.bin").exists()


def test_same_page_and_too_many_segments(work, tmp_path):
    # Two flash sections in one 64 KB page, and 17 separate sections: both refused.
    import struct
    def elf_with(sections):
        names = b"\0.shstrtab\0" + b"".join(b".s%d\0" % i for i in range(len(sections)))
        body = b"".join(d for _, d in sections)
        shoff = 52 + 32 + len(body) + len(names)
        hdr = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9) + struct.pack("<HHIIIIIHHHHHH", 2, 243, 1, 0x40800000, 52,
                                                                        shoff, 0, 52, 32, 1, 40,
                                                                        len(sections) + 2, 1)
        ph = struct.pack("<IIIIIIII", 1, 52 + 32, 0x40800000, 0x40800000, 4, 4, 5, 4)
        sh = bytes(40) + struct.pack("<IIIIIIIIII", 1, 3, 0, 0, 52 + 32 + len(body), len(names), 0, 0, 1, 0)
        off, nameoff = 52 + 32, 11
        for i, (addr, d) in enumerate(sections):
            sh += struct.pack("<IIIIIIIIII", nameoff, 1, 6, addr, off, len(d), 0, 0, 4, 0)
            off += len(d)
            nameoff += len(b".s%d\0" % i)
        return hdr + ph + body + names + sh
    (tmp_path / "page.elf").write_bytes(elf_with([(0x42000020, bytes(16)), (0x42008000, bytes(16))]))
    p = run("--chip", "vyn71m7", "elf2image", "page.elf", cwd=tmp_path)
    assert fatal(p).startswith("Segment loaded at 0x42008000 lands in same 64KB flash mapping as segment loaded at "
                               "0x42000020.")
    run("--chip", "vyn71m7", "elf2image", "--flash-mmu-page-size", "16KB", "page.elf", cwd=tmp_path, check=0)
    (tmp_path / "many.elf").write_bytes(elf_with([(0x40800000 + 0x100 * i, bytes(4)) for i in range(17)]))
    p = run("--chip", "vyn71m7", "elf2image", "many.elf", cwd=tmp_path)
    assert fatal(p) == "Invalid segment count 17 (max 16). Usually this indicates a linker script problem."
    (tmp_path / "three.elf").write_bytes(elf_with([(0x40800000, bytes(8)), (0x40800008, bytes(8)),
                                                   (0x40800010, bytes(8))]))
    p = run("--chip", "vyn71m7", "elf2image", "three.elf", cwd=tmp_path, check=0)
    assert "Merged 2 ELF sections" in p.stdout
    p = run("--chip", "vyn71m7", "elf2image", "--elf-sha256-offset", "28", "-o", "b.bin", "three.elf",
            cwd=tmp_path)
    assert fatal(p) == ("Cannot place SHA256 digest on segment boundary(elf_sha256_offset=28, file_pos=24, "
                        "segment_size=24)")
    p = run("--chip", "vyn71m7", "elf2image", "missing.elf", cwd=tmp_path)
    assert p.returncode == 1 and "No such file or directory" in p.stdout + p.stderr


def test_merged_section_count_message(work):
    p = run("--chip", "vyn71m5", "elf2image", "riscv_app.elf", cwd=work, check=0)
    assert re.search(r"^Merged 1 ELF section$", p.stdout, re.M)
    p = run("--chip", "vyn71m9beta3", "elf2image", "xtensa_app.elf", cwd=work, check=0)
    assert re.search(r"^Merged 1 ELF section$", p.stdout, re.M)


def test_pad_to_size_is_bounded_by_the_largest_flash(work):
    p = run("--chip", "vyn71m5", "elf2image", "--pad-to-size", "128MB", "-o", "big.bin", "riscv_app.elf", cwd=work,
            check=0)
    assert os.path.getsize(work / "big.bin") == 128 << 20
    os.remove(work / "big.bin")
    for size in ["256MB", "4194304KB", "100000MB"]:
        p = run("--chip", "vyn71m5", "elf2image", "--pad-to-size", size, "-o", "big.bin", "riscv_app.elf", cwd=work)
        assert fatal(p) == "--pad-to-size %s is larger than the largest flash size, 128MB" % size
        assert not (work / "big.bin").exists()
