"""A run ended by a signal leaves no temporary file behind: neither an Intel HEX
conversion nor the file an output is written to before it takes its name. SIGINT
reports the interrupt; every such signal still ends the process as that signal."""
import os
import signal
import subprocess
import time
import tty

import pytest

from flash_helper import QUARVEL, start_chip


def hex_file(path, data, address=0):
    lines = [":02000004%04X%02X" % (address >> 16, (-(2 + 4 + (address >> 24) + ((address >> 16) & 0xFF))) & 0xFF)]
    for i in range(0, len(data), 16):
        chunk = data[i:i + 16]
        a = (address + i) & 0xFFFF
        rec = bytes([len(chunk), a >> 8, a & 0xFF, 0]) + chunk
        lines.append(":" + rec.hex().upper() + "%02X" % ((-sum(rec)) & 0xFF))
    lines.append(":00000001FF")
    path.write_text("\n".join(lines) + "\n")


def start(args, env):
    full = dict(os.environ)
    full.update(env)
    return subprocess.Popen([QUARVEL, *[str(a) for a in args]], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=full)


def wait_for_files(folder, proc, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        names = os.listdir(folder)
        if names:
            time.sleep(0.2)  # well inside the run that made them
            return names
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.02)
    raise AssertionError("no temporary file appeared")


def ended_by(proc, sig):
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == -sig, (proc.returncode, out, err)
    return err


SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
def test_signal_while_connecting_removes_the_hex_conversion(tmp_path, sig):
    hex_file(tmp_path / "app.hex", os.urandom(300), 0x1000)
    temp = tmp_path / "temp"
    temp.mkdir()
    master, slave = os.openpty()  # a port on which nothing ever answers
    tty.setraw(slave)
    try:
        proc = start(["--port", os.ttyname(slave), "--before", "no_reset", "--connect-attempts", "0", "write_flash",
                      "0x1000", tmp_path / "app.hex"], {"TMPDIR": str(temp)})
        names = wait_for_files(temp, proc)
        assert names[0].startswith("quarvel_") and names[0].endswith(".bin"), names
        err = ended_by(proc, sig)
    finally:
        os.close(master)
        os.close(slave)
    assert os.listdir(temp) == []
    if sig == signal.SIGINT:
        assert err.endswith("\nquarvel v4.7.0 stopped while running command write_flash:\n"
                            "Keyboard interrupt (SIGINT)\n"), err
    else:
        assert "Keyboard interrupt" not in err


@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
def test_signal_during_read_flash_removes_its_pending_output(vynsim, tmp_path, sig):
    chip = start_chip(vynsim, tmp_path, "--drop-reply", "0xd2:1")  # the read's reply never comes
    (tmp_path / "slow.cfg").write_text("[quarvel]\ntimeout = 60\n")
    out = tmp_path / "out"
    out.mkdir()
    proc = start(["--port", chip.port, "read_flash", "0", "0x10000", out / "dump.bin"],
                 {"QUARVEL_CFGFILE": str(tmp_path / "slow.cfg")})
    names = wait_for_files(out, proc)
    assert names[0].startswith("dump.bin.tmp-"), names
    err = ended_by(proc, sig)
    assert os.listdir(out) == []
    assert ("Keyboard interrupt (SIGINT)" in err) == (sig == signal.SIGINT)


def test_an_ignored_signal_stays_ignored(tmp_path):
    # nohup and background jobs start programs with signals ignored; quarvel keeps them so.
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        proc = subprocess.Popen([QUARVEL, "--port", os.ttyname(slave), "--before", "no_reset", "--connect-attempts",
                                 "0", "chip_id"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        time.sleep(1)
        proc.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        assert proc.poll() is None
        proc.terminate()
        proc.communicate(timeout=20)
        assert proc.returncode == -signal.SIGTERM
    finally:
        os.close(master)
        os.close(slave)
