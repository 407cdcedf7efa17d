#!/usr/bin/env python3
"""Firmware-like test data: the code and read-only data sections of real ELF files,
concatenated. Machine code and constant tables compress the way a firmware image
does (to a bit under half at zlib level 9), unlike random bytes (which do not
compress) or repeated small files (which compress far too well).

The ELF files are the shared libraries of this machine, taken in name order, so the
same machine gives the same bytes every run. Set QUARVEL_BENCH_ELF to a list of ELF
paths (colon-separated) to take them from there first.

Usage: firmware_data.py OUT SIZE"""
import glob
import os
import struct
import sys

SHT_PROGBITS = 1
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 1, 2, 4


def loaded_sections(path):
    """Contents of the loaded, read-only sections (code and constants) of one ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] != 1:
        return []
    wide = data[4] == 2
    if wide:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
        fmt = "<IIQQQQ"
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
        fmt = "<IIIIII"
    out = []
    for i in range(shnum):
        at = shoff + i * shentsize
        if at + struct.calcsize(fmt) > len(data):
            break
        _, kind, flags, _, off, size = struct.unpack_from(fmt, data, at)
        if kind == SHT_PROGBITS and flags & SHF_ALLOC and not flags & SHF_WRITE and off + size <= len(data):
            out.append(data[off:off + size])
    return out


def candidates():
    extra = [p for p in os.environ.get("QUARVEL_BENCH_ELF", "").split(":") if p]
    libs = []
    for pattern in ("/usr/lib/x86_64-linux-gnu/*.so*", "/usr/lib/*/*.so*", "/usr/lib/*.so*", "/usr/bin/*"):
        libs = sorted(p for p in glob.glob(pattern) if os.path.isfile(p) and not os.path.islink(p))
        if libs:
            break
    return extra + libs


def firmware_bytes(size):
    buf = bytearray()
    for path in candidates():
        try:
            for section in loaded_sections(path):
                buf += section
        except (OSError, struct.error):
            continue
        if len(buf) >= size:
            return bytes(buf[:size])
    raise SystemExit(f"not enough ELF code on this machine for {size} bytes of test data")


def main():
    out, size = sys.argv[1], int(sys.argv[2], 0)
    with open(out, "wb") as f:
        f.write(firmware_bytes(size))


if __name__ == "__main__":
    main()
