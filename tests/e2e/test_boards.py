"""Several boards at once (--ports) against several vynsims: every board written and
proved, a failing board that stops no other, per-board output files, the command-line
errors of a port list, the --json stream of every board with its closing summary, and
the live lines in a real terminal (tmux)."""
import json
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


def board_streams(p, ports):
    """The objects of a --json --ports run by port, checked for its shape: every line one
    object, begin first, each board's objects tagged with its port and ended by exactly one
    result or error, and one summary last (returned with them)."""
    assert p.stdout.endswith("\n"), p.stdout
    objects = [json.loads(line) for line in p.stdout.split("\n")[:-1]]
    assert objects[0]["type"] == "begin" and objects[0]["schema"] == 1
    last = objects[-1]
    assert last["type"] == "summary" and last["exit_status"] == p.returncode, last
    assert [o["type"] for o in objects].count("summary") == 1
    streams = {port: [] for port in ports}
    for o in objects[1:-1]:
        assert o["type"] in ("stage", "progress", "warning", "result", "error"), o
        streams[o["port"]].append(o)
    for port, objs in streams.items():
        ends = [o for o in objs if o["type"] in ("result", "error")]
        assert len(ends) == 1 and ends[0] is objs[-1], (port, objs)
    assert [b["port"] for b in last["boards"]] == list(ports)
    return streams, last


def test_json_streams_every_board_and_ends_with_the_summary(tmp_path):
    img = image(120000, seed=3)
    (tmp_path / "app.bin").write_bytes(img)
    with start_vynsims(3, *SIM, flash_dir=tmp_path) as sims:
        p = run_quarvel("--json", "--ports", ",".join(sims.ports), "write_flash", ADDR, tmp_path / "app.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    streams, last = board_streams(p, sims.ports)
    rows, count = summary(p.stderr)
    assert count == "3 boards: 3 succeeded, 0 failed."
    for i, (port, board) in enumerate(zip(sims.ports, last["boards"])):
        objs = streams[port]
        result = objs[-1]
        assert result["type"] == "result" and result["exit_status"] == 0
        mac = "02:56:59:4e:01:%02x" % (i + 1)
        assert result["values"]["mac"]["mac"] == mac
        assert sum(w["bytes"] for w in result["values"]["written"]) == len(img)
        # The progress of several boards at once arrives whole, each line its board's own.
        assert any(o["type"] == "progress" for o in objs)
        assert board == {"port": port, "chip": rows[port][1], "mac": mac, "result": "ok", "exit_status": 0,
                         "seconds": board["seconds"], "message": None}
        assert rows[port][2] == mac and board["seconds"] > 0
        assert flash(tmp_path, i)[ADDR:ADDR + len(img)] == img


def test_json_names_the_board_that_refused_a_block(tmp_path):
    img = image(200000, seed=2)
    (tmp_path / "app.bin").write_bytes(img)
    fault = lambda i: ["--fail-block", "3:0xC100:all"] if i == 1 else []  # noqa: E731
    with start_vynsims(3, *SIM, flash_dir=tmp_path, each=fault) as sims:
        p = run_quarvel("--json", "--ports", ",".join(sims.ports), "write_flash", ADDR, tmp_path / "app.bin")
    assert p.returncode == 2, p.stdout + p.stderr
    streams, last = board_streams(p, sims.ports)
    bad = sims.ports[1]
    error = streams[bad][-1]
    assert error["type"] == "error" and error["port"] == bad and error["exit_status"] == 2, error
    assert error["message"].startswith("Failed to write compressed data to flash after seq 2 (result was C100")
    assert "A fatal error occurred: " + error["message"] in p.stderr
    assert [streams[sims.ports[i]][-1]["type"] for i in (0, 2)] == ["result", "result"]
    boards = {b["port"]: b for b in last["boards"]}
    assert (boards[bad]["result"], boards[bad]["exit_status"], boards[bad]["message"]) == ("error", 2, error["message"])
    assert [(boards[sims.ports[i]]["result"], boards[sims.ports[i]]["exit_status"]) for i in (0, 2)] == [("ok", 0)] * 2
    rows, count = summary(p.stderr)
    assert count == "3 boards: 2 succeeded, 1 failed." and rows[bad][3] == "failed"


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
