"""merge_bin in raw, UF2 and Intel HEX output, and make_image."""
import hashlib
import os
import shutil
import struct
import subprocess

import pytest

from image_support import CHIPS, FIXTURES, UF2_FAMILY, build_vyn71, fatal, parse_v1, run

CHOICES = ", ".join(CHIPS)


def blob(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


@pytest.fixture
def files(tmp_path):
    (tmp_path / "boot.bin").write_bytes(blob(0x5000, 1))
    (tmp_path / "app.bin").write_bytes(blob(0x3000, 2))
    (tmp_path / "small.bin").write_bytes(blob(1000, 3))
    return tmp_path


def test_raw_layout_and_target_offset(files):
    p = run("--chip", "vyn71m5", "merge_bin", "-o", "out.bin", "0x8000", "app.bin", "0x1000", "boot.bin",
            cwd=files, check=0)
    out = (files / "out.bin").read_bytes()
    want = b"\xff" * 0x1000 + blob(0x5000, 1) + b"\xff" * 0x2000 + blob(0x3000, 2)
    assert out == want
    assert "Wrote 0xb000 bytes to file out.bin, ready to flash to offset 0x0" in p.stdout
    run("--chip", "vyn71m5", "merge_bin", "-o", "off.bin", "-t", "0x1000", "0x1000", "boot.bin", "0x8000",
        "app.bin", cwd=files, check=0)
    assert (files / "off.bin").read_bytes() == want[0x1000:]
    p = run("--chip", "vyn71m5", "merge_bin", "-o", "fill.bin", "-t", "0x1000", "--fill-flash-size", "4MB",
            "0x1000", "boot.bin", cwd=files, check=0)
    fill = (files / "fill.bin").read_bytes()
    assert len(fill) == 0x3FF000 and set(fill[0x5000:]) == {0xFF}
    assert "Wrote 0x3ff000 bytes" in p.stdout


@pytest.mark.parametrize("args,message", [
    (["merge_bin", "-o", "x.bin", "0x1000", "boot.bin"], "Please specify the chip argument (choose from %s)" % CHOICES),
    (["--chip", "vyn71m5", "merge_bin", "-o", "x.bin", "-t", "0x2000", "0x1000", "boot.bin"],
     "Output file target offset is 0x2000. Input file offset 0x1000 is before this."),
    (["--chip", "vyn71m5", "merge_bin", "-o", "x.bin", "-f", "uf2", "--chunk-size", "456", "0x1000", "boot.bin"],
     None),
])
def test_errors_leave_no_output(files, args, message):
    got = fatal(run(*args, cwd=files))
    if message:
        assert got == message
    assert not (files / "x.bin").exists()
    assert [f for f in os.listdir(files) if ".tmp-" in f] == []


def uf2_blocks(data):
    assert len(data) % 512 == 0
    for i in range(0, len(data), 512):
        b = data[i:i + 512]
        m1, m2, flags, addr, size, num, count, family = struct.unpack_from("<8I", b)
        assert (m1, m2) == (0x0A324655, 0x9E5D5157)
        assert struct.unpack_from("<I", b, 508)[0] == 0x0AB16F30
        yield {"flags": flags, "addr": addr, "size": size, "num": num, "count": count, "family": family,
               "payload": b[32:32 + size], "tail": b[32 + size:508]}


@pytest.mark.parametrize("chip", CHIPS)
def test_uf2_blocks_for_every_chip(files, chip):
    p = run("--chip", chip, "merge_bin", "-f", "uf2", "-o", "o.uf2", "0x10000", "small.bin", "0x20000",
            "app.bin", cwd=files, check=0)
    assert "Adding small.bin at 0x10000" in p.stdout and "Adding app.bin at 0x20000" in p.stdout
    data = (files / "o.uf2").read_bytes()
    assert "Wrote 0x%x bytes to file o.uf2, ready to be flashed with any VYN USB Bridge" % len(data) in p.stdout
    blocks = list(uf2_blocks(data))
    runs = [(0x10000, blob(1000, 3)), (0x20000, blob(0x3000, 2))]
    i = 0
    for base, content in runs:
        n = -(-len(content) // 452)
        for k in range(n):
            b = blocks[i]
            i += 1
            chunk = content[452 * k:452 * (k + 1)]
            assert (b["family"], b["flags"], b["num"], b["count"]) == (UF2_FAMILY[chip], 0x6000, k, n)
            assert b["addr"] == base + 452 * k and b["payload"] == chunk
            assert b["tail"][:24] == struct.pack("<II", b["addr"], len(chunk)) + hashlib.md5(chunk).digest()
            assert set(b["tail"][24:]) <= {0}
    assert i == len(blocks)


def test_uf2_sizes_chunk_and_md5_disable(files):
    run("--chip", "vyn71m5", "merge_bin", "-f", "uf2", "-o", "a.uf2", "0x10000", "small.bin", cwd=files, check=0)
    blocks = list(uf2_blocks((files / "a.uf2").read_bytes()))
    assert [(b["addr"], b["size"]) for b in blocks] == [(0x10000, 452), (0x101C4, 452), (0x10388, 96)]
    run("--chip", "vyn71m5", "merge_bin", "-f", "uf2", "--md5-disable", "-o", "b.uf2", "0x10000", "small.bin",
        cwd=files, check=0)
    blocks = list(uf2_blocks((files / "b.uf2").read_bytes()))
    assert [(b["size"], b["flags"]) for b in blocks] == [(476, 0x2000), (476, 0x2000), (48, 0x2000)]
    assert all(set(b["tail"]) <= {0} for b in blocks)
    run("--chip", "vyn71m5", "merge_bin", "-f", "uf2", "--chunk-size", "256", "-o", "c.uf2", "0x10000",
        "small.bin", cwd=files, check=0)
    raw = (files / "c.uf2").read_bytes()
    blocks = list(uf2_blocks(raw))
    assert [b["size"] for b in blocks] == [256, 256, 256, 232]
    first = raw[:512]
    assert first[288:312] == struct.pack("<II", 0x10000, 256) + hashlib.md5(blob(1000, 3)[:256]).digest()
    assert set(first[312:508]) == {0}


def test_hex_round_trips_through_objcopy(files, tmp_path):
    p = run("--chip", "vyn71m5", "merge_bin", "-f", "hex", "-o", "o.hex", "-t", "0x1000", "0x1000", "boot.bin",
            "0x8000", "app.bin", "0x100000", "small.bin", cwd=files, check=0)
    assert "Wrote 0x%x bytes to file o.hex, ready to flash to offset 0x1000" % (files / "o.hex").stat().st_size \
        in p.stdout
    subprocess.run(["objcopy", "-I", "ihex", "-O", "binary", "--gap-fill", "0xff", str(files / "o.hex"), str(tmp_path / "back.bin")],
                   check=True)
    run("--chip", "vyn71m5", "merge_bin", "-o", "raw.bin", "-t", "0x1000", "0x1000", "boot.bin", "0x8000",
        "app.bin", "0x100000", "small.bin", cwd=files, check=0)
    assert (tmp_path / "back.bin").read_bytes() == (files / "raw.bin").read_bytes()


def test_bootloader_header_is_patched(files):
    boot = build_vyn71([(0x3FFB0000, bytes(64))], chip_id=0, digest=False)
    (files / "bl.bin").write_bytes(boot)
    p = run("--chip", "vyn71", "merge_bin", "--flash_mode", "dio", "--flash_size", "8MB", "-o", "m.bin",
            "0x1000", "bl.bin", "0x10000", "bl.bin", cwd=files, check=0)
    out = (files / "m.bin").read_bytes()
    assert out[0x1002:0x1004] == bytes([2, 0x30])       # at the bootloader offset: patched
    assert out[0x10002:0x10004] == bytes([0, 0x20])     # elsewhere: untouched
    assert "Flash params set to 0x0230" in p.stdout
    run("--chip", "vyn71", "merge_bin", "-o", "k.bin", "0x1000", "bl.bin", cwd=files, check=0)
    assert (files / "k.bin").read_bytes()[0x1000:] == boot  # all options keep
    hashed = build_vyn71([(0x3FFB0000, bytes(64))], chip_id=0, digest=True)
    (files / "hb.bin").write_bytes(hashed)
    p = run("--chip", "vyn71", "merge_bin", "--flash_freq", "80m", "-o", "h.bin", "0x1000", "hb.bin", cwd=files,
            check=0)
    assert "is protected with a hash checksum, so not changing the flash frequency setting" in p.stdout
    assert (files / "h.bin").read_bytes()[0x1000:] == hashed
    p = run("--chip", "vyn71", "merge_bin", "--flash_size", "256KB", "-o", "z.bin", "0x1000", "bl.bin", cwd=files)
    assert fatal(p).startswith("Flash size '256KB' is not supported by this chip type.")


def test_make_image(tmp_path):
    (tmp_path / "iram.bin").write_bytes(blob(10, 5))
    (tmp_path / "irom.bin").write_bytes(blob(64, 6))
    p = run("make_image", "-f", "iram.bin", "-a", "0x40100000", "-f", "irom.bin", "-a", "0x40210000", "-e",
            "0x40100004", "out-", cwd=tmp_path, check=0)
    assert "Creating auto image..." in p.stdout and "Successfully created auto image." in p.stdout
    img = parse_v1((tmp_path / "out-0x00000.bin").read_bytes())
    assert img["entry"] == 0x40100004 and len(img["segments"]) == 1
    assert img["segments"][0]["data"] == blob(10, 5) + b"\0\0"
    assert (tmp_path / "out-0x10000.bin").read_bytes() == blob(64, 6)
    info = run("image_info", "out-0x00000.bin", cwd=tmp_path, check=0).stdout
    assert "Entry point: 40100004" in info and "(valid)" in info
    assert fatal(run("make_image", "-f", "iram.bin", "x-", cwd=tmp_path)) == \
        "Number of specified files does not match number of specified addresses"
    assert fatal(run("make_image", "x-", cwd=tmp_path)) == "No segments specified"
    assert not any(f.startswith("x-") for f in os.listdir(tmp_path))


def test_demo_fixture_converts(tmp_path):
    shutil.copy(os.path.join(FIXTURES, "demo_app.elf"), tmp_path / "demo_app.elf")
    run("--chip", "vyn71m5", "elf2image", "demo_app.elf", cwd=tmp_path, check=0)
    out = run("image_info", "--version", "2", "demo_app.bin", cwd=tmp_path, check=0).stdout
    assert "Project name: demo_app" in out and "Checksum: " in out and "(valid)" in out


def test_make_image_refuses_more_segments_than_its_header_counts(tmp_path):
    (tmp_path / "seg.bin").write_bytes(b"\1\2\3\4")
    for count, refused in [(255, False), (256, True)]:
        args = []
        for i in range(count):
            args += ["-f", "seg.bin", "-a", hex(0x3FFE8000 + 16 * i)]
        p = run("make_image", *args, "n%d-" % count, cwd=tmp_path)
        if refused:
            assert fatal(p) == "The image would hold 256 segments, more than its header can count"
            assert not any(f.startswith("n256-") for f in os.listdir(tmp_path))
        else:
            assert p.returncode == 0, p.stdout + p.stderr
            assert parse_v1((tmp_path / "n255-0x00000.bin").read_bytes())["count"] == 255


def test_make_image_writes_both_files_or_neither(tmp_path):
    (tmp_path / "iram.bin").write_bytes(blob(10, 5))
    (tmp_path / "irom.bin").write_bytes(blob(64, 6))
    (tmp_path / "out-0x00000.bin").mkdir()  # the second file cannot be created
    p = run("make_image", "-f", "iram.bin", "-a", "0x40100000", "-f", "irom.bin", "-a", "0x40210000", "out-",
            cwd=tmp_path)
    assert p.returncode != 0 and "Is a directory" in p.stdout + p.stderr, p.stdout + p.stderr
    assert sorted(os.listdir(tmp_path)) == ["iram.bin", "irom.bin", "out-0x00000.bin"]
