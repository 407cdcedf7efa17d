"""drovik end to end: the real program sends files to a device played by a
pseudo-terminal peer that echoes log lines and acknowledges chunks."""

import os
import re
import select
import subprocess
import threading
import time
import tty

import pytest

CHUNK = 4096
ACK = b"LOG(1) chunk sent END\r\n"
TIMING = re.compile(r"DEBUG - Total execution time: \[ \d+:\d+\.\d \]    \(\d+\.\d sec\)")


def drovik_bin():
    path = os.environ.get("DROVIK_BIN") or os.path.join(os.environ.get("QUARVEL_BUILD_DIR", ""), "drovik")
    assert os.access(path, os.X_OK), f"drovik binary not found at {path!r} (set DROVIK_BIN)"
    return path


class Peer:
    """The device: reads what drovik writes and answers every complete chunk.

    lines_before: extra log lines sent before the acknowledgement of each chunk.
    answers: chunk number (from 1) -> the lines sent for it instead of the
    acknowledgement (an empty list leaves the chunk unacknowledged).
    hang_up_after: close the device side once that many chunks arrived.
    """

    def __init__(self, lines_before=(), answers=None, hang_up_after=None):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.name = os.ttyname(self.slave)
        self.lines_before = list(lines_before)
        self.answers = answers or {}
        self.hang_up_after = hang_up_after
        self.received = bytearray()
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        answered = 0
        while not self.stopping.is_set():
            if self.master is None:
                return
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if not ready:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                continue  # drovik has not opened its side yet, or closed it
            with self.lock:
                self.received += data
                chunks = len(self.received) // CHUNK
            while answered < chunks:
                answered += 1
                if self.hang_up_after is not None and answered >= self.hang_up_after:
                    os.close(self.master)
                    self.master = None
                    return
                for line in self.lines_before:
                    os.write(self.master, line)
                for line in self.answers.get(answered, [ACK]):
                    os.write(self.master, line)

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        if self.master is not None:
            os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def peer_factory():
    peers = []

    def make(**kwargs):
        peer = Peer(**kwargs)
        peers.append(peer)
        return peer

    yield make
    for peer in peers:
        peer.close()


def run_drovik(args, extra_ports=(), ack_timeout="2", timeout=120, cwd=None):
    env = dict(os.environ)
    env["DROVIK_EXTRA_PORTS_TEST"] = ":".join(extra_ports)
    env["DROVIK_ACK_TIMEOUT_TEST"] = ack_timeout
    start = time.monotonic()
    proc = subprocess.run([drovik_bin(), *args], capture_output=True, timeout=timeout, env=env, cwd=cwd)
    proc.seconds = time.monotonic() - start
    proc.out = proc.stdout.decode()
    proc.err = proc.stderr.decode()
    return proc


def send(tmp_path, peer, content, **kwargs):
    path = tmp_path / "image.bin"
    path.write_bytes(content)
    proc = run_drovik([str(path), peer.name], extra_ports=[peer.name], **kwargs)
    time.sleep(0.05)  # let the last bytes reach the peer
    with peer.lock:
        proc.received = bytes(peer.received)
    return proc


def sender_lines(out):
    """The lines of the sending side: without the reader's farewell, whose place
    is not fixed, and with the timing line checked and dropped."""
    lines = [line for line in out.splitlines() if not line.startswith("DEBUG - (read_logs)")]
    assert TIMING.fullmatch(lines[-1]), lines[-1]
    return lines[:-1]


def content_of(size):
    return bytes((1 + i * 7) % 256 for i in range(size))  # every byte value, line-control ones included


BANNER = "*" * 44
CLOSING = ["DEBUG - Closing serial connection...", "DEBUG - Serial connection closed. Exiting."]
SUCCESS = ["*" * 28, "********  Success!  ********", "*" * 28]


def test_three_chunks_all_acknowledged(tmp_path, peer_factory):
    content = content_of(3 * CHUNK)
    proc = send(tmp_path, peer_factory(), content)
    assert proc.returncode == 0, proc.out
    assert sender_lines(proc.out) == [
        BANNER,
        "Starting transmission... File size: [12288 bytes]  | Total chunks: 3",
        BANNER,
        "Writing (33.3 %) - Sent chunk 1 of 3 [4096 bytes]",
        "VYN71: chunk sent",
        "Writing (66.6 %) - Sent chunk 2 of 3 [8192 bytes]",
        "VYN71: chunk sent",
        "Writing (100.0 %) - Sent chunk 3 of 3 [12288 bytes]",
        "VYN71: chunk sent",
        *SUCCESS,
        *CLOSING,
    ]
    assert proc.received == content
    assert proc.err == ""


