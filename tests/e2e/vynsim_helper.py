"""Starting and stopping the virtual chip from tests.

    with start_vynsim("--chip", "vyn71m5") as sim:
        run_quarvel("--port", sim.port, "flash_id")

`sim.port` is the pseudo-terminal path, or the "rfc2217://127.0.0.1:N" URL
with --rfc2217 0. The simulator also ends by itself when its client has gone
(after --linger seconds) or after --idle-timeout seconds without traffic, so
a test that forgets to stop it leaves nothing behind for long.
"""
import os
import shutil
import signal
import struct
import subprocess
import threading
import time


def vynsim_binary():
    path = os.environ.get("VYNSIM_BIN")
    if path:
        return path
    build = os.environ.get("QUARVEL_BUILD_DIR")
    if build and os.path.exists(os.path.join(build, "vynsim")):
        return os.path.join(build, "vynsim")
    found = shutil.which("vynsim")
    if found:
        return found
    raise RuntimeError("VYNSIM_BIN is not set")


class VynSim:
    def __init__(self, args, startup_timeout=10.0):
        self.args = [str(a) for a in args]
        self.proc = subprocess.Popen([vynsim_binary()] + self.args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = None
        self._stderr = b""
        line = self._read_first_line(startup_timeout)
        if not line:
            err = self._collect_stderr()
            self.stop()
            raise RuntimeError("vynsim did not start: " + err)
        self.port = line

    def _read_first_line(self, timeout):
        result = []

        def reader():
            result.append(self.proc.stdout.readline())

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        t.join(timeout)
        if not result:
            return None
        return result[0].decode().strip()

    def _collect_stderr(self):
        try:
            self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            return ""
        return self.proc.stderr.read().decode(errors="replace")

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=10.0):
        """Waits for the simulator to end on its own; returns its exit status."""
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_vynsim(*args, startup_timeout=10.0):
    """Starts vynsim with the given options; the result's `port` is what to open."""
    return VynSim(args, startup_timeout)


# A minimal peer of the protocol, for tests that talk to vynsim directly.

def slip_encode(packet):
    return b"\xc0" + packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


class SlipReader:
    def __init__(self, port):
        self.port = port
        self.buf = bytearray()

    def frame(self, timeout=3.0):
        """Next whole frame (escapes removed); raises TimeoutError."""
        deadline = time.monotonic() + timeout
        while True:
            start = self.buf.find(b"\xc0")
            if start >= 0:
                end = self.buf.find(b"\xc0", start + 1)
                if end > start + 1:
                    raw = bytes(self.buf[start + 1:end])
                    del self.buf[:end]
                    return raw.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")
                if end == start + 1:
                    del self.buf[:start + 1]
                    continue
            if time.monotonic() > deadline:
                raise TimeoutError("no frame from vynsim")
            data = self.port.read(max(1, self.port.in_waiting))
            self.buf += data


SYNC_DATA = b"\x07\x07\x12\x20" + b"\x55" * 32


class Peer:
    """Sends requests and reads replies over an open pyserial port."""

    def __init__(self, port):
        self.port = port
        self.reader = SlipReader(port)

    def send(self, op, data=b"", chk=0):
        self.port.write(slip_encode(struct.pack("<BBHI", 0, op, len(data), chk) + data))

    def reply(self, timeout=3.0):
        f = self.reader.frame(timeout)
        _, op, _, value = struct.unpack("<BBHI", f[:8])
        return op, value, f[8:]

    def command(self, op, data=b"", chk=0, timeout=3.0):
        self.send(op, data, chk)
        return self.reply(timeout)

    def sync(self):
        self.send(0x08, SYNC_DATA)
        return [self.reply() for _ in range(8)]

    def read_reg(self, addr):
        _, value, data = self.command(0x0A, struct.pack("<I", addr))
        assert data[0] == 0, data
        return value


class VynSims:
    """Several simulators started together; `ports` in the order started."""

    def __init__(self, sims):
        self.sims = sims
        self.ports = [s.port for s in sims]

    def stop(self):
        for s in self.sims:
            s.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_vynsims(count, *args, flash_dir=None, each=None, startup_timeout=10.0):
    """Starts `count` simulators with the same options, each with its own MAC address and,
    with `flash_dir`, its own flash file board1.bin, board2.bin, ... there. `each(i)` (from
    0) gives further options for one of them, such as a fault."""
    sims = []
    try:
        for i in range(count):
            own = ["--mac", "02:56:59:4e:%02x:%02x" % ((i + 1) >> 8 | 1, (i + 1) & 0xFF)]
            if flash_dir:
                own += ["--flash-file", os.path.join(flash_dir, f"board{i + 1}.bin")]
            sims.append(VynSim(own + [str(a) for a in args] + list(each(i) if each else []), startup_timeout))
    except BaseException:
        for s in sims:
            s.stop()
        raise
    return VynSims(sims)
