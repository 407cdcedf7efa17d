"""vynsim seen from outside: its pty and RFC 2217 sides, driven by pyserial."""
import base64
import json
import os
import struct
import time

import pytest
import serial

from vynsim_helper import Peer, slip_encode

STUB_DIR = os.path.join(os.environ.get("QUARVEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "src", "quarvel", "targets", "stub_flasher")


def upload_stub(peer, chip_suffix):
    with open(os.path.join(STUB_DIR, "stub_flasher_%s.json" % chip_suffix)) as f:
        stub = json.load(f)
    for seg, addr in ((stub["text"], stub["text_start"]), (stub["data"], stub["data_start"])):
        data = base64.b64decode(seg)
        blocks = (len(data) + 0x17FF) // 0x1800
        _, _, st = peer.command(0x05, struct.pack("<IIII", len(data), blocks, 0x1800, addr))
        assert st[0] == 0
        for i in range(blocks):
            part = data[i * 0x1800:(i + 1) * 0x1800]
            chk = 0xEF
            for b in part:
                chk ^= b
            _, _, st = peer.command(0x07, struct.pack("<IIII", len(part), i, 0, 0) + part, chk)
            assert st[0] == 0
    _, _, st = peer.command(0x06, struct.pack("<II", 0, stub["entry"]))
    assert st[0] == 0
    return peer.reader.frame()


def classic_reset(port, delay=0.05):
    port.dtr = False
    port.rts = True
    time.sleep(0.1)
    port.dtr = True
    port.rts = False
    time.sleep(delay)
    port.dtr = False


def read_for(port, seconds):
    end = time.monotonic() + seconds
    buf = b""
    while time.monotonic() < end:
        buf += port.read(max(1, port.in_waiting))
    return buf


def open_rfc2217(url):
    return serial.serial_for_url(url, 115200, timeout=0.1)


def test_pty_serves_sync_and_ends_when_client_leaves(vynsim):
    sim = vynsim("--chip", "vyn71t4", "--linger", "0.3")
    assert sim.port.startswith("/dev/")
    with serial.Serial(sim.port, 115200, timeout=1) as p:
        replies = Peer(p).sync()
        assert len(replies) == 8 and all(value != 0 for _, value, _ in replies)
        assert Peer(p).read_reg(0x40001000) == 0x000007C6
    assert sim.wait(5) == 0


def test_rfc2217_reset_with_strap_enters_download_mode(vynsim):
    sim = vynsim("--rfc2217", "0", "--chip", "vyn71m5")
    assert sim.port.startswith("rfc2217://127.0.0.1:")
    with open_rfc2217(sim.port) as p:
        p.reset_input_buffer()
        classic_reset(p)
        banner = read_for(p, 0.3)
        assert b"boot:0x03" in banner and b"waiting for download" in banner
        peer = Peer(p)
        assert peer.sync()[0][1] != 0
        assert peer.read_reg(0x40001000) == 0x6921506F


def test_rfc2217_plain_reset_boots_the_application(vynsim):
    sim = vynsim("--rfc2217", "0")
    with open_rfc2217(sim.port) as p:
        p.dtr = False
        p.rts = True
        time.sleep(0.1)
        p.rts = False
        banner = read_for(p, 0.3)
        assert b"boot:0x13" in banner and b"waiting for download" not in banner
        p.write(slip_encode(struct.pack("<BBHI", 0, 8, 36, 0) + b"\x07\x07\x12\x20" + b"\x55" * 32))
        assert read_for(p, 0.3) == b""


def test_rfc2217_strap_boot_never_enters_download_mode(vynsim):
    sim = vynsim("--rfc2217", "0", "--strap-boot")
    with open_rfc2217(sim.port) as p:
        classic_reset(p)
        banner = read_for(p, 0.3)
        assert b"boot:0x13" in banner and b"waiting for download" not in banner


@pytest.mark.parametrize("transport", ["pty", "rfc2217"])
def test_stub_changes_baud_and_host_must_follow(vynsim, transport):
    if transport == "pty":
        sim = vynsim("--chip", "vyn71m7")
        port = serial.Serial(sim.port, 115200, timeout=0.1)
    else:
        sim = vynsim("--rfc2217", "0", "--chip", "vyn71m7")
        port = open_rfc2217(sim.port)
    with port as p:
        peer = Peer(p)
        peer.sync()
        assert upload_stub(peer, "71m7") == b"OHAI"
        op, _, st = peer.command(0x0F, struct.pack("<II", 460800, 115200))
        assert op == 0x0F and st[0] == 0
        # still at the old rate the chip's bytes make no frames
        p.write(slip_encode(struct.pack("<BBHII", 0, 0x0A, 4, 0, 0x40001000)))
        assert b"\xc0" not in read_for(p, 0.3)
        p.baudrate = 460800
        time.sleep(0.05)
        p.reset_input_buffer()
        peer = Peer(p)
        assert peer.read_reg(0x40001000) == 0x2CE0806F


def test_stub_keeps_running_for_the_next_client(vynsim):
    sim = vynsim("--chip", "vyn71m5", "--linger", "3")
    with serial.Serial(sim.port, 115200, timeout=1) as p:
        peer = Peer(p)
        peer.sync()
        assert upload_stub(peer, "71m5") == b"OHAI"
    with serial.Serial(sim.port, 115200, timeout=1) as p:
        p.reset_input_buffer()
        # A sync sent while the simulator is still seeing the first client leave can be
        # flushed with that client's leftovers; a host tries again, and so does this one.
        for attempt in range(3):
            try:
                replies = Peer(p).sync()
                break
            except TimeoutError:
                if attempt == 2:
                    raise
        assert all(value == 0 for _, value, _ in replies)


def test_flash_file_holds_what_a_run_wrote(vynsim, tmp_path):
    flash = tmp_path / "flash.bin"
    log = tmp_path / "log.jsonl"
    sim = vynsim("--flash-file", str(flash), "--flash-size", "1MB", "--log", str(log), "--linger", "0.2")
    with serial.Serial(sim.port, 115200, timeout=1) as p:
        peer = Peer(p)
        peer.sync()
        assert peer.command(0x0D, struct.pack("<II", 0, 0))[2][0] == 0
        assert peer.command(0x02, struct.pack("<IIIII", 0x400, 1, 0x400, 0x3000, 0))[2][0] == 0
        block = bytes(range(256)) * 4
        chk = 0xEF
        for b in block:
            chk ^= b
        assert peer.command(0x03, struct.pack("<IIII", 0x400, 0, 0, 0) + block, chk)[2][0] == 0
        assert flash.read_bytes()[0x3000:0x3400] == block  # written through at once
    sim.wait(5)
    assert flash.stat().st_size == 1 << 20
    entries = [json.loads(line) for line in log.read_text().splitlines()]
    names = [e["name"] for e in entries if e.get("dir") == "request"]
    assert names[:1] == ["SYNC"] and "FLASH_DATA" in names
    data = [e for e in entries if e.get("dir") == "request" and e["name"] == "FLASH_DATA"][0]
    assert data["words"] == [0x400, 0, 0, 0] and data["payload_len"] == 0x400
    replies = [e for e in entries if e.get("dir") == "reply"]
    assert replies[-1]["tx_bytes"] >= replies[0]["tx_bytes"] > 0
    # a second run sees the first run's data
    sim2 = vynsim("--flash-file", str(flash), "--flash-size", "1MB")
    with serial.Serial(sim2.port, 115200, timeout=1) as p:
        peer = Peer(p)
        peer.sync()
        peer.command(0x0D, struct.pack("<II", 0, 0))
        _, _, data = peer.command(0x0E, struct.pack("<II", 0x3000, 64))
        assert data[:64] == block[:64]


def test_close_fault_hangs_up_mid_transfer(vynsim):
    sim = vynsim("--close-after", "3")
    with serial.Serial(sim.port, 115200, timeout=0.5) as p:
        peer = Peer(p)
        peer.sync()
        peer.read_reg(0x40001000)
        peer.send(0x0A, struct.pack("<I", 0x40001000))
        assert sim.wait(5) == 0
        with pytest.raises((serial.SerialException, OSError, TimeoutError)):
            for _ in range(20):
                peer.reply(timeout=0.2)


def test_profile_sets_a_whole_chip(vynsim, tmp_path):
    profile = tmp_path / "t4.json"
    profile.write_text(json.dumps({"chip": "VYN71-T4", "mac": "02:11:22:33:44:55", "console": "usb-otg",
                                   "reg": {"0x3FFB0000": "0x1234"}}))
    sim = vynsim("--profile", str(profile))
    with serial.Serial(sim.port, 115200, timeout=1) as p:
        peer = Peer(p)
        peer.sync()
        assert peer.read_reg(0x40001000) == 0x000007C6
        mac0, mac1 = peer.read_reg(0x3F41A044), peer.read_reg(0x3F41A048)
        assert (mac1 & 0xFFFF, mac0) == (0x0211, 0x22334455)
        assert peer.read_reg(0x3FFFFD14) & 0xFF == 2  # USB-OTG console
        assert peer.read_reg(0x3FFB0000) == 0x1234


def test_bad_options_end_with_a_message(tmp_path):
    import subprocess
    from vynsim_helper import vynsim_binary
    r = subprocess.run([vynsim_binary(), "--chip", "vyn99"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 2 and "unknown chip" in r.stderr
