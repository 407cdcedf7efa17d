"""The Windows programs (cross-built .exe files) under wine, side by side with the Linux
build: the same inputs must give the same files, and device commands must reach vynsim
through a COM port that wine maps to its pseudo-terminal, or through RFC 2217.

Environment: QUARVEL_EXE and DROVIK_EXE (the installed .exe files), QUARVEL_BIN and
VYNSIM_BIN (the Linux programs), WINE (the wine loader), WINEPREFIX (a private prefix,
created on first use), QUARVEL_SOURCE_DIR.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

import pytest

SOURCE = os.environ["QUARVEL_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from test_drovik import CHUNK, Peer, content_of  # noqa: E402
from vynsim_helper import start_vynsim  # noqa: E402

QUARVEL_EXE = os.environ["QUARVEL_EXE"]
DROVIK_EXE = os.environ["DROVIK_EXE"]
QUARVEL_LINUX = os.environ["QUARVEL_BIN"]
WINE = os.environ["WINE"]
PREFIX = os.environ["WINEPREFIX"]
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "elf")


def wine_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUARVEL_", "DROVIK_", "DISPLAY", "WAYLAND"))}
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.update(extra or {})
    return env


def wineserver():
    beside = os.path.join(os.path.dirname(os.path.realpath(WINE)), "wineserver")
    for path in (beside, "/usr/lib/wine/wineserver", shutil.which("wineserver")):
        if path and os.access(path, os.X_OK):
            return path
    raise RuntimeError("no wineserver beside " + WINE)


@pytest.fixture(scope="session", autouse=True)
def wine_session():
    """Creates the prefix once and keeps one wineserver up for the whole run, so each
    program starts in well under a second."""
    os.makedirs(PREFIX, exist_ok=True)
    server = subprocess.Popen([wineserver(), "-p", "-f"], env=wine_env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([WINE, "wineboot", "--init"], env=wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    yield
    subprocess.run([wineserver(), "-k"], env=wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()


def run_exe(exe, *args, cwd, env=None, timeout=180):
    """Runs a Windows program. Its output goes through files, not pipes: wine's helper
    processes may inherit the descriptors and would keep a pipe open after the program
    ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run([WINE, exe, *args], cwd=cwd, env=wine_env(env), stdin=subprocess.DEVNULL, stdout=out,
                           stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        p.stdout, p.stderr = out.read(), err.read()
    p.out = p.stdout.decode(errors="replace")
    return p


def run_linux(*args, cwd, timeout=180):
    env = {k: v for k, v in os.environ.items() if k != "QUARVEL_CFGFILE"}
    p = subprocess.run([QUARVEL_LINUX, *args], cwd=cwd, env=env, capture_output=True, timeout=timeout)
    p.out = p.stdout.decode(errors="replace")
    return p


TIMING = re.compile(r" in \d+\.\d+ seconds \((effective )?[\d.]+ kbit/s\)")


def console_text(out, port_names=()):
    """The console text without what differs by design or by chance: Windows ends lines
    with CR LF, each side names its own port, and transfer rates vary."""
    text = TIMING.sub(" in <time>", out.replace("\r\n", "\n"))
    for name in port_names:
        text = text.replace(name, "<port>")
    return text


def blob(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


@pytest.fixture
def inputs(tmp_path):
    """Two working folders holding the same inputs: one per build."""
    dirs = []
    for side in ("linux", "windows"):
        d = tmp_path / side
        d.mkdir()
        for elf in ("riscv_app.elf", "xtensa_app.elf"):
            shutil.copy(os.path.join(FIXTURES, elf), d / elf)
        (d / "boot.bin").write_bytes(blob(0x5000, 1))
        (d / "app.bin").write_bytes(blob(0x3000, 2))
        (d / "seg.bin").write_bytes(blob(0x801, 3))
        (d / "app.hex").write_text(intel_hex(0x4000, blob(0x900, 4)))
        dirs.append(d)
    return dirs


# Each case: the arguments and the files it writes. Image files written by an earlier
# case are read by image_info in a later one, so the table runs in order in one test.
FILE_CASES = [
    (["version"], []),
    (["--chip", "vyn71m5", "elf2image", "--flash_mode", "dio", "--flash_size", "4MB", "-o", "riscv.bin",
      "riscv_app.elf"], ["riscv.bin"]),
    (["--chip", "vyn71", "elf2image", "--flash_freq", "80m", "--flash_size", "4MB", "-o", "xtensa.bin",
      "xtensa_app.elf"], ["xtensa.bin"]),
    (["elf2image", "--version", "2", "-o", "v2.bin", "xtensa_app.elf"], ["v2.bin"]),
    (["--chip", "vyn71m5", "merge_bin", "-o", "merged.bin", "--flash_mode", "dio", "0x20000", "app.bin", "0x0",
      "riscv.bin"], ["merged.bin"]),
    (["--chip", "vyn71m5", "merge_bin", "-f", "uf2", "-o", "merged.uf2", "0x1000", "boot.bin", "0x8000",
      "app.bin"], ["merged.uf2"]),
    (["--chip", "vyn71m5", "merge_bin", "-f", "hex", "-o", "merged.hex", "0x1000", "boot.bin", "0x8000",
      "app.bin"], ["merged.hex"]),
    (["make_image", "-f", "seg.bin", "-a", "0x40100000", "-f", "app.bin", "-a", "0x40210000", "-e",
      "0x40100004", "made-"], ["made-0x00000.bin", "made-0x10000.bin"]),
    (["image_info", "riscv.bin"], []),
    (["image_info", "--version", "2", "xtensa.bin"], []),
    (["image_info", "--version", "2", "merged.bin"], []),
    (["image_info", "made-0x00000.bin"], []),
    # An output that exists already is replaced; an Intel HEX input goes through a
    # temporary file.
    (["--chip", "vyn71m5", "merge_bin", "-o", "merged.bin", "0x0", "app.bin", "0x4000", "app.hex"], ["merged.bin"]),
    # An error: same message and exit status.
    (["--chip", "vyn71m5", "merge_bin", "-o", "bad.bin", "0x1000", "missing.bin"], []),
]


def test_file_commands_write_what_the_linux_build_writes(inputs, windows_temp):
    linux, windows = inputs
    temp_before = set(os.listdir(windows_temp))
    for args, outputs in FILE_CASES:
        want = run_linux(*args, cwd=linux)
        got = run_exe(QUARVEL_EXE, *args, cwd=windows)
        assert want.returncode == (2 if "missing.bin" in args else 0), (args, want.out, want.stderr)
        assert got.returncode == want.returncode, (args, got.out)
        assert console_text(got.out) == console_text(want.out), args
        assert console_text(got.stderr.decode()) == console_text(want.stderr.decode()), args
        for name in outputs:
            assert (windows / name).read_bytes() == (linux / name).read_bytes(), (args, name)
    # Every temporary file went with its run, also those still open at the end.
    assert set(os.listdir(windows_temp)) == temp_before
    assert [n for n in os.listdir(windows) if ".tmp-" in n] == []


@pytest.fixture(scope="session")
def windows_temp(wine_session):
    """The folder the programs put temporary files in, as a path on this side."""
    with tempfile.TemporaryDirectory() as cwd:
        temp = run_exe("cmd", "/c", "echo %TEMP%", cwd=cwd).out.strip()
        path = run_exe("winepath", "-u", temp, cwd=cwd).out.strip()
    assert os.path.isdir(path), (temp, path)
    return path


@pytest.fixture
def com_port():
    """Maps a COM name of the prefix to a device; the mapping is removed afterwards."""
    made = []

    def link(target, number=37):
        path = os.path.join(PREFIX, "dosdevices", f"com{number}")
        if os.path.lexists(path):
            os.remove(path)
        os.symlink(target, path)
        made.append(path)
        return f"COM{number}"

    yield link
    for path in made:
        if os.path.lexists(path):
            os.remove(path)


def flash_session(run, port, work, before):
    """write_flash (a binary and an Intel HEX file), then read_flash at a raised rate (the
    last session, since a chip that is not reset keeps the rate): the console texts."""
    texts = []
    for args in (["write_flash", "0x10000", "app.bin", "0x20000", "app.hex"],
                 ["--baud", "460800", "read_flash", "0x10000", "0x4000", "back.bin"]):
        p = run("--port", port, "--before", before, *args, cwd=work)
        assert p.returncode == 0, p.out + p.stderr.decode(errors="replace")
        texts.append(p.out)
    return texts


def intel_hex(addr, data):
    def rec(kind, a, payload):
        body = bytes([len(payload), a >> 8, a & 0xFF, kind]) + payload
        return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper() + "\n"

    lines = [rec(4, 0, (addr >> 16).to_bytes(2, "big"))]
    lines += [rec(0, (addr + i) & 0xFFFF, data[i:i + 16]) for i in range(0, len(data), 16)]
    return "".join(lines) + rec(1, 0, b"")


@pytest.mark.parametrize("link", ["com", "rfc2217"])
def test_flash_through_a_com_port_or_rfc2217_matches_linux(tmp_path, com_port, link):
    flash = {}
    texts = {}
    for side in ("linux", "windows"):
        work = tmp_path / side
        work.mkdir()
        (work / "app.bin").write_bytes(blob(0x4000, 5))
        (work / "app.hex").write_text(intel_hex(0x20000, blob(0x1800, 6)))
        flash[side] = tmp_path / f"{side}.flash"
        sim_args = ["--chip", "vyn71m5", "--flash-file", str(flash[side])]
        if link == "rfc2217":
            sim_args += ["--rfc2217", "0"]
        with start_vynsim(*sim_args) as sim:
            if side == "linux":
                port, run = sim.port, run_linux
            else:
                port = com_port(sim.port) if link == "com" else sim.port

                def run(*args, cwd):
                    return run_exe(QUARVEL_EXE, *args, cwd=cwd)

            # A pseudo-terminal has no modem lines: the chip is already waiting.
            before = "no_reset" if link == "com" else "default_reset"
            texts[side] = [console_text(t, [port]) for t in flash_session(run, port, work, before)]
        assert (work / "back.bin").read_bytes() == blob(0x4000, 5)
    assert texts["windows"] == texts["linux"]
    assert flash["windows"].read_bytes() == flash["linux"].read_bytes()


@pytest.mark.parametrize("name", ["COM{n}", "\\\\.\\COM{n}", "com{n}"])
def test_com_port_names(tmp_path, com_port, name):
    with start_vynsim("--chip", "vyn71m5") as sim:
        port = name.format(n=com_port(sim.port)[3:])
        p = run_exe(QUARVEL_EXE, "--port", port, "--before", "no_reset", "read_mac", cwd=tmp_path)
    assert p.returncode == 0, p.out
    assert "MAC: 02:56:59:4e:00:01" in p.out


class SilentPeer:
    """A device that never answers: a pseudo-terminal, or a TCP listener for socket://.
    `sent()` is what quarvel wrote to it."""

    def __init__(self, kind):
        self.kind = kind
        if kind == "pty":
            self.master, self.slave = os.openpty()
            tty.setraw(self.slave)
            self.device = os.ttyname(self.slave)
        else:
            self.server = socket.create_server(("127.0.0.1", 0))
            self.device = "socket://127.0.0.1:%d" % self.server.getsockname()[1]
            self.conn = None
            threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.conn, _ = self.server.accept()

    def sent(self):
        if self.kind == "pty":
            return os.read(self.master, 4096)
        self.conn.settimeout(2)
        return self.conn.recv(4096)

    def close(self):
        if self.kind == "pty":
            os.close(self.master)
            os.close(self.slave)
        else:
            if self.conn:
                self.conn.close()
            self.server.close()


@pytest.mark.parametrize("kind", ["pty", "socket"])
def test_a_silent_device_times_out_as_on_linux(tmp_path, com_port, kind):
    """Nobody answers, on a COM port or a socket:// port: the read time-outs end the
    attempt with the same text."""
    texts = {}
    for side in ("linux", "windows"):
        peer = SilentPeer(kind)
        try:
            port = com_port(peer.device) if side == "windows" and kind == "pty" else peer.device
            args = ["--port", port, "--before", "no_reset", "--connect-attempts", "1", "flash_id"]
            p = run_linux(*args, cwd=tmp_path) if side == "linux" else run_exe(QUARVEL_EXE, *args, cwd=tmp_path)
            assert p.returncode == 2, p.out
            texts[side] = console_text(p.out, [port])
            # The sync requests did go out on the line.
            assert peer.sent().startswith(b"\xc0\x00\x08")
        finally:
            peer.close()
    assert "No serial data received." in texts["windows"]
    assert texts["windows"] == texts["linux"]


@pytest.fixture
def profile():
    """The prefix's profile folder (wine sets USERPROFILE itself); files put there are
    removed afterwards."""
    users = os.path.join(PREFIX, "drive_c", "users")
    name = next(n for n in sorted(os.listdir(users)) if n != "Public")
    home = os.path.join(users, name)
    made = []

    def put(relative, text):
        path = os.path.join(home, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        made.append(path)

    yield put, "C:\\users\\" + name
    for path in made:
        os.remove(path)


def test_the_per_user_configuration_is_under_appdata(tmp_path, profile):
    put, windows_home = profile
    put(".config/quarvel/quarvel.cfg", "[quarvel]\nconnect_attempts = 5\n")
    put("tox.ini", "[quarvel]\nconnect_attempts = 9\n")
    p = run_exe(QUARVEL_EXE, "version", cwd=tmp_path)
    assert f"Loaded custom configuration from {windows_home}\\tox.ini\r\n" in p.out
    put("AppData/Local/quarvel/quarvel.cfg", "[quarvel]\nconnect_attempts = 3\n")
    p = run_exe(QUARVEL_EXE, "version", cwd=tmp_path)
    assert f"Loaded custom configuration from {windows_home}\\AppData\\Local\\quarvel\\quarvel.cfg\r\n" in p.out
    assert "Default: 3." in run_exe(QUARVEL_EXE, "-h", cwd=tmp_path).out


def test_a_missing_com_port_gets_the_hint(tmp_path):
    p = run_exe(QUARVEL_EXE, "--port", "COM59", "flash_id", cwd=tmp_path)
    assert p.returncode == 2
    assert "Could not open COM59, the port is busy or doesn't exist." in p.out
    assert "Hint: Check if the port is correct and VYN connected" in p.out


def test_the_installed_program_finds_its_stub_files_beside_it(tmp_path, com_port):
    """A copy of the install tree elsewhere still runs the stub, from its own files."""
    install = os.path.dirname(os.path.dirname(QUARVEL_EXE))
    copy = tmp_path / "Quarvel Tools"
    shutil.copytree(install, copy)
    exe = copy / "bin" / os.path.basename(QUARVEL_EXE)
    with start_vynsim("--chip", "vyn71m5") as sim:
        port = com_port(sim.port)
        p = run_exe(str(exe), "--port", port, "--before", "no_reset", "flash_id", cwd=tmp_path)
    assert p.returncode == 0, p.out
    assert "Stub running..." in p.out
    for stub in (copy / "share" / "quarvel" / "stub_flasher").iterdir():
        stub.unlink()
    with start_vynsim("--chip", "vyn71m5") as sim:
        port = com_port(sim.port)
        p = run_exe(str(exe), "--port", port, "--before", "no_reset", "flash_id", cwd=tmp_path)
    assert p.returncode != 0
    assert "stub_flasher" in p.out + p.stderr.decode(errors="replace")


def test_drovik_sends_a_file_through_a_com_port(tmp_path, com_port):
    peer = Peer()
    try:
        port = com_port(peer.name, number=38)
        content = content_of(2 * CHUNK + 100)
        (tmp_path / "image.bin").write_bytes(content)
        env = {"DROVIK_EXTRA_PORTS_TEST": port, "DROVIK_ACK_TIMEOUT_TEST": "5"}
        p = run_exe(DROVIK_EXE, "image.bin", port, cwd=tmp_path, env=env)
        time.sleep(0.05)
        with peer.lock:
            received = bytes(peer.received)
    finally:
        peer.close()
    assert p.returncode == 0, p.out
    lines = p.out.replace("\r\n", "\n").splitlines()
    assert "Starting transmission... File size: [8292 bytes]  | Total chunks: 3" in lines
    assert "Writing (100.0 %) - Sent chunk 3 of 3 [12288 bytes]" in lines
    assert lines.count("VYN71: chunk sent") == 3
    assert "********  Success!  ********" in lines
    assert received == content + bytes(3 * CHUNK - len(content))


def test_drovik_refuses_a_port_that_is_not_listed(tmp_path):
    (tmp_path / "image.bin").write_bytes(b"x")
    p = run_exe(DROVIK_EXE, "image.bin", "COM58", cwd=tmp_path, env={"DROVIK_EXTRA_PORTS_TEST": ""})
    assert p.returncode != 0
    assert "ERROR - Port 'COM58' not found." in p.out


def new_names(folder, before, proc, seconds=60):
    """Waits until names that were not in `before` appear in `folder`; returns them."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        names = sorted(set(os.listdir(folder)) - before)
        if names:
            time.sleep(0.3)  # well inside the run that made them
            return names
        assert proc.poll() is None, proc.returncode
        time.sleep(0.05)
    raise AssertionError("no temporary file appeared in " + folder)


@pytest.mark.parametrize("case", ["hex_conversion", "pending_output"])
def test_ctrl_c_removes_the_temporary_files_and_ends_with_status_130(tmp_path, com_port, windows_temp, case):
    """wine turns SIGINT into the console's Ctrl-C: the registered files go, the report
    is printed, and the status is the one a POSIX shell shows for SIGINT."""
    if case == "hex_conversion":
        # Nothing ever answers, so the run waits with the HEX input converted.
        peer = SilentPeer("pty")
        device, stop, folder, prefix = peer.device, peer.close, windows_temp, "quarvel_"
        (tmp_path / "app.hex").write_text(intel_hex(0x1000, blob(0x300, 7)))
        args = ["--connect-attempts", "0", "write_flash", "0x1000", "app.hex"]
    else:
        # The read's reply never comes, so the output waits under its temporary name.
        sim = start_vynsim("--chip", "vyn71m5", "--drop-reply", "0xd2:1")
        device, stop, folder, prefix = sim.port, sim.stop, str(tmp_path), "dump.bin.tmp-"
        (tmp_path / "quarvel.cfg").write_text("[quarvel]\ntimeout = 60\n")
        args = ["read_flash", "0", "0x10000", "dump.bin"]
    before = set(os.listdir(folder))
    try:
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen([WINE, QUARVEL_EXE, "--port", com_port(device), "--before", "no_reset", *args],
                                    cwd=tmp_path, env=wine_env(), stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            try:
                names = new_names(folder, before, proc)
                assert all(n.startswith(prefix) for n in names), names
                proc.send_signal(signal.SIGINT)
                assert proc.wait(timeout=30) == 130
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            err.seek(0)
            report = err.read().decode(errors="replace")
    finally:
        stop()
    assert set(os.listdir(folder)) == before
    command = "write_flash" if case == "hex_conversion" else "read_flash"
    assert report.endswith(f" stopped while running command {command}:\r\nKeyboard interrupt (SIGINT)\r\n"), report
