"""End-to-end behaviour of the serial link: ports that cannot be opened and a port
that disappears in the middle of a command."""
import os
import pty
import select
import subprocess
import threading
import time
import tty

QUARVEL = os.environ.get("QUARVEL_BIN", "quarvel")


def run(*args, timeout=60):
    return subprocess.run([QUARVEL, *args], capture_output=True, text=True, timeout=timeout)


def test_missing_port_gives_message_and_hint():
    r = run("--port", "/dev/ttyQUARVELMISSING", "--chip", "vyn71", "read_mem", "0x40001000")
    assert r.returncode == 2
    assert (
        "\nA fatal error occurred: Could not open /dev/ttyQUARVELMISSING, the port is busy or doesn't exist.\n"
        "(Cannot open /dev/ttyQUARVELMISSING: [Errno 2] No such file or directory)\n"
        "\nHint: Check if the port is correct and VYN connected\n" in r.stdout
    ), r.stdout


def test_non_serial_device_is_refused():
    r = run("--port", "/dev/null", "--chip", "vyn71", "read_mem", "0x40001000")
    assert r.returncode == 2
    assert "Could not open /dev/null, the port is busy or doesn't exist.\n(" in r.stdout
    assert "not a serial port" in r.stdout
    assert "Hint:" not in r.stdout, r.stdout  # the port exists: its name is not the fault


def slip_packets(data, state):
    """Yields whole SLIP packets from `data`, keeping partial state between calls."""
    for b in data:
        if state["packet"] is None:
            if b == 0xC0:
                state["packet"] = bytearray()
        elif state["esc"]:
            state["packet"].append(0xC0 if b == 0xDC else 0xDB)
            state["esc"] = False
        elif b == 0xDB:
            state["esc"] = True
        elif b == 0xC0:
            if state["packet"]:
                yield bytes(state["packet"])
                state["packet"] = None
        else:
            state["packet"].append(b)


def frame(packet):
    return b"\xc0" + packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def requests_after_sync(master, stop=None):
    """Answers synchronisation like a ROM and yields every other request packet; ends
    when the line stays silent for 30 s or `stop` is set."""
    state = {"packet": None, "esc": False}
    while stop is None or not stop.is_set():
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            return
        try:
            data = os.read(master, 4096)
        except OSError:
            # No slave open yet: the master reads as hung up until quarvel opens the port,
            # and spinning here would starve quarvel on a machine with few cores.
            time.sleep(0.005)
            continue
        for p in slip_packets(data, state):
            if len(p) < 8:
                continue
            if p[1] == 0x08:
                reply = frame(bytes([1, 0x08, 2, 0]) + (0x20120707).to_bytes(4, "little") + b"\0\0")
                os.write(master, reply * 8)
                continue
            yield p


def vanishing_chip(master, done):
    """Answers synchronisation like a ROM, then disappears at the first other request."""
    try:
        next(requests_after_sync(master), None)
    finally:
        os.close(master)
        done.set()


def test_port_vanishing_mid_command_is_a_serial_error_not_a_hang():
    master, slave = pty.openpty()
    tty.setraw(master)
    name = os.ttyname(slave)
    os.close(slave)
    done = threading.Event()
    t = threading.Thread(target=vanishing_chip, args=(master, done), daemon=True)
    t.start()
    # Three attempts: on a loaded machine this thread may answer a synchronisation late.
    r = run("--port", name, "--chip", "vyn71", "--before", "no_reset", "--connect-attempts", "3",
            "read_mem", "0x40001000", timeout=60)
    assert done.is_set(), (r.returncode, r.stdout, r.stderr)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert "A serial exception error occurred: " in r.stdout + r.stderr, (r.stdout, r.stderr)


def crash_looping_chip(master, stop):
    """Answers synchronisation like a ROM; at the first other request it begins a reply
    and then boot-loops, printing its crash report without end."""
    report = b"Guru Meditation Error: Core 0 panic'ed (LoadProhibited). Exception was unhandled.\r\nRebooting...\r\n"
    try:
        for p in requests_after_sync(master, stop):
            os.write(master, b"\xc0\x01" + bytes([p[1]]))
            while not stop.is_set():
                _, writable, _ = select.select([], [master], [], 0.5)
                if writable:
                    os.write(master, report)
            return
    except OSError:
        return
    finally:
        os.close(master)


def test_reply_that_never_ends_is_cut_at_the_time_out_with_the_crash_report():
    master, slave = pty.openpty()
    tty.setraw(master)
    name = os.ttyname(slave)
    os.close(slave)
    stop = threading.Event()
    t = threading.Thread(target=crash_looping_chip, args=(master, stop), daemon=True)
    t.start()
    try:
        r = run("--port", name, "--chip", "vyn71", "--before", "no_reset", "--connect-attempts", "1",
                "read_mem", "0x40001000", timeout=60)
    finally:
        stop.set()
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert "A fatal error occurred: Guru Meditation Error detected (LoadProhibited)" in r.stdout, r.stdout
