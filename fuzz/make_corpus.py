#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a few small, valid inputs per
target, so the fuzzer starts from the formats rather than from nothing. Images are
made with the quarvel program given as the first argument; rerun after format
changes and commit the result."""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ELF_DIR = os.path.join(HERE, "..", "tests", "fixtures", "elf")
QUARVEL = sys.argv[1] if len(sys.argv) > 1 else "quarvel"


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def slip(packet):
    return b"\xc0" + packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def reply(op, value=0, payload=b"", status=b"\x00\x00"):
    body = payload + status
    return slip(struct.pack("<BBHI", 1, op, len(body), value) + body)


def image(chip, elf, *opts):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "img.bin")
        subprocess.run([QUARVEL, "--chip", chip, "elf2image", *opts, "-o", out, os.path.join(ELF_DIR, elf)],
                       check=True, capture_output=True)
        names = sorted(os.listdir(tmp))
        with open(os.path.join(tmp, names[0]), "rb") as f:
            return f.read()


def ihex(addr, data):
    def rec(kind, a, payload):
        body = bytes([len(payload), a >> 8, a & 0xFF, kind]) + payload
        return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper() + "\n"
    text = rec(4, 0, struct.pack(">H", addr >> 16))
    for i in range(0, len(data), 16):
        text += rec(0, (addr + i) & 0xFFFF, data[i:i + 16])
    return text + ":00000001FF\n"


# SLIP reader: leading byte picks the read chunking.
put("fuzz_slip", "two_packets", b"\x00" + slip(b"\x01\x08\x00\x00") + slip(b"\xc0\xdb\x00"))
put("fuzz_slip", "crash", b"\x02\r\nGuru Meditation Error: Core 0 panic'ed (LoadProhibited)\r\n")
put("fuzz_slip", "exception", b"\x01Fatal exception (28): LoadProhibited epc1=0x40001234")

# Replies: chip, stub bit and two operations, argument, chunking, then the stream.
for op_code, (name, op, stream) in enumerate([
        ("read_reg", 0, reply(0x0A, 0x12345678)),
        ("sync", 2, b"".join(reply(0x08, 0x20120707) for _ in range(8))),
        ("security_info", 3, reply(0x14, 0, struct.pack("<IB7sII", 0, 0, bytes(7), 9, 1))),
        ("md5", 5, reply(0x13, 0, b"0123456789abcdef0123456789abcdef")),
        ("flash_write", 7, reply(0x02) + reply(0x03) + reply(0x04)),
        ("mem", 12, reply(0x05) + reply(0x07) + reply(0x06)),
]):
    put("fuzz_reply", name, bytes([4, op << 1, op, 0x10, 0x00, 0]) + stream)
stub_read = reply(0xD2) + slip(bytes(range(256)) * 4) + slip(bytes(16))
put("fuzz_reply", "stub_read", bytes([4, (6 << 1) | 1, 6, 0x00, 0x04, 0]) + stub_read)

# ELF files and their conversion.
for elf in ("demo_app.elf", "riscv_app.elf", "xtensa_app.elf"):
    with open(os.path.join(ELF_DIR, elf), "rb") as f:
        data = f.read()
    put("fuzz_elf", elf, b"\x00" + data)
    put("fuzz_elf", elf + ".convert", bytes([0x80 | 4]) + data)

def small_vyn71_image(chip_id, flash_addr, ram_addr):
    """A VYN71-family image without the 64 KB pad segments the real layout needs: one
    flash segment that starts with an application description record, one RAM
    segment, checksum and digest. Small inputs keep the fuzzer fast."""
    import hashlib
    desc = struct.pack("<II8s32s32s16s16s32s", 0xABCD5432, 1, b"", b"v1.0", b"demo", b"12:00:00",
                       b"Jan 01 2026", b"v5.1")
    desc += bytes(256 - len(desc))
    segs = [(flash_addr, desc), (ram_addr, bytes(range(64)))]
    out = struct.pack("<BBBBI", 0xE9, len(segs), 2, 0x20, ram_addr)
    out += struct.pack("<BBBBHBHHIB", 0xEE, 0, 0, 0, chip_id, 0, 0, 0xFFFF, 0, 1)
    chk = 0xEF
    for addr, data in segs:
        out += struct.pack("<II", addr, len(data)) + data
        for b in data:
            chk ^= b
    out += bytes(15 - len(out) % 16) + bytes([chk])
    return out + hashlib.sha256(out).digest()


# Images of several formats for image_info and merge_bin.
images = {
    "vyn71m5": (4, small_vyn71_image(5, 0x3C000020, 0x40380000)),
    "vyn71": (1, small_vyn71_image(0, 0x3F400020, 0x40080000)),
    "vyn5170_v1": (0, image("vyn5170", "demo_app.elf")),
    "vyn5170_v2": (0, image("vyn5170", "demo_app.elf", "--version", "2")),
}
for name, (chip_index, data) in images.items():
    put("fuzz_image_info", name, bytes([chip_index]) + data)
    put("fuzz_image_info", name + ".detect", bytes([0x8F]) + data)
    put("fuzz_merge_bin", name, bytes([chip_index | 0x40, 0]) + data + b"\xff\xfe\xfd" + bytes(100))

# Intel HEX.
put("fuzz_intel_hex", "two_blocks", ihex(0x1000, bytes(range(40))) .replace(":00000001FF\n", "") +
    ihex(0x20000, b"\xaa" * 20))
put("fuzz_intel_hex", "small", ihex(0, b"hello"))

# Configuration files.
put("fuzz_config", "full", "[quarvel]\ntimeout = 5\nchip_erase_timeout = 60\nmax_timeout = 200\n"
    "sync_timeout = 0.2\nmd5_timeout_per_mb = 4\nerase_region_timeout_per_mb = 20\n"
    "erase_write_timeout_per_mb = 30\nmem_end_rom_timeout = 0.1\nserial_write_timeout = 5\n"
    "connect_attempts = 3\nwrite_block_attempts = 2\nreset_delay = 0.1\n"
    "custom_reset_sequence = D0|R1|W0.1|D1|R0|W0.05|D0\n")
put("fuzz_config", "tox", "[tox]\nenvlist = py3\n\n[quarvel]\n# comment\ntimeout: 3\n  continued\n"
    "; other\nunknown = 1\n")

# Argument files.
put("fuzz_arg_files", "words", "--port /dev/ttyUSB0 \"my file.bin\"\n'single quoted' back\\ slash\n@nested\n")

# Reset sequences.
put("fuzz_reset_sequence", "classic", "D0|R1|W0.1|D1|R0|W0.05|D0")
put("fuzz_reset_sequence", "both", "U0,1|W0.1|U1,1|W0|U0,0")

# Option values.
for i, text in enumerate(["SPI", "hspi", "6,17,8,11,16", "0x1000", "all", "-0b1_0", " 0o17 "]):
    put("fuzz_value_types", "v%d" % i, text)
