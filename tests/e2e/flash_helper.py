"""A simulated chip with a flash file, and quarvel runs against it, for the flash
command tests."""
import json
import os
import re
import subprocess

QUARVEL = os.environ.get("QUARVEL_BIN", "quarvel")
SOURCE = os.environ.get("QUARVEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "elf")

MB = 1024 * 1024
# JEDEC IDs whose capacity code gives the flash size (manufacturer 0xEF).
JEDEC_1MB = 0x1440EF


def run_quarvel(*args, env=None, timeout=120):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([QUARVEL, *[str(a) for a in args]], capture_output=True, text=True,
                          errors="replace", timeout=timeout, env=full_env)


def fatal(p):
    """The message after "A fatal error occurred: " (the run must have ended with status 2)."""
    assert p.returncode == 2, p.stdout + p.stderr
    m = re.search(r"^A fatal error occurred: (.*)$", p.stdout, re.M)
    assert m, p.stdout + p.stderr
    return m.group(1)


def erase_announcements(out):
    """(first, last) byte of every "Flash will be erased from ... to ..." line."""
    return [(int(a, 16), int(b, 16))
            for a, b in re.findall(r"^Flash will be erased from 0x([0-9a-f]{8}) to 0x([0-9a-f]{8})\.\.\.$", out, re.M)]


class Chip:
    """A running vynsim whose flash lives in `flash` and whose wire log is `log`."""

    def __init__(self, sim, flash, log):
        self.sim = sim
        self.flash = flash
        self.log = log

    @property
    def port(self):
        return self.sim.port

    def run(self, *args, env=None, timeout=120):
        return run_quarvel("--port", self.port, *args, env=env, timeout=timeout)

    def contents(self):
        with open(self.flash, "rb") as f:
            return f.read()

    def events(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self, *names):
        return [e for e in self.events() if e.get("dir") == "request" and (not names or e["name"] in names)]

    def encrypted_ranges(self):
        path = str(self.flash) + ".state.json"
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [tuple(r) for r in json.load(f)["encrypted"]]


def start_chip(vynsim, tmp_path, *sim_args, chip="vyn71m5", fill=b"\x00", size=MB, jedec=JEDEC_1MB):
    """Starts vynsim as `chip` with a flash of `size` bytes, every byte set to `fill` (or
    `fill` itself when it is a whole image), so untouched and erased bytes tell apart."""
    flash = tmp_path / "flash.bin"
    flash.write_bytes(fill * size if len(fill) == 1 else fill)
    log = tmp_path / "vynsim.jsonl"
    sim = vynsim("--chip", chip, "--flash-file", flash, "--flash-id", hex(jedec), "--log", log,
                 "--linger", "10", *sim_args)
    return Chip(sim, flash, log)


def elf2image(tmp_path, name, *args, chip="vyn71m5", elf="demo_app.elf"):
    """Builds a firmware image of a fixture ELF; returns its path."""
    out = tmp_path / name
    p = run_quarvel("--chip", chip, "elf2image", "-o", out, *args, os.path.join(FIXTURES, elf))
    assert p.returncode == 0, p.stdout + p.stderr
    return out
