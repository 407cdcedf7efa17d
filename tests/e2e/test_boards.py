"""Several boards at once (--ports) against several vynsims: every board written and
proved, a failing board that stops no other, per-board output files, the command-line
errors of a port list, and the live lines in a real terminal (tmux)."""
import os
import random
import re
import shutil
import subprocess
import time

import pytest

from flash_helper import MB, QUARVEL, run_quarvel
from vynsim_helper import start_vynsim, start_vynsims

ADDR = 0x10000
SIM = ["--chip", "vyn71m5", "--flash-id", "0x1440EF", "--linger", "10"]


def image(n=150000, seed=1):
    return random.Random(seed).randbytes(n)


def flash(tmp_path, i):
    with open(tmp_path / f"board{i + 1}.bin", "rb") as f:
        return f.read()


def summary(out):
    """The rows of the closing table, keyed by port, and its count line (the last line)."""
    lines = out.rstrip("\n").split("\n")
    head = max(i for i, l in enumerate(lines) if l.startswith("PORT "))
    rows = {}
    for line in lines[head + 1:-1]:
        cells = re.split(r"  +", line, maxsplit=5)
        rows[cells[0]] = cells
    return rows, lines[-1]


def board_lines(out, ports):
    """Every line a board printed, by port; every other line must be the banner or summary."""
    by_port = {p: [] for p in ports}
    lines = out.split("\n")
    end = next(i for i, l in enumerate(lines) if l.startswith("PORT "))
    for line in lines[1:end]:
        if not line:
            continue
        port, sep, text = line.partition(": ")
        assert sep and port in by_port, line
        by_port[port].append(text)
    return by_port


