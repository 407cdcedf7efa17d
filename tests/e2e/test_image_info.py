"""image_info: both report layouts, detection, description records and its errors."""
import os
import shutil
import struct
import subprocess

import pytest

from image_support import FIXTURES, build_vyn71, fatal, run


@pytest.fixture
def t6_image(tmp_path):
    shutil.copy(os.path.join(FIXTURES, "riscv_app.elf"), tmp_path / "app.elf")
    run("--chip", "vyn71t6", "elf2image", "app.elf", cwd=tmp_path, check=0)
    return tmp_path / "app.bin"


def test_detection_and_titles(t6_image):
    auto = run("image_info", "--version", "2", str(t6_image), check=0).stdout
    assert "Detected image type: VYN71-T6" in auto
    for title in ["VYN71-T6 image header", "VYN71-T6 extended image header", "VYN71-T6 image footer",
                  "Segments information", "Application information"]:
        assert "\n%s\n%s\n" % (title, "=" * len(title)) in auto
    assert "Chip ID: 9 (VYN71-T6)" in auto
    assert "WP pin: 0xee (disabled)" in auto
    assert "Maximal chip revision: v655.35" in auto
    assert "Entry point: 0x4037c000" in auto
    assert "Segment   Length   Load addr   File offs  Memory types" in auto
    assert "      0  0x00124  0x3c000020  0x00000018  DROM" in auto
    named = run("--chip", "vyn71t6", "image_info", "--version", "2", str(t6_image), check=0).stdout
    assert "Detected image type" not in named
    assert "VYN71T6 image header" in named and "VYN71T6 image footer" in named
    legacy = run("image_info", str(t6_image), check=0).stdout
    assert "Entry point: 4037c000" in legacy
    assert "Segment 1: len 0x00124 load 0x3c000020 file_offs 0x00000018 [DROM]" in legacy


def test_header_values_and_mismatches(tmp_path):
    seg = bytes(range(64))
    data = bytearray(build_vyn71([(0x3FC88000, seg)], chip_id=9, wp_pin=6, min_rev_full=3, entry=0))
    data[24 + 8] ^= 0xFF  # data byte changed after the checksum and digest were made
    (tmp_path / "x.bin").write_bytes(bytes(data))
    out = run("image_info", "--version", "2", "x.bin", cwd=tmp_path, check=0).stdout
    assert "WP pin: 0x6\n" in out
    assert "Minimal chip revision: v0.3, (legacy min_rev = 0)" in out
    assert "Entry point not set" in out
    calc = 0xEF
    for b in data[32:96]:
        calc ^= b
    assert "Checksum: 0x%x (invalid - calculated %02x)" % (data[111], calc) in out
    assert "(invalid)" in out
    assert "BYTE_ACCESSIBLE, MEM_INTERNAL, DRAM" in out  # overlapping rows, in map order (VYN71-T6)
    legacy = run("image_info", "x.bin", cwd=tmp_path, check=0).stdout
    assert "[BYTE_ACCESSIBLE,MEM_INTERNAL,DRAM]" in legacy
    assert "Entry point not set" in legacy


def test_invalid_header_codes_are_reported(tmp_path):
    (tmp_path / "m7.bin").write_bytes(build_vyn71([(0x40800000, bytes(8))], chip_id=13, mode=5, size_freq=0x8F))
    out = run("image_info", "--version", "2", "m7.bin", cwd=tmp_path, check=0).stdout
    assert "WARNING: Invalid flash size (0x80)" in out
    assert "WARNING: Invalid flash frequency (0xf)" in out
    assert "WARNING: Invalid flash mode (5)" in out
    (tmp_path / "m7b.bin").write_bytes(build_vyn71([(0x40800000, bytes(8))], chip_id=13, size_freq=0x00))
    assert "Flash freq: 80m" in run("image_info", "--version", "2", "m7b.bin", cwd=tmp_path, check=0).stdout


def bootloader_record(magic=0x50):
    rec = bytes([magic, 0, 0, 0]) + struct.pack("<I", 42) + b"v5.1-boot".ljust(32, b"\0")
    return rec + b"Jan 02 2026 12:00:00".ljust(24, b"\0") + bytes(16)


