#!/usr/bin/env python3
"""Writes a RISC-V ELF executable of about SIZE bytes for a VYN71-M5 application:
one large flash code section, one large flash data section, and RAM sections, with
program headers, the way a linker lays them out. Usage: make_big_elf.py OUT [SIZE]"""
import os
import random
import struct
import sys


def main():
    out = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 4 << 20
    rng = random.Random(7)
    layout = [(".flash.rodata", 0x3C000020, total * 3 // 8), (".flash.text", 0x42000020, total // 2),
              (".iram0.text", 0x4037C000, total // 16), (".dram0.data", 0x3FC88000, total // 16)]
    names = b"\0.shstrtab\0" + b"".join(n.encode() + b"\0" for n, _, _ in layout)
    phnum = len(layout)
    pos = 52 + 32 * phnum
    bodies, placed = [], []
    for name, addr, size in layout:
        size &= ~3
        pos += -pos % 16
        placed.append((name, addr, size, pos))
        bodies.append(rng.randbytes(size))
        pos += size
    names_off = pos
    shoff = names_off + len(names)
    shoff += -shoff % 4
    with open(out + ".tmp", "wb") as f:
        f.write(b"\x7fELF\x01\x01\x01" + bytes(9))
        f.write(struct.pack("<HHIIIIIHHHHHH", 2, 243, 1, 0x4037C000, 52, shoff, 0, 52, 32, phnum, 40,
                            len(layout) + 2, 1))
        for name, addr, size, off in placed:
            f.write(struct.pack("<8I", 1, off, addr, addr, size, size, 5, 16))
        for (name, addr, size, off), body in zip(placed, bodies):
            f.write(bytes(off - f.tell()))
            f.write(body)
        f.write(names)
        f.write(bytes(shoff - f.tell()))
        f.write(bytes(40))
        f.write(struct.pack("<10I", 1, 3, 0, 0, names_off, len(names), 0, 0, 1, 0))
        name_pos = 11
        for name, addr, size, off in placed:
            f.write(struct.pack("<10I", name_pos, 1, 6, addr, off, size, 0, 0, 4, 0))
            name_pos += len(name) + 1
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
