#!/usr/bin/env python3
"""Writes the stub flasher image files for every chip of the family.

The images are our own tiny programs: the virtual chip recognises them byte
for byte and then acts as the stub flasher. Run again after changing the
layout; the output is deterministic.
"""
import base64
import hashlib
import json
import os
import struct
import sys

# normalized name, text_start, data_start
CHIPS = [
    ("vyn5170", 0x40101000, 0x3FFE9000),
    ("vyn71", 0x4009E000, 0x3FFFE000),
    ("vyn71t4", 0x4006E000, 0x3FFFE000),
    ("vyn71t6beta2", 0x403DE000, 0x3FCFE000),
    ("vyn71t6", 0x403DE000, 0x3FCFE000),
    ("vyn71m5", 0x403DE000, 0x3FCDE000),
    ("vyn71m7beta", 0x403DE000, 0x3FCDE000),
    ("vyn71w8beta1", 0x403DE000, 0x3FCDE000),
    ("vyn71w8beta2", 0x403DE000, 0x3FCDE000),
    ("vyn71m1", 0x403BE000, 0x3FCDE000),
    ("vyn71m7", 0x4087A000, 0x4087E000),
    ("vyn71m9beta3", 0x4087A000, 0x4087E000),
    ("vyn71w8", 0x4087A000, 0x4087E000),
    ("vyn71q7", 0x4FF9A000, 0x4FF9E000),
]

TEXT_LEN = 6400   # two RAM blocks
DATA_LEN = 256
BSS_LEN = 0x800
VERSION = 1


def filler(seed, n):
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(seed + struct.pack("<I", counter)).digest()
        counter += 1
    return out[:n]


def image(name, text_start, data_start):
    head = b"VYNSTUB1" + name.encode().ljust(16, b"\0")
    head += struct.pack("<IIII", VERSION, TEXT_LEN, DATA_LEN, text_start)
    text = head + filler(b"text:" + name.encode(), TEXT_LEN - len(head))
    data = b"VYNDATA1" + name.encode().ljust(16, b"\0") + filler(b"data:" + name.encode(), DATA_LEN - 24)
    return {
        "entry": text_start,
        "text_start": text_start,
        "text": base64.b64encode(text).decode(),
        "data_start": data_start,
        "data": base64.b64encode(data).decode(),
        "bss_start": data_start - BSS_LEN,
    }


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "src", "quarvel", "targets", "stub_flasher")
    for name, text_start, data_start in CHIPS:
        path = os.path.join(out_dir, "stub_flasher_" + name.replace("vyn", "") + ".json")
        with open(path, "w") as f:
            json.dump(image(name, text_start, data_start), f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
