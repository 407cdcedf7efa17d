"""write_flash --skip-unchanged against vynsim: what is already in flash is left alone,
what differs is erased and written sector by sector, and the result is always proved by
the chip's digest of every file. Also the stronger compressor and the configuration keys."""
import os
import random
import re

import pytest

from flash_helper import FIXTURES, MB, elf2image, fatal, start_chip

SECTOR = 0x1000


def rnd(n, seed):
    return random.Random(seed).randbytes(n)


def changed(data, sectors):
    """`data` with one byte flipped in each of the given sectors (relative to its start)."""
    d = bytearray(data)
    for s in sectors:
        d[min(s * SECTOR + 123, len(d) - 1)] ^= 0x5A
    return bytes(d)


def erased_sectors(chip, since=0):
    """Flash sector numbers the chip erased, as its log tells (from its `since`th line on)."""
    out = set()
    for e in chip.events()[since:]:
        if e.get("event") == "erase":
            out.update(range(e["addr"] // SECTOR, (e["addr"] + e["len"]) // SECTOR))
    return out


def differing_sectors(old, new, addr):
    """Flash sector numbers where `new` at `addr` differs from the flash image `old`."""
    return {(addr + i) // SECTOR for i in range(len(new)) if old[addr + i] != new[i]}


def flash_over(img, files):
    img = bytearray(img)
    for addr, data in files:
        img[addr:addr + len(data)] = data
    return bytes(img)


def flash_with(files, size=MB, fill=0x00):
    return flash_over(bytearray([fill]) * size, files)


# name: [(address, old data in flash, new data written)]
A = rnd(0x20000, 1)
B = rnd(0x9000 + 1234, 2)  # ends inside a sector
C = rnd(0x30000, 3)
CASES = {
    "identical": [(0x10000, A, A)],
    "one-sector": [(0x10000, A, changed(A, [7]))],
    "scattered": [(0x10000, C, changed(C, [1, 2, 9, 17, 30, 47]))],
    "end-off-sector": [(0x40000, B, changed(B, [0, 9]))],
    "several-files": [(0x10000, A, changed(A, [31])), (0x40000, B, B), (0x60000, C, changed(C, [0, 16, 47]))],
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("global_opts, write_opts", [([], []), (["--no-stub"], []), (["--no-stub"], ["--compress"])],
                         ids=["stub", "rom", "rom-compressed"])
def test_only_changed_sectors_are_erased_and_written(vynsim, tmp_path, case, global_opts, write_opts):
    files = CASES[case]
    old = flash_with([(a, o) for a, o, _ in files])
    chip = start_chip(vynsim, tmp_path, fill=old)
    args = []
    for i, (addr, _, new) in enumerate(files):
        (tmp_path / f"f{i}.bin").write_bytes(new)
        args += [hex(addr), tmp_path / f"f{i}.bin"]
    p = chip.run(*global_opts, "write_flash", "--skip-unchanged", *write_opts, *args)
    assert p.returncode == 0, p.stdout + p.stderr

    # Files are padded to a multiple of 4 bytes with 0xFF, and that is what is compared.
    files = [(a, o, n + b"\xff" * (-len(n) % 4)) for a, o, n in files]
    want = set().union(*(differing_sectors(old, n, a) for a, _, n in files))
    assert erased_sectors(chip) == want
    # Erased sectors read 0xFF beyond the files' ends, as after any write.
    expect = bytearray(old)
    for s in want:
        expect[s * SECTOR:(s + 1) * SECTOR] = b"\xff" * SECTOR
    assert chip.contents() == flash_over(expect, [(a, n) for a, _, n in files])
    # Every file is proved by its digest, the skipped ones too.
    assert p.stdout.count("Hash of data verified.") == len(files)
    for i, (addr, _, new) in enumerate(files):
        total = (addr + len(new) + SECTOR - 1) // SECTOR - addr // SECTOR
        kept = total - len(differing_sectors(old, new, addr))
        assert f"Skipped {kept} of {total} sectors of {tmp_path / f'f{i}.bin'}: unchanged in flash." in p.stdout
    # Contiguous changed sectors go in one transfer.
    begins = [e for e in chip.events() if e.get("event") == "flash_begin" and e["size"]]
    runs = sorted(want)
    n_runs = sum(1 for k, s in enumerate(runs) if k == 0 or runs[k - 1] != s - 1)
    assert len(begins) == n_runs


def test_header_patched_bootloader_is_compared_in_its_patched_form(vynsim, tmp_path):
    boot = elf2image(tmp_path, "boot.bin", "--dont-append-digest")
    opts = ["--flash_mode", "dio", "--flash_size", "4MB"]
    chip = start_chip(vynsim, tmp_path)
    p = chip.run("write_flash", *opts, "0x0", boot)  # 0 is the VYN71-M5 bootloader offset
    assert p.returncode == 0, p.stdout + p.stderr
    patched = chip.contents()
    assert patched[2:4] != boot.read_bytes()[2:4]

    mark = len(chip.events())
    p = chip.run("write_flash", "--skip-unchanged", *opts, "0x0", boot)
    assert p.returncode == 0, p.stdout + p.stderr
    assert erased_sectors(chip, mark) == set() and chip.contents() == patched
    assert "Hash of data verified." in p.stdout

    # Without the options the file's own header is what belongs there: its first sector differs.
    mark = len(chip.events())
    p = chip.run("write_flash", "--skip-unchanged", "0x0", boot)
    assert p.returncode == 0, p.stdout + p.stderr
    assert erased_sectors(chip, mark) == {0}
    assert chip.contents()[:len(boot.read_bytes())] == boot.read_bytes()


@pytest.mark.parametrize("flash", ["same", "different"])
def test_wrong_digest_from_the_chip_never_ends_in_success(vynsim, tmp_path, flash):
    data = rnd(0x8000, 4)
    old = flash_with([(0x10000, data if flash == "same" else changed(data, [3]))])
    chip = start_chip(vynsim, tmp_path, "--md5-wrong", fill=old)
    (tmp_path / "a.bin").write_bytes(data)
    p = chip.run("write_flash", "--skip-unchanged", "0x10000", tmp_path / "a.bin")
    assert fatal(p) == "MD5 of file does not match data in flash!"
    assert "Hash of data verified." not in p.stdout


def test_without_digests_or_with_encryption_everything_is_written_and_said_once(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, chip="vyn5170")
    # Two sectors each: the VYN5170 ROM's erase count then stays within the files' sectors.
    (tmp_path / "a.bin").write_bytes(rnd(0x2000, 5))
    (tmp_path / "b.bin").write_bytes(rnd(0x2000, 6))
    p = chip.run("--no-stub", "write_flash", "--skip-unchanged", "0x10000", tmp_path / "a.bin", "0x20000",
                 tmp_path / "b.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.count("This loader cannot compute flash digests: every sector is written.") == 1
    assert p.stdout.count("Erasing flash...") == 2 and "Skipped" not in p.stdout

    chip = start_chip(vynsim, tmp_path, "--key-purposes", "4,0,0,0,0,0")
    p = chip.run("write_flash", "--skip-unchanged", "--encrypt", "0x10000", tmp_path / "a.bin", "0x20000",
                 tmp_path / "b.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.count("Encrypted files cannot be compared with the flash: they are written whole.") == 1
    assert not chip.requests("SPI_FLASH_MD5")


def test_configuration_keys_set_the_defaults(vynsim, tmp_path):
    data = rnd(0x6000, 7)
    chip = start_chip(vynsim, tmp_path, fill=flash_with([(0x10000, data)]))
    (tmp_path / "a.bin").write_bytes(data)
    cfg = tmp_path / "quarvel.cfg"
    cfg.write_text("[quarvel]\nskip_unchanged = true\ncompress_level = best\n")
    env = {"QUARVEL_CFGFILE": str(cfg)}
    p = chip.run("write_flash", "0x10000", tmp_path / "a.bin", env=env)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Skipped 6 of 6 sectors" in p.stdout and "Ignoring unknown" not in p.stdout
    mark = len(chip.events())
    p = chip.run("write_flash", "--no-skip-unchanged", "0x10000", tmp_path / "a.bin", env=env)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Skipped" not in p.stdout and erased_sectors(chip, mark) == set(range(0x10, 0x16))

    cfg.write_text("[quarvel]\ncompress_level = 11\n")
    p = chip.run("write_flash", "0x10000", tmp_path / "a.bin", env=env)
    assert p.returncode == 1
    assert "Invalid value '11' of configuration option compress_level: expected 9 or best" in p.stderr


def test_best_compression_sends_fewer_bytes_and_lands_the_same(vynsim, tmp_path):
    data = b"".join(open(os.path.join(FIXTURES, n), "rb").read() for n in sorted(os.listdir(FIXTURES))
                    if n.endswith(".elf"))
    (tmp_path / "a.bin").write_bytes(data)
    sizes = {}
    for level in ("9", "best"):
        chip = start_chip(vynsim, tmp_path)
        p = chip.run("write_flash", "--compress-level", level, "0x10000", tmp_path / "a.bin")
        assert p.returncode == 0, p.stdout + p.stderr
        sizes[level] = int(re.search(r"Compressed \d+ bytes to (\d+)\.\.\.", p.stdout).group(1))
        assert chip.contents()[0x10000:0x10000 + len(data)] == data
    assert sizes["best"] < sizes["9"]
