"""write_flash over chips, paths, offsets, sizes and file orders: every run either
leaves each file byte-exact with the rest of the flash as announced (erased where the
announcement says, untouched elsewhere), or stops with a clear error before anything
is erased."""
import os
import random
import resource
import subprocess

import pytest

from flash_helper import MB, elf2image, erase_announcements, fatal, run_quarvel, start_chip

ENC_SIM = ("--key-purposes", "4,0,0,0,0,0")

PATHS = {
    # name: (options before the command, options of write_flash)
    "stub-z": ([], []),
    "stub-u": ([], ["-u"]),
    "rom": (["--no-stub"], []),
    "rom-z": (["--no-stub"], ["-z"]),
}


def rnd(n, seed):
    return random.Random(seed).randbytes(n)


# (id, chip, path, extra sim options, files as (address, size, encrypted) in command-line
# order, None for success or the start of the error)
CASES = [
    # A ROM's compressed begin asks for whole 1 KiB blocks: A's must not reach B's sector.
    ("blocks-past-sector", "vyn71m5", "rom-z", [], [(0x2000, 3000, False), (0x1F00, 100, False)], None),
    ("blocks-past-sector", "vyn71m5", "rom", [], [(0x2000, 3000, False), (0x1F00, 100, False)], None),
    ("blocks-past-sector", "vyn71m5", "stub-z", [], [(0x2000, 3000, False), (0x1F00, 100, False)], None),
    ("blocks-past-sector", "vyn71m5", "stub-u", [], [(0x2000, 3000, False), (0x1F00, 100, False)], None),
    ("unaligned-many", "vyn71m5", "rom-z", [], [(0x20001, 70000, False), (0x1000, 0x5000, False),
                                               (0x8000, 3, False)], None),
    # The VYN5170 ROM erases an even number of sectors at the head of a 64 KB block.
    ("5170-odd-over-earlier", "vyn5170", "rom", [], [(0x1000, 8192, False), (0x0, 4096, False)],
     "Writing {f1} at 0x0 makes this loader erase 0x00000000 to 0x00001fff, over {f0} at 0x1000"),
    ("5170-odd-then-later", "vyn5170", "rom", [], [(0x0, 4096, False), (0x1000, 8192, False)], None),
    ("5170-odd-alone", "vyn5170", "rom", [], [(0x10000, 3000, False)],
     "Writing {f0} at 0x10000 makes this loader erase 0x00010000 to 0x00011fff, past the sectors"),
    ("5170-even", "vyn5170", "rom", [], [(0x10000, 6000, False), (0x4000, 0x2000, False)], None),
    ("5170-past-head", "vyn5170", "rom", [], [(0xE000, 0x5000, False)], None),
    ("5170-unaligned", "vyn5170", "rom", [], [(0x3800, 0x800, False)], "Writing {f0} at 0x3800 makes"),
    ("5170-stub", "vyn5170", "stub-z", [], [(0x1000, 4096, False), (0x0, 4096, False)], None),
    # A part whose addresses wrap: the erase past the last sector would reach sector 0.
    ("5170-wraps", "vyn5170", "rom", ["--flash-wraps"], [(0xFF000, 4096, False)],
     "File {f0} (length 4096) at offset 1044480 would be written or erased up to 0x100fff"),
    # Fit after padding: the data ends at the flash end, its padding does not.
    ("fit-after-padding", "vyn71m5", "stub-z", ["--flash-wraps"], [(0xFF002, 0xFFE, False)],
     "File {f0} (length 4094) at offset 1044482 would be written or erased up to 0x100fff"),
    ("fit-exact", "vyn71m5", "rom", ["--flash-wraps"], [(0xFF000, 0x1000, False)], None),
    # Encrypted files: checked against the plain ones, blocks kept inside their sectors.
    ("enc-shares-sector", "vyn71m5", "stub-z", ENC_SIM, [(0x10000, 100, False), (0x10800, 100, True)],
     "Files {f0} at 0x10000 and {f1} at 0x10800 share the flash sector at 0x10000"),
    ("enc-pad-neighbour", "vyn71m5", "stub-z", ENC_SIM, [(0x9000, 5000, False), (0x8F00, 100, True)], None),
    ("enc-pad-neighbour", "vyn71m5", "rom", ENC_SIM, [(0x9000, 5000, False), (0x8F00, 100, True)], None),
    ("enc-big", "vyn71m5", "stub-u", ENC_SIM, [(0x20000, 40000, True), (0x10000, 7, False)], None),
]