def app_record(project=b"proj"):
    rec = struct.pack("<II", 0xABCD5432, 3) + bytes(8) + b"9.9".ljust(32, b"\0") + project.ljust(32, b"\0")
    rec += b"01:02:03".ljust(16, b"\0") + b"Feb 03 2026".ljust(16, b"\0") + b"v5.2".ljust(32, b"\0")
    return rec + bytes(range(32)) + bytes(80)


@pytest.mark.parametrize("segments,shown,hidden", [
    ([(0x3FC88000, bootloader_record())], ["Bootloader information", "Bootloader version: 42",
                                           "VYN-SDK: v5.1-boot", "Compile time: Jan 02 2026 12:00:00"],
     ["Application information"]),
    ([(0x3FC88000, bootloader_record()[:76])], [], ["Bootloader information"]),
    ([(0x3FC88000, bootloader_record(0x51))], [], ["Bootloader information"]),
    ([(0x3C000020, app_record()), (0x3FC88000, bootloader_record())],
     ["Application information", "Project name: proj", "App version: 9.9", "Compile time: Feb 03 2026",
      "ELF file SHA256: " + bytes(range(32)).hex(), "VYN-SDK: v5.2", "Secure version: 3"],
     ["Bootloader information"]),
    ([(0x3C000020, app_record()[:200]), (0x3FC88000, bootloader_record())], [],
     ["Application information", "Bootloader information"]),
    ([(0x3C000020, app_record(b"bad\xff\xfe"))], ["Project name: bad\ufffd\ufffd"], []),
])
def test_description_records(tmp_path, segments, shown, hidden):
    (tmp_path / "d.bin").write_bytes(build_vyn71(segments))
    out = run("image_info", "--version", "2", "d.bin", cwd=tmp_path, check=0).stdout
    for line in shown:
        assert line in out
    for line in hidden:
        assert line not in out


def test_intel_hex_input_is_converted(t6_image, tmp_path):
    subprocess.run(["objcopy", "-I", "binary", "-O", "ihex", str(t6_image), str(tmp_path / "app.hex")], check=True)
    out = run("image_info", str(tmp_path / "app.hex"), check=0).stdout
    assert "File size: %d (bytes)" % t6_image.stat().st_size in out
    assert "Detected image type: VYN71-T6" in out and "(valid)" in out


@pytest.mark.parametrize("content,chip,message", [
    (b"", None, "File is empty"),
    (b"\x7fELF" + bytes(40), None, "This is not a valid image (invalid magic number: 0x7f)"),
    (b"\xe9\x01" + bytes(10), None, "Truncated image: ..."),
    (b"\xe9\x01" + bytes(10), "vyn5170", "Truncated image: ..."),
    (build_vyn71([(0x3FC88000, bytes(64))])[:60], "vyn71m5", "End of file reading segment 0x3fc88000, length 64 "
                                                             "(actual length 28)"),
    (build_vyn71([(0x3FC88000, bytes(64))])[:100], "vyn71m5", "Truncated image: ..."),
])
def test_errors(tmp_path, content, chip, message):
    (tmp_path / "e.bin").write_bytes(content)
    args = (["--chip", chip] if chip else []) + ["image_info", "e.bin"]
    got = fatal(run(*args, cwd=tmp_path))
    if message.endswith("..."):
        assert got.startswith(message[:-3])
    else:
        assert got == message


def test_damaged_digest_flag(tmp_path):
    data = bytearray(build_vyn71([(0x3FC88000, bytes(64))]))
    data[23] = 2
    (tmp_path / "f.bin").write_bytes(bytes(data))
    out = run("image_info", "--version", "2", "f.bin", cwd=tmp_path, check=0).stdout
    assert "Detected image type: VYN5170" in out
    assert "extended image header" not in out
    p = run("--chip", "vyn71m5", "image_info", "f.bin", cwd=tmp_path)
    assert p.returncode == 1
    assert "Invalid value for append_digest field (0x02). Should be 0 or 1." in p.stdout + p.stderr