def test_every_board_is_written_and_proved(tmp_path):
    img = image()
    (tmp_path / "app.bin").write_bytes(img)
    with start_vynsims(3, *SIM, flash_dir=tmp_path) as sims:
        p = run_quarvel("--ports", ",".join(sims.ports), "write_flash", ADDR, tmp_path / "app.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    for i in range(3):
        assert flash(tmp_path, i)[ADDR:ADDR + len(img)] == img
    lines = board_lines(p.stdout, sims.ports)
    for port in sims.ports:
        assert "Hash of data verified." in lines[port]
        assert lines[port][-1] == "Hard resetting via RTS pin..."
    rows, count = summary(p.stdout)
    assert count == "3 boards: 3 succeeded, 0 failed."
    assert [rows[port][:4] for port in sims.ports] == [
        [port, "VYN71-M5", "02:56:59:4e:01:%02x" % (i + 1), "ok"] for i, port in enumerate(sims.ports)]


def test_a_board_that_refuses_a_block_stops_no_other(tmp_path):
    img = image(200000, seed=2)
    (tmp_path / "app.bin").write_bytes(img)
    # The second board refuses its third data block on every try.
    fault = lambda i: ["--fail-block", "3:0xC100:all"] if i == 1 else []  # noqa: E731
    with start_vynsims(3, *SIM, flash_dir=tmp_path, each=fault) as sims:
        p = run_quarvel("--ports", ",".join(sims.ports), "write_flash", ADDR, tmp_path / "app.bin")
    assert p.returncode == 2, p.stdout + p.stderr
    assert flash(tmp_path, 0)[ADDR:ADDR + len(img)] == img
    assert flash(tmp_path, 2)[ADDR:ADDR + len(img)] == img
    assert flash(tmp_path, 1)[ADDR:ADDR + len(img)] != img
    rows, count = summary(p.stdout)
    assert count == "3 boards: 2 succeeded, 1 failed."
    bad = rows[sims.ports[1]]
    assert bad[3] == "failed" and bad[5].startswith("Failed to write compressed data to flash after seq 2 (result was C100"), bad
    assert [rows[sims.ports[i]][3] for i in (0, 2)] == ["ok", "ok"]
    assert "A fatal error occurred: " in "\n".join(board_lines(p.stdout, sims.ports)[sims.ports[1]])


def test_a_port_that_is_gone_fails_alone_with_its_own_status(tmp_path):
    img = image(30000, seed=5)
    (tmp_path / "app.bin").write_bytes(img)
    gone = str(tmp_path / "ttyGONE0")
    with start_vynsims(1, *SIM, flash_dir=tmp_path) as sims:
        p = run_quarvel("--ports", f"{gone},{sims.ports[0]}", "write_flash", ADDR, tmp_path / "app.bin")
    # A port that cannot be opened ends its board as a run on it alone would: status 2.
    assert p.returncode == 2, p.stdout + p.stderr
    assert flash(tmp_path, 0)[ADDR:ADDR + len(img)] == img
    rows, count = summary(p.stdout)
    assert rows[gone][3] == "failed" and rows[gone][5] == f"Could not open {gone}, the port is busy or doesn't exist."
    assert rows[sims.ports[0]][3] == "ok"
    assert count == "2 boards: 1 succeeded, 1 failed."


def test_each_board_reads_into_its_own_file(tmp_path):
    contents = [image(8192, seed=10 + i) + b"\xff" * (MB - 8192) for i in range(2)]
    for i, c in enumerate(contents):
        (tmp_path / f"board{i + 1}.bin").write_bytes(c)
    with start_vynsims(2, *SIM, flash_dir=tmp_path) as sims, \
            start_vynsim("--rfc2217", "0", *SIM, "--flash-file", tmp_path / "board3.bin") as url_sim:
        (tmp_path / "board3.bin").write_bytes(b"")
        ports = sims.ports + [url_sim.port]
        p = run_quarvel("--ports", ",".join(ports), "read_flash", 0, 8192, tmp_path / "out-{port}.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    for i in range(2):
        assert (tmp_path / f"out-{os.path.basename(sims.ports[i])}.bin").read_bytes() == contents[i][:8192]
    host_port = url_sim.port.split("://")[1].replace(":", "_")
    assert (tmp_path / f"out-{host_port}.bin").read_bytes() == b"\xff" * 8192


def test_a_pattern_names_the_boards_behind_it(tmp_path):
    img = image(40000, seed=3)
    (tmp_path / "app.bin").write_bytes(img)
    with start_vynsims(2, *SIM, flash_dir=tmp_path) as sims:
        for i, port in enumerate(sims.ports):
            os.symlink(port, tmp_path / f"ttyTEST{i}")
        p = run_quarvel("--ports", str(tmp_path / "ttyTEST*"), "read_mac")
    assert p.returncode == 0, p.stdout + p.stderr
    rows, count = summary(p.stdout)
    assert sorted(rows) == [str(tmp_path / "ttyTEST0"), str(tmp_path / "ttyTEST1")]
    assert count == "2 boards: 2 succeeded, 0 failed."


@pytest.mark.parametrize("args, message", [
    (["--port", "/dev/null", "--ports", "/dev/a,/dev/b", "chip_id"], "argument --ports: not allowed with argument"),
    (["--ports", "/dev/a,/dev/b", "read_flash", "0", "16", "out.bin"], "the name needs {port}"),
    (["--ports", "/dev/a,/dev/b", "dump_mem", "0", "16", "out.bin"], "the name needs {port}"),
    (["--ports", "/dev/a/tty0,/dev/b/tty0", "read_flash", "0", "16", "{port}"], "both give {port} tty0"),
    (["--ports", "/nonexistent/tty*", "chip_id"], "/nonexistent/tty* matches no port"),
    (["--ports", "/dev/a,", "chip_id"], "empty item"),
])
def test_port_list_errors_are_command_line_errors(tmp_path, args, message):
    p = run_quarvel(*args)
    assert p.returncode == 2, p.stdout + p.stderr
    assert message in p.stderr.splitlines()[-1], p.stderr
    assert p.stderr.startswith("usage: quarvel ")
    assert "PORT" not in p.stdout  # nothing was started


def run_in_tmux(tmp_path, ports, rows):
    """Runs a write to `ports` in a tmux pane of 100 columns and `rows` rows; the screens
    seen while it ran, the final screen, everything written and the exit status line."""
    session = f"quarvel-boards-{os.getpid()}-{rows}"
    done = tmp_path / f"done-{rows}"
    cmd = (f"{QUARVEL} --ports {','.join(ports)} write_flash {ADDR:#x} {tmp_path / 'app.bin'}; "
           f"echo status=$? > {done}; sleep 60")
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "100", "-y", str(rows), cmd], check=True)
    try:
        screens = []
        deadline = time.monotonic() + 60
        while not done.exists() and time.monotonic() < deadline:
            screens.append(subprocess.run(["tmux", "capture-pane", "-p", "-t", session],
                                          capture_output=True, text=True).stdout)
            time.sleep(0.2)
        time.sleep(0.3)
        final = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True, text=True).stdout
        # The screen and the lines that scrolled off it.
        history = subprocess.run(["tmux", "capture-pane", "-p", "-S", "-", "-t", session], capture_output=True,
                                 text=True).stdout
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session])
    return screens, final, history, done.read_text().strip()


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
def test_terminal_shows_one_live_line_per_board(tmp_path):
    img = image(60000, seed=4)
    (tmp_path / "app.bin").write_bytes(img)
    with start_vynsims(3, *SIM, "--pace", flash_dir=tmp_path) as sims:
        screens, final, history, status = run_in_tmux(tmp_path, sims.ports, 30)
    assert status == "status=0"
    # While writing: the banner, then exactly one line per board with its chip and percent.
    live = [s for s in screens if re.search(r"Writing at .* \d+ %", s)]
    assert live, screens[-1:]
    for screen in live:
        lines = [l for l in screen.split("\n") if l.strip()]
        assert lines[0].startswith("quarvel v")
        assert [l.split()[0] for l in lines[1:4]] == sims.ports, screen
        assert all("VYN71-M5" in l for l in lines[1:4] if "connecting" not in l), screen
    # At the end: the live lines say done and the summary is the last thing on screen.
    lines = [l.rstrip() for l in final.split("\n") if l.strip()]
    assert [l.split()[:3] for l in lines[1:4]] == [[p, "VYN71-M5", "done"] for p in sims.ports], final
    assert lines[-1] == "3 boards: 3 succeeded, 0 failed.", final
    assert "Hash of data verified" not in history, history
    for i in range(3):
        assert flash(tmp_path, i)[ADDR:ADDR + len(img)] == img


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
def test_more_boards_than_the_terminal_has_rows_get_prefixed_lines(tmp_path):
    (tmp_path / "app.bin").write_bytes(image(20000, seed=6))
    with start_vynsims(3, *SIM, flash_dir=tmp_path) as sims:
        _, final, history, status = run_in_tmux(tmp_path, sims.ports, 4)
    assert status == "status=0"
    lines = [l.rstrip() for l in final.split("\n") if l.strip()]
    assert lines[-1] == "3 boards: 3 succeeded, 0 failed.", final
    for port in sims.ports:
        assert f"{port}: Hash of data verified." in history, history