def case_id(c):
    return "%s-%s-%s" % (c[0], c[1], c[2])


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_write_plan(vynsim, tmp_path, case):
    _, chip_name, path, sim_args, files, error = case
    chip = start_chip(vynsim, tmp_path, *sim_args, chip=chip_name)
    before = chip.contents()
    global_opts, write_opts = PATHS[path]
    args, enc_args, names, datas = [], [], [], []
    for i, (addr, size, encrypted) in enumerate(files):
        name = tmp_path / ("f%d.bin" % i)
        data = rnd(size, i + 1)
        name.write_bytes(data)
        names.append(str(name))
        datas.append((addr, data))
        (enc_args if encrypted else args).extend([hex(addr), name])
    if enc_args:
        args += ["--encrypt-files", *enc_args]
    p = chip.run(*global_opts, "write_flash", *write_opts, *args)

    if error is not None:
        msg = fatal(p)
        assert msg.startswith(error.format(**{"f%d" % i: n for i, n in enumerate(names)})), msg
        assert chip.contents() == before
        assert not [e for e in chip.events() if e.get("event") == "flash_begin" and e["size"]]
        assert "Hash of data verified." not in p.stdout
        return

    assert p.returncode == 0, p.stdout + p.stderr
    announced = erase_announcements(p.stdout)
    assert len(announced) == len(files)
    img = bytearray(before)
    for first, last in announced:
        img[first:last + 1] = b"\xff" * (last + 1 - first)
    for addr, data in datas:
        img[addr:addr + len(data)] = data
    got = chip.contents()
    # Byte-exact: every file in place, erased exactly where announced, untouched elsewhere.
    assert got == bytes(img), [hex(i) for i in range(len(got)) if got[i] != img[i]][:8]
    # Programmed encrypted (padding included) only where this run erased.
    for first, end in chip.encrypted_ranges():
        assert any(a <= first and end <= b + 1 for a, b in announced), (hex(first), hex(end), announced)
    digests = sum(1 for _, _, enc in files if not enc) if "--no-stub" not in global_opts or chip_name != "vyn5170" else 0
    assert p.stdout.count("Hash of data verified.") == digests


# ---------------------------------------------------------------- inputs that cannot be rewound

def test_piped_inputs_are_read_whole_once(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path)
    app = rnd(9000, 5)
    (tmp_path / "app.bin").write_bytes(app)
    hex_path = tmp_path / "boot.hex"
    p = run_quarvel("--chip", "vyn71m5", "merge_bin", "--format", "hex", "-o", hex_path, "0x1000", tmp_path / "app.bin")
    assert p.returncode == 0, p.stdout + p.stderr

    # A pipe for the binary and a process substitution for the HEX file; a 0-byte
    # reading would pass the overlap check, a whole reading must not.
    cmd = ("cat %s | %s --port %s write_flash 0x10000 /dev/stdin 0x1000 <(cat %s)"
           % (tmp_path / "app.bin", run_quarvel.__globals__["QUARVEL"], chip.port, hex_path))
    r = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count("Hash of data verified.") == 2
    got = chip.contents()
    assert got[0x10000:0x10000 + len(app)] == app and got[0x1000:0x1000 + len(app)] == app

    cmd = ("cat %s | %s --port %s write_flash 0x10000 /dev/stdin 0x12000 %s"
           % (tmp_path / "app.bin", run_quarvel.__globals__["QUARVEL"], chip.port, tmp_path / "app.bin"))
    r = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, timeout=120)
    assert r.returncode == 2 and "Detected overlap at address: 0x12000" in r.stderr, r.stdout + r.stderr

    out = tmp_path / "merged.bin"
    cmd = "cat %s | %s --chip vyn71m5 merge_bin -o %s 0x0 /dev/stdin" % (
        tmp_path / "app.bin", run_quarvel.__globals__["QUARVEL"], out)
    r = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert out.read_bytes() == app

    image = elf2image(tmp_path, "app_image.bin")
    direct = run_quarvel("image_info", image)
    r = subprocess.run(["bash", "-c", "cat %s | %s image_info /dev/stdin" % (image, run_quarvel.__globals__["QUARVEL"])],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and direct.returncode == 0, r.stdout + r.stderr
    assert r.stdout == direct.stdout.replace(str(image), "/dev/stdin")


def sanitized():
    """True for a sanitizer build, whose shadow memory no address-space limit admits."""
    cache = os.path.join(os.environ.get("QUARVEL_BUILD_DIR", ""), "CMakeCache.txt")
    return os.path.exists(cache) and "QUARVEL_SANITIZE:BOOL=ON" in open(cache).read()


@pytest.mark.skipif(sanitized(), reason="an address-space limit cannot hold a sanitizer's shadow memory")
def test_a_large_file_starting_with_a_colon_is_judged_by_its_first_line(tmp_path):
    # Not HEX after its first line: used as a binary without being read into memory,
    # which a limit of half its size shows.
    big = tmp_path / "colon.bin"
    with open(big, "wb") as f:
        f.write(b":not a record\n")
        f.truncate(512 * MB)
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (256 * MB, 256 * MB))
    p = subprocess.run([run_quarvel.__globals__["QUARVEL"], "image_info", str(big)], capture_output=True, text=True,
                       timeout=60, preexec_fn=limit)
    assert fatal(p) == "This is not a valid image (invalid magic number: 0x3a)"
