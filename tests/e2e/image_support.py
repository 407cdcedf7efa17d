"""Independent readers for the firmware images the image commands write, and small
helpers to run quarvel on files. Nothing here uses quarvel's own code."""
import hashlib
import os
import re
import struct
import subprocess

QUARVEL = os.environ.get("QUARVEL_BIN", "quarvel")
SOURCE = os.environ.get("QUARVEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "elf")

CHIPS = ["vyn5170", "vyn71", "vyn71t4", "vyn71t6beta2", "vyn71t6", "vyn71m5", "vyn71m7beta",
         "vyn71w8beta1", "vyn71w8beta2", "vyn71m1", "vyn71m7", "vyn71m9beta3", "vyn71w8", "vyn71q7"]
VYN71_FAMILY = CHIPS[1:]
IMAGE_CHIP_ID = {"vyn71": 0, "vyn71t4": 2, "vyn71t6beta2": 4, "vyn71t6": 9, "vyn71m5": 5, "vyn71m7beta": 7,
                 "vyn71w8beta1": 10, "vyn71w8beta2": 14, "vyn71m1": 12, "vyn71m7": 13, "vyn71m9beta3": 17,
                 "vyn71w8": 16, "vyn71q7": 18}
UF2_FAMILY = {"vyn5170": 0x7EAB61ED, "vyn71": 0x1C5F21B0, "vyn71t4": 0xBFDD4EEE, "vyn71t6beta2": 0xC47E5767,
              "vyn71t6": 0xC47E5767, "vyn71m5": 0xD42BA06C, "vyn71m7beta": 0xD42BA06C,
              "vyn71w8beta1": 0xD42BA06C, "vyn71w8beta2": 0xD42BA06C, "vyn71m1": 0x2B88D29C,
              "vyn71m7": 0x540DDF62, "vyn71m9beta3": 0x540DDF62, "vyn71w8": 0x332726F6, "vyn71q7": 0x3D308E94}
# Flash windows (IROM, DROM) of the chips whose layout the tests check for page congruence.
FLASH_WINDOWS = {"vyn71m5": [(0x42000000, 0x42800000), (0x3C000000, 0x3C800000)],
                 "vyn71t6": [(0x42000000, 0x44000000), (0x3C000000, 0x3E000000)],
                 "vyn71": [(0x400D0000, 0x40400000), (0x3F400000, 0x3F800000)],
                 "vyn71q7": [(0x40000000, 0x4C000000)]}


def run(*args, cwd=None, check=None):
    p = subprocess.run([QUARVEL, *args], cwd=cwd, capture_output=True, text=True, errors="replace",
                       timeout=120)
    if check is not None:
        assert p.returncode == check, p.stdout + p.stderr
    return p


def fatal(p):
    """The message of a "A fatal error occurred: " line (exit status 2)."""
    assert p.returncode == 2, p.stdout + p.stderr
    m = re.search(r"^A fatal error occurred: (.*)$", p.stdout, re.M)
    assert m, p.stdout + p.stderr
    return m.group(1)


def loadable_sections(elf_path):
    """(name, addr, bytes) of every section with contents at a non-zero address, from
    binutils readelf."""
    out = subprocess.run(["readelf", "-S", "-W", elf_path], capture_output=True, text=True, check=True).stdout
    data = open(elf_path, "rb").read()
    secs = []
    for m in re.finditer(r"\]\s+(\S+)\s+(PROGBITS|INIT_ARRAY|FINI_ARRAY)\s+([0-9a-f]{8})\s+([0-9a-f]+)\s+([0-9a-f]+)",
                         out):
        name, addr, off, size = m.group(1), int(m.group(3), 16), int(m.group(4), 16), int(m.group(5), 16)
        if addr and size:
            secs.append((name, addr, data[off:off + size]))
    assert secs
    return secs


def parse_segments(data, pos, count):
    segs = []
    for _ in range(count):
        addr, length = struct.unpack_from("<II", data, pos)
        segs.append({"addr": addr, "offs": pos, "data": data[pos + 8:pos + 8 + length]})
        pos += 8 + length
    return segs, pos


def checksum_of(segs):
    c = 0xEF
    for s in segs:
        for b in s["data"]:
            c ^= b
    return c


def parse_vyn71(data):
    """A VYN71-family image: header fields, counted segments, checksum, digest."""
    assert data[0] == 0xE9
    img = {"count": data[1], "mode": data[2], "size_freq": data[3], "entry": struct.unpack_from("<I", data, 4)[0],
           "wp_pin": data[8], "chip_id": struct.unpack_from("<H", data, 12)[0], "min_rev": data[14],
           "min_rev_full": struct.unpack_from("<H", data, 15)[0],
           "max_rev_full": struct.unpack_from("<H", data, 17)[0], "digest_flag": data[23]}
    img["segments"], end = parse_segments(data, 24, img["count"])
    img["checksum_pos"] = end + 15 - end % 16
    img["checksum"] = data[img["checksum_pos"]]
    if img["digest_flag"]:
        img["digest"] = data[img["checksum_pos"] + 1:img["checksum_pos"] + 33]
        img["calc_digest"] = hashlib.sha256(data[:img["checksum_pos"] + 1]).digest()
    return img


def parse_v1(data):
    assert data[0] == 0xE9
    img = {"count": data[1], "mode": data[2], "size_freq": data[3], "entry": struct.unpack_from("<I", data, 4)[0]}
    img["segments"], end = parse_segments(data, 8, img["count"])
    img["checksum_pos"] = end + 15 - end % 16
    img["checksum"] = data[img["checksum_pos"]]
    assert len(data) == img["checksum_pos"] + 1
    return img


def memory_of(segments):
    """address -> byte for every non-pad segment."""
    mem = {}
    for s in segments:
        if s["addr"] == 0:
            continue
        for i, b in enumerate(s["data"]):
            assert s["addr"] + i not in mem, "two segments load the same address"
            mem[s["addr"] + i] = b
    return mem


def assert_holds_sections(mem, sections, skip_rodata_header=False):
    """Every section byte is in the image at its address; every other image byte is
    padding (zero)."""
    covered = set()
    for name, addr, body in sections:
        start = 8 if (skip_rodata_header and name == ".flash.rodata") else 0
        for i in range(start, len(body)):
            assert mem.get(addr + i) == body[i], "%s byte %d at 0x%x" % (name, i, addr + i)
            covered.add(addr + i)
    extra = [a for a, b in mem.items() if a not in covered and b != 0]
    assert not extra, "image bytes that come from no section: %s" % [hex(a) for a in extra[:8]]


def image_info_segments(stdout):
    """(len, addr, file_offs) of the legacy report's segment lines."""
    return [(int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16))
            for m in re.finditer(r"^Segment \d+: len 0x([0-9a-f]{5,}) load 0x([0-9a-f]{8}) file_offs 0x([0-9a-f]{8})",
                                 stdout, re.M)]


def build_vyn71(segments, chip_id=5, digest=True, entry=0x40380000, mode=0, size_freq=0x20, wp_pin=0xEE,
                min_rev_full=0, max_rev_full=65535):
    """A VYN71-family image written by the test itself (segments in the order given)."""
    out = bytearray([0xE9, len(segments), mode, size_freq]) + struct.pack("<I", entry)
    out += bytes([wp_pin, 0, 0, 0]) + struct.pack("<HBHH", chip_id, 0, min_rev_full, max_rev_full) + bytes(4)
    out += bytes([1 if digest else 0])
    chk = 0xEF
    for addr, data in segments:
        out += struct.pack("<II", addr, len(data)) + data
        for b in data:
            chk ^= b
    out += bytes(15 - len(out) % 16) + bytes([chk])
    if digest:
        out += hashlib.sha256(out).digest()
    return bytes(out)