def test_5000_bytes_go_as_two_chunks_the_second_padded(tmp_path, peer_factory):
    content = content_of(5000)
    proc = send(tmp_path, peer_factory(), content)
    assert proc.returncode == 0, proc.out
    assert "File size: [5000 bytes]  | Total chunks: 2" in proc.out
    assert "Writing (50.0 %) - Sent chunk 1 of 2 [4096 bytes]" in proc.out
    assert "Writing (100.0 %) - Sent chunk 2 of 2 [8192 bytes]" in proc.out
    assert proc.received == content + bytes(3192)


def test_empty_file_sends_nothing_and_is_incomplete(tmp_path, peer_factory):
    proc = send(tmp_path, peer_factory(), b"")
    assert proc.returncode == 1
    assert sender_lines(proc.out) == [
        BANNER,
        "Starting transmission... File size: [0 bytes]  | Total chunks: 0",
        BANNER,
        BANNER,
        "ERROR - Download incomplete (0.00 %)",
        BANNER,
        *CLOSING,
    ]
    assert proc.received == b""


@pytest.mark.parametrize("lost, sent, share", [(2, 2, "33.33"), (3, 3, "66.67")], ids=["middle", "last"])
def test_lost_acknowledgement_is_incomplete(tmp_path, peer_factory, lost, sent, share):
    proc = send(tmp_path, peer_factory(answers={lost: []}), content_of(3 * CHUNK))
    assert proc.returncode == 1
    lines = sender_lines(proc.out)
    assert lines[-6:] == [
        "ERROR - No response received. Exiting...",
        BANNER,
        f"ERROR - Download incomplete ({share} %)",
        BANNER,
        *CLOSING,
    ]
    assert f"Sent chunk {sent} of 3" in lines[-7]
    assert "Success!" not in proc.out
    assert len(proc.received) == sent * CHUNK  # nothing re-sent, nothing sent past the loss
    assert 1.5 < proc.seconds < 60


def test_device_lines_are_trimmed_and_only_the_literal_text_acknowledges(tmp_path, peer_factory):
    peer = peer_factory(lines_before=[b"ab\n", "\u00e4\u00f6\u00fc\u20ac\u00df\u00e9\u00e8 wide \u00e4\u00f6\u00fc\u00df\n".encode()],
                        answers={2: [b"ABCDEFGchunk 3 sentWXYZ\n"]})
    proc = send(tmp_path, peer, content_of(2 * CHUNK))
    assert proc.returncode == 1
    lines = proc.out.splitlines()
    assert lines.count("VYN71: ") == 2  # a two-character line leaves nothing to show
    assert lines.count("VYN71:  wide ") == 2  # characters, not bytes, are dropped
    assert "VYN71: chunk 3 sent" in lines
    assert "ERROR - Download incomplete (50.00 %)" in lines


def test_undecodable_line_is_reported_and_reading_goes_on(tmp_path, peer_factory):
    peer = peer_factory(lines_before=[b"ABCDEFG\xff\xfeWXYZ\n"])
    proc = send(tmp_path, peer, content_of(2 * CHUNK))
    assert proc.returncode == 0, proc.out
    report = "ERROR - (read_logs) Exception:    (DecodeError) invalid UTF-8 byte 0xff at position 7"
    assert proc.out.splitlines().count(report) == 2
    assert "********  Success!  ********" in proc.out


def test_device_closing_mid_transfer_ends_at_once(tmp_path, peer_factory):
    peer = peer_factory(hang_up_after=2)
    proc = send(tmp_path, peer, content_of(3 * CHUNK), ack_timeout="120")
    assert proc.returncode == 1
    assert proc.seconds < 30  # the sender does not sit out the acknowledgement time-out
    assert re.search(r"^ERROR - \(read_logs\) serial connection interrupted\. Error info:    \S", proc.out, re.M)
    lines = sender_lines(proc.out)
    assert lines[-4:] == [
        BANNER,
        "ERROR - Download incomplete (33.33 %)",
        BANNER,
        "DEBUG - [Serial connection already closed.] Exiting.",
    ]
    assert "No response" not in proc.out


def test_missing_file_is_a_transmit_error(tmp_path, peer_factory):
    peer = peer_factory()
    missing = tmp_path / "none.bin"
    proc = run_drovik([str(missing), peer.name], extra_ports=[peer.name])
    assert proc.returncode == 1
    assert sender_lines(proc.out) == [
        "*" * 46,
        f"ERROR - An error occurred while transmitting: cannot open '{missing}': No such file or directory",
        "*" * 46,
        *CLOSING,
    ]


@pytest.mark.parametrize("args", [[], ["image.bin"]], ids=["nothing", "file-only"])
def test_without_a_port_prints_usage_and_touches_nothing(tmp_path, args):
    proc = run_drovik(args, cwd=tmp_path)
    assert proc.returncode == 2
    assert proc.out == ""
    assert proc.err == "usage: drovik [file [port]]\n"


def test_port_not_enumerated_or_in_other_case_is_not_found(tmp_path, peer_factory):
    peer = peer_factory()
    content = tmp_path / "image.bin"
    content.write_bytes(content_of(10))
    for name in ["/dev/ttyDROVIKNONE", peer.name.upper()]:
        proc = run_drovik([str(content), name], extra_ports=[peer.name])
        assert proc.returncode == 1
        assert proc.out == f"ERROR - Port '{name}' not found.\n"
    # Listed nowhere, not even a pseudo-terminal that exists.
    proc = run_drovik([str(content), peer.name])
    assert proc.returncode == 1
    assert proc.out == f"ERROR - Port '{peer.name}' not found.\n"
    assert peer.received == b""


def test_port_that_cannot_be_opened(tmp_path):
    name = "/dev/drovik-listed-but-missing"
    proc = run_drovik([str(tmp_path / "image.bin"), name], extra_ports=[name])
    assert proc.returncode == 1
    lines = proc.out.splitlines()
    assert lines[0] == f"ERROR - Could not open {name}: No such file or directory"
    assert TIMING.fullmatch(lines[1]) and len(lines) == 2


def test_a_port_held_by_another_program_is_busy(tmp_path, peer_factory):
    import fcntl
    peer = peer_factory()
    content = tmp_path / "image.bin"
    content.write_bytes(content_of(10))
    holder = os.open(peer.name, os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        proc = run_drovik([str(content), peer.name], extra_ports=[peer.name])
    finally:
        os.close(holder)
    assert proc.returncode == 1
    lines = proc.out.splitlines()
    assert lines[0] == f"ERROR - Could not open {peer.name}: the port is in use by another program"
    assert TIMING.fullmatch(lines[1]) and len(lines) == 2
    assert peer.received == b""


def test_two_senders_on_one_port_do_not_interleave(tmp_path, peer_factory):
    # The device never acknowledges, so the first sender holds the port for its
    # whole wait while the second one tries.
    peer = peer_factory(answers={1: []})
    first, second = tmp_path / "a.bin", tmp_path / "b.bin"
    first.write_bytes(b"\xaa" * (3 * CHUNK))
    second.write_bytes(b"\x55" * (3 * CHUNK))
    env = dict(os.environ, DROVIK_EXTRA_PORTS_TEST=peer.name, DROVIK_ACK_TIMEOUT_TEST="3")
    procs = []
    for f in (first, second):
        procs.append(subprocess.Popen([drovik_bin(), str(f), peer.name], stdout=subprocess.PIPE, env=env))
        time.sleep(0.3)
    outs = [p.communicate(timeout=60)[0].decode() for p in procs]
    time.sleep(0.05)
    with peer.lock:
        received = bytes(peer.received)
    assert [p.returncode for p in procs] == [1, 1], outs
    assert "ERROR - No response received. Exiting..." in outs[0]
    assert outs[1].startswith(f"ERROR - Could not open {peer.name}: the port is in use by another program\n")
    assert received == b"\xaa" * CHUNK


def test_an_empty_file_argument_sends_the_default_file(tmp_path, peer_factory):
    peer = peer_factory()
    content = content_of(CHUNK)
    (tmp_path / "rx9.bin").write_bytes(content)
    proc = run_drovik(["", peer.name], extra_ports=[peer.name], cwd=tmp_path)
    time.sleep(0.05)
    assert proc.returncode == 0, proc.out
    assert "File size: [4096 bytes]  | Total chunks: 1" in proc.out
    with peer.lock:
        assert bytes(peer.received) == content


def test_a_surplus_acknowledgement_does_not_count_for_the_next_chunk(tmp_path, peer_factory):
    peer = peer_factory(answers={1: [ACK + ACK], 2: []})
    proc = send(tmp_path, peer, content_of(2 * CHUNK))
    assert proc.returncode == 1
    assert proc.out.count("VYN71: chunk sent") == 2
    assert "ERROR - No response received. Exiting..." in proc.out
    assert "ERROR - Download incomplete (50.00 %)" in proc.out
