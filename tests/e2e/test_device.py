"""The device path and the information and memory commands, run against vynsim.

Each test starts its own virtual chip with a request log, runs the real quarvel
binary on its port and checks the printed lines, the exit status and, where it
matters, the requests on the wire."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import time

import pytest

from image_support import build_vyn71

QUARVEL = os.environ.get("QUARVEL_BIN", "quarvel")
SOURCE = os.environ.get("QUARVEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
STUB_DIR = os.path.join(SOURCE, "src", "quarvel", "targets", "stub_flasher")
HARD_RESET = "Hard resetting via RTS pin..."


def quarvel(port, *args, timeout=60):
    return subprocess.run([QUARVEL, "--port", port, *args], capture_output=True, text=True, errors="replace",
                          timeout=timeout)


def ok(p):
    assert p.returncode == 0, p.stdout + p.stderr
    return p.stdout.splitlines()


def fatal(p):
    assert p.returncode == 2, p.stdout + p.stderr
    lines = p.stdout.splitlines()
    msgs = [ln[len("A fatal error occurred: "):] for ln in lines if ln.startswith("A fatal error occurred: ")]
    assert msgs, p.stdout
    return msgs[-1]


def in_order(lines, expected):
    """Asserts that `expected` appear in `lines` in this order (other lines between)."""
    pos = 0
    for e in expected:
        try:
            pos = lines.index(e, pos) + 1
        except ValueError:
            pytest.fail("missing %r after line %d in:\n%s" % (e, pos, "\n".join(lines)))


def body(lines, start="Stub running...", end=HARD_RESET):
    """The command's own lines: after the last set-up line, before the after-action."""
    i = len(lines) - 1 - lines[::-1].index(start)
    j = lines.index(end, i)
    return lines[i + 1:j]


class Sim:
    def __init__(self, factory, tmp_path, chip, *args):
        self.log = str(tmp_path / ("%s-%d.log" % (chip, time.monotonic_ns())))
        # A fixed MAC, so the identity lines do not depend on the simulator's default.
        self.proc = factory("--chip", chip, "--log", self.log, "--linger", "5", "--mac", "24:0a:c4:12:34:56", *args)
        self.port = self.proc.port

    def entries(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def requests(self, name):
        return [e for e in self.entries() if e.get("dir") == "request" and e.get("name") == name]

    def last_requests(self, name, seconds=5):
        """For the request quarvel sends last and does not wait on: the simulator may log it
        only after quarvel has exited, so look again for a while before giving up."""
        deadline = time.monotonic() + seconds
        while not (found := self.requests(name)) and time.monotonic() < deadline:
            time.sleep(0.05)
        return found


@pytest.fixture
def sim(vynsim, tmp_path):
    return lambda chip, *args: Sim(vynsim, tmp_path, chip, *args)


def stub_file(chip):
    with open(os.path.join(STUB_DIR, "stub_flasher_%s.json" % chip.replace("vyn", ""))) as f:
        return json.load(f)


# ---------------------------------------------------------------- set-up

def test_default_run_identifies_the_chip_and_uploads_the_stub_in_ram_blocks(sim):
    s = sim("vyn71m5")
    lines = ok(quarvel(s.port, "flash_id"))
    in_order(lines, ["Serial port " + s.port, "Chip is VYN71-M5 (QFN32) (revision v0.0)", "Features: WiFi, BLE",
                     "Crystal is 40MHz", "MAC: 24:0a:c4:12:34:56", "Uploading stub...", "Running stub...",
                     "Stub running...", HARD_RESET])
    assert body(lines) == ["Manufacturer: ef", "Device: 4016", "Detected flash size: 4MB"]

    stub = stub_file("vyn71m5")
    text_len = len(base64.b64decode(stub["text"]))
    begins = s.requests("MEM_BEGIN")
    assert begins[0]["words"] == [text_len, (text_len + 6143) // 6144, 6144, stub["text_start"]]
    blocks = [r["payload_len"] for r in s.requests("MEM_DATA")]
    assert blocks[0] == 6144 and all(b <= 6144 for b in blocks)
    assert s.requests("MEM_END")[0]["words"] == [0, stub["entry"]]
    # With the stub running the flash is not attached by the host.
    assert s.requests("SPI_ATTACH") == []


def installed_copy(tmp_path, with_stubs):
    """quarvel copied into <tmp>/bin, with <tmp>/share/quarvel/stub_flasher beside it."""
    bindir = tmp_path / "inst" / "bin"
    stubs = tmp_path / "inst" / "share" / "quarvel" / "stub_flasher"
    bindir.mkdir(parents=True)
    stubs.mkdir(parents=True)
    shutil.copy(QUARVEL, bindir / "quarvel")
    if with_stubs:
        for name in os.listdir(STUB_DIR):
            if name.endswith(".json"):
                shutil.copy(os.path.join(STUB_DIR, name), stubs / name)
    return str(bindir / "quarvel"), str(stubs)


def test_installed_program_takes_the_stubs_beside_it(sim, tmp_path):
    exe, stubs = installed_copy(tmp_path, with_stubs=False)
    s = sim("vyn71m5")
    p = subprocess.run([exe, "--port", s.port, "read_mac"], capture_output=True, text=True, timeout=60)
    # The empty installed folder is preferred to the source tree: its missing file is reported.
    assert p.returncode == 1, p.stdout + p.stderr
    assert os.path.join(stubs, "stub_flasher_71m5.json") in p.stderr

    exe, stubs = installed_copy(tmp_path / "full", with_stubs=True)
    ok(subprocess.run([exe, "--port", s.port, "read_mac"], capture_output=True, text=True, timeout=60))


def test_stub_folder_can_be_named_in_the_environment(sim, tmp_path):
    s = sim("vyn71m5")
    env = dict(os.environ, QUARVEL_STUB_DIR=str(tmp_path / "nowhere"))
    p = subprocess.run([QUARVEL, "--port", s.port, "read_mac"], capture_output=True, text=True, timeout=60, env=env)
    assert p.returncode == 1
    assert str(tmp_path / "nowhere" / "stub_flasher_71m5.json") in p.stderr


def test_baud_rate_is_raised_after_the_stub_starts(sim):
    s = sim("vyn71m5")
    lines = ok(quarvel(s.port, "--baud", "921600", "read_mac"))
    in_order(lines, ["Stub running...", "Changing baud rate to 921600", "Changed.", "MAC: 24:0a:c4:12:34:56"])
    assert [r["words"] for r in s.requests("CHANGE_BAUDRATE")] == [[921600, 115200]]


def test_raised_baud_rate_carries_the_rest_of_the_run_over_rfc2217(sim, tmp_path):
    # Over RFC 2217 the simulator drops bytes sent at a rate other than its own, so the
    # dump only succeeds when chip and port really changed rate together.
    s = sim("vyn71m5", "--rfc2217", "0", "--reg", "0x3FC90000=0x11223344")
    out = tmp_path / "d.bin"
    lines = ok(quarvel(s.port, "--baud", "460800", "dump_mem", "0x3FC90000", "4", str(out)))
    in_order(lines, ["Changing baud rate to 460800", "Changed.", "Read 4 bytes", "Done!"])
    assert out.read_bytes() == bytes([0x44, 0x33, 0x22, 0x11])


@pytest.mark.parametrize("args", [["--baud", "57600"], ["--baud", "115200"]])
def test_no_baud_change_at_or_below_the_rom_rate(sim, args):
    s = sim("vyn71m5")
    ok(quarvel(s.port, *args, "read_mac"))
    assert s.requests("CHANGE_BAUDRATE") == []


def test_rom_without_baud_change_keeps_the_initial_rate(sim):
    s = sim("vyn5170")
    lines = ok(quarvel(s.port, "--no-stub", "--baud", "921600", "read_mac"))
    assert "WARNING: ROM doesn't support changing baud rate. Keeping initial baud rate 115200" in lines
    assert s.requests("CHANGE_BAUDRATE") == []


def test_stub_left_running_is_found_by_the_next_run(sim):
    s = sim("vyn71m5")
    lines = ok(quarvel(s.port, "--after", "no_reset_stub", "read_mac"))
    assert lines[-1] == "Staying in flasher stub."
    uploads = len(s.requests("MEM_BEGIN"))

    lines = ok(quarvel(s.port, "--before", "no_reset", "--after", "no_reset", "read_mac"))
    in_order(lines, ["Stub is already running. No upload is necessary.", "MAC: 24:0a:c4:12:34:56",
                     "Staying in bootloader."])
    assert "Uploading stub..." not in lines
    assert len(s.requests("MEM_BEGIN")) == uploads
    # no_reset handed the chip back to its ROM: the next run finds the ROM and uploads again.
    lines = ok(quarvel(s.port, "--before", "no_reset", "read_mac"))
    assert "Uploading stub..." in lines


def test_chip_already_listening_is_used_at_the_requested_rate(sim):
    s = sim("vyn71m5")
    ok(quarvel(s.port, "--before", "no_reset_no_sync", "--baud", "921600", "--no-stub", "read_mac"))
    assert s.requests("CHANGE_BAUDRATE") == []
    assert s.requests("SYNC") == []


@pytest.mark.parametrize("chip,no_stub,expect_end", [
    ("vyn5170", False, "RUN_USER_CODE"),
    ("vyn71m5", True, "FLASH_END"),
])
def test_soft_reset_starts_the_application(sim, chip, no_stub, expect_end):
    s = sim(chip)
    args = ["--no-stub"] if no_stub else []
    lines = ok(quarvel(s.port, *args, "--after", "soft_reset", "read_mac"))
    assert lines[-1] == "Soft resetting..."
    assert s.last_requests(expect_end)


def test_soft_reset_of_a_stub_is_only_possible_on_the_vyn5170(sim):
    s = sim("vyn71m5")
    p = quarvel(s.port, "--after", "soft_reset", "read_mac")
    assert fatal(p) == "Soft resetting is currently only supported on VYN5170"
    in_order(p.stdout.splitlines(), ["MAC: 24:0a:c4:12:34:56", "Soft resetting..."])


def test_staying_in_the_rom_bootloader_sends_nothing_more(sim):
    s = sim("vyn71m5")
    lines = ok(quarvel(s.port, "--no-stub", "--after", "no_reset", "read_mac"))
    assert lines[-1] == "Staying in bootloader."
    assert s.requests("FLASH_BEGIN") == [] and s.requests("FLASH_END") == []


def test_no_stub_talks_to_the_rom_and_attaches_the_flash(sim):
    s = sim("vyn71m5")
    lines = ok(quarvel(s.port, "--no-stub", "flash_id"))
    assert "Uploading stub..." not in lines
    assert body(lines, start="Enabling default SPI flash mode...") == [
        "Manufacturer: ef", "Device: 4016", "Detected flash size: 4MB"]
    assert s.requests("MEM_BEGIN") == []
    assert [r["words"] for r in s.requests("SPI_ATTACH")] == [[0, 0]]


def test_no_stub_on_vyn71_attaches_the_pads_from_efuse(sim):
    s = sim("vyn71", "--spi-pads", "6,17,8,11,16")
    lines = ok(quarvel(s.port, "--no-stub", "flash_id"))
    assert "Attaching flash from eFuses' SPI pads configuration(CLK:6, Q:17, D:8, HD:11, CS:16)..." in lines
    value = (11 << 24) | (16 << 18) | (8 << 12) | (17 << 6) | 6
    assert [r["words"] for r in s.requests("SPI_ATTACH")][-1] == [value, 0]


def test_spi_connection_override_is_sent_to_the_stub(sim):
    s = sim("vyn71")
    lines = ok(quarvel(s.port, "flash_id", "--spi-connection", "6,17,8,11,16"))
    assert "Configuring SPI flash mode (CLK:6, Q:17, D:8, HD:11, CS:16)..." in lines
    value = (11 << 24) | (16 << 18) | (8 << 12) | (17 << 6) | 6
    assert s.requests("SPI_ATTACH")[-1]["words"] == [value]


def test_unanswering_flash_is_only_a_warning(sim):
    s = sim("vyn71m5", "--flash-id", "0xFFFFFF")
    lines = ok(quarvel(s.port, "flash_id"))
    assert ("WARNING: Failed to communicate with the flash chip, read/write operations will fail. Try checking the "
            "chip connections or removing any other hardware connected to IOs.") in lines
    assert body(lines) [-3:] == ["Manufacturer: ff", "Device: ffff", "Detected flash size: Unknown"]


@pytest.mark.parametrize("flash_id,outcome,device", [
    ("0x164020", "XMC flash chip boot-up fix successful!", "Device: 4016"),
    # An XMC part (by its SFDP vendor byte) of a type the strict test does not know.
    ("0x164220", "WARNING: XMC flash boot-up fix failed.", "Device: 4216"),
])
def test_xmc_flash_that_failed_to_boot_is_woken_up(sim, flash_id, outcome, device):
    s = sim("vyn71m5", "--flash-id", flash_id, "--xmc-bootup-fail")
    lines = ok(quarvel(s.port, "flash_id"))
    in_order(lines, ["WARNING: XMC flash chip boot-up failure detected! Running XMC25QHxxC startup flow",
                     outcome, "Manufacturer: 20", device, "Detected flash size: 4MB"])


def test_dead_flash_behind_an_spi_override_suggests_other_pins(sim):
    s = sim("vyn71m5", "--flash-id", "0")
    lines = ok(quarvel(s.port, "flash_id", "--spi-connection", "HSPI"))
    in_order(lines, ["Stub running...", "Configuring SPI flash mode (HSPI)...",
                     "WARNING: Failed to communicate with the flash chip, read/write operations will fail. Try "
                     "checking the chip connections or removing any other hardware connected to IOs.",
                     "Some GPIO pins might be used by other peripherals, try using another --spi-connection "
                     "combination.", "Manufacturer: 00"])
    assert [r["words"] for r in s.requests("SPI_ATTACH") if r["mode"] == "stub"] == [[1]]


def test_secure_download_mode(sim):
    s = sim("vyn71m5", "--secure-download-mode")
    p = quarvel(s.port, "read_mac")
    lines = p.stdout.splitlines()
    in_order(lines, ["Chip is VYN71-M5 in Secure Download Mode",
                     "WARNING: Stub loader is not supported in Secure Download Mode, setting --no-stub",
                     "Enabling default SPI flash mode..."])
    assert not any(ln.startswith("MAC:") for ln in lines)
    assert p.returncode == 1
    assert "This command (0xa) is not supported in Secure Download Mode" in p.stderr

    lines = ok(quarvel(s.port, "get_security_info"))
    assert "Security Information:" in lines
    assert s.requests("MEM_BEGIN") == []


@pytest.mark.parametrize("sim_args,opts,cmd", [
    ([], ["--no-stub"], ["erase_region", "0", "0x1000"]),
    (["--secure-download-mode"], [], ["erase_flash"]),
    (["--secure-download-mode"], [], ["erase_region", "0", "0x1000"]),
])
def test_stub_only_commands_refuse_on_the_rom(sim, sim_args, opts, cmd):
    s = sim("vyn71m5", *sim_args)
    assert fatal(quarvel(s.port, *opts, *cmd)) == "VYN71-M5 ROM does not support function %s." % cmd[0]
    assert s.requests("ERASE_FLASH") == [] and s.requests("ERASE_REGION") == []


# The flash size set-up runs before the command itself, so these check only the lines
# and requests of the set-up (the reads are kept small).

def test_detected_flash_over_16mb_warns_about_the_stub(sim, tmp_path):
    s = sim("vyn71m5", "--flash-id", "0x1940EF")
    p = quarvel(s.port, "read_flash", "--flash_size", "detect", "0", "0x1000", str(tmp_path / "r.bin"))
    in_order(p.stdout.splitlines(), ["Configuring flash size...", "Auto-detected Flash size: 32MB",
                                     "WARNING: Flasher stub doesn't fully support flash size larger than 16MB, "
                                     "in case of failure use --no-stub."])
    assert s.requests("SPI_SET_PARAMS")[-1]["words"] == [0, 32 * 1024 * 1024, 0x10000, 0x1000, 0x100, 0xFFFF]


@pytest.mark.parametrize("chip,warned", [("vyn71m5", True), ("vyn71t6", False)])
def test_range_past_16mb_warns_about_the_stub_except_on_the_vyn71_t6(sim, tmp_path, chip, warned):
    # A 16MB flash sets no warning by its size; only the range does.
    s = sim(chip, "--flash-id", "0x1840EF")
    p = quarvel(s.port, "read_flash", "0xFFF000", "0x2000", str(tmp_path / "r.bin"))
    warning = ("WARNING: Flasher stub doesn't fully support flash size larger than 16MB, "
               "in case of failure use --no-stub.")
    assert (warning in p.stdout.splitlines()) == warned, p.stdout


def test_unknown_capacity_falls_back_to_4mb_but_size_all_fails(sim, tmp_path):
    s = sim("vyn71m5", "--flash-id", "0xFFFFFF")
    msg = fatal(quarvel(s.port, "read_flash", "--flash_size", "detect", "0", "ALL", str(tmp_path / "r.bin")))
    assert msg == "Detecting flash size failed. Set an exact size value."
    assert ("Warning: Could not auto-detect Flash size (FlashID=0xffffff, SizeID=0xff), defaulting to 4MB"
            in quarvel(s.port, "read_flash", "--flash_size", "detect", "0", "16", str(tmp_path / "r.bin")).stdout)


def test_size_all_becomes_the_rest_of_the_flash(sim, tmp_path):
    s = sim("vyn71m5", "--flash-id", "0x1240EF")  # 256KB
    p = quarvel(s.port, "read_flash", "0x3F000", "all", str(tmp_path / "r.bin"))
    in_order(p.stdout.splitlines(), ["Detected flash size: 256KB"])
    assert "Detecting flash size" not in p.stdout


def test_secure_download_mode_refuses_size_detection(sim, tmp_path):
    s = sim("vyn71m5", "--secure-download-mode")
    msg = fatal(quarvel(s.port, "read_flash", "--flash_size", "detect", "0", "16", str(tmp_path / "r.bin")))
    assert msg == ("Detecting flash size is not supported in secure download mode. "
                   "Need to manually specify flash size.")
    msg = fatal(quarvel(s.port, "read_flash", "0", "ALL", str(tmp_path / "r.bin")))
    assert msg == "Detecting flash size is not supported in secure download mode. Set an exact size value."
    # "keep" reads no JEDEC ID and sets no size in this mode.
    quarvel(s.port, "read_flash", "--flash_size", "keep", "0", "16", str(tmp_path / "r.bin"))
    assert s.requests("SPI_SET_PARAMS") == []


# ---------------------------------------------------------------- information commands

MAC = "MAC: 24:0a:c4:12:34:56"
SECURITY_0X89 = ["", "Security Information:", "=" * 21, "Flags: 0x00000089 (0b10001001)",
                 "Key Purposes: (0, 0, 0, 0, 0, 0, 0)", "Chip ID: 5", "API Version: 1", "Secure Boot: Enabled",
                 "Secure Boot Key Revocation Status:", "", "\tSecure Boot Key0 is Revoked", "",
                 "Flash Encryption: Enabled", "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x7",
                 "JTAG: Permenantly Disabled"]


@pytest.mark.parametrize("chip,sim_args,cmd,expected", [
    ("vyn71m7", [], ["read_mac"], ["MAC: 24:0a:c4:ff:fe:12:34:56", "BASE MAC: 24:0a:c4:12:34:56", "MAC_EXT: ff:fe"]),
    ("vyn71m5", [], ["chip_id"], ["Warning: VYN71-M5 has no Chip ID. Reading MAC instead.", MAC]),
    ("vyn5170", [], ["chip_id"], ["Chip ID: 0x00123456"]),
    ("vyn71m5", ["--flash-id", "0x164020"], ["flash_id"], ["Manufacturer: 20", "Device: 4016",
                                                           "Detected flash size: 4MB"]),
    ("vyn71m5", ["--flash-id", "0x1940EF"], ["flash_id"], ["Manufacturer: ef", "Device: 4019",
                                                           "Detected flash size: 32MB"]),
    ("vyn71t6", ["--flash-type", "1"], ["flash_id"], ["Manufacturer: ef", "Device: 4016", "Detected flash size: 4MB",
                                                      "Flash type set in eFuse: octal (8 data lines)"]),
    ("vyn71m5", [], ["read_flash_status"], ["Status value: 0x0000"]),
    ("vyn71m5", [], ["write_flash_status", "--bytes", "1", "0x1234"],
     ["Initial flash status: 0x00", "Setting flash status: 0x34", "After flash status:   0x34"]),
    ("vyn71m5", [], ["write_flash_status", "--bytes", "3", "0x000200"],
     ["Initial flash status: 0x000000", "Setting flash status: 0x000200", "After flash status:   0x000200"]),
    ("vyn71m5", ["--security-flags", "0x89", "--flash-crypt-cnt", "7"], ["get_security_info"], SECURITY_0X89),
    ("vyn71t4", ["--flash-crypt-cnt", "3"], ["get_security_info"],
     ["", "Security Information:", "=" * 21, "Flags: 0x00000000 (0b0)", "Key Purposes: (0, 0, 0, 0, 0, 0, 0)",
      "Secure Boot: Disabled", "Flash Encryption: Disabled", "SPI Boot Crypt Count (SPI_BOOT_CRYPT_CNT): 0x3"]),
    ("vyn71m5", ["--reg", "0x3FC90000=5"], ["read_mem", "0x3FC90000"], ["0x3fc90000 = 0x00000005"]),
    ("vyn71m5", [], ["write_mem", "0x3FC90000", "0x1234"], ["Wrote 00001234, mask ffffffff to 3fc90000"]),
    ("vyn71m5", [], ["run"], []),
])
@pytest.mark.parametrize("loader", ["stub", "rom"])
def test_command_prints_exactly_its_lines(sim, loader, chip, sim_args, cmd, expected):
    s = sim(chip, *sim_args)
    if loader == "stub":
        assert body(ok(quarvel(s.port, *cmd))) == expected
        return
    # The ROM serves every one of these commands by itself.
    lines = ok(quarvel(s.port, "--no-stub", *cmd))
    assert "Uploading stub..." not in lines
    assert body(lines, start="Enabling default SPI flash mode...") == expected


def test_write_mem_applies_its_mask_on_the_chip(sim):
    s = sim("vyn71m5", "--reg", "0x3FC90000=0xAABBCCDD")
    ok(quarvel(s.port, "--after", "no_reset_stub", "write_mem", "0x3FC90000", "0x1234", "0xFFFF"))
    assert body(ok(quarvel(s.port, "--before", "no_reset", "read_mem", "0x3FC90000")),
                start="Stub is already running. No upload is necessary.") == ["0x3fc90000 = 0xaabb1234"]


def test_run_leaves_flash_mode_through_an_empty_begin(sim):
    s = sim("vyn71m5")
    ok(quarvel(s.port, "--no-stub", "--after", "no_reset", "run"))
    assert s.requests("FLASH_BEGIN")[-1]["words"][:2] == [0, 0]
    assert s.requests("FLASH_END")[-1]["words"] == [1]


def test_version_needs_no_chip():
    p = subprocess.run([QUARVEL, "version"], capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stdout + p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "quarvel v4.7.0" and lines[-1] == "4.7.0"


# ---------------------------------------------------------------- memory commands

def test_dump_mem_writes_the_chips_memory(sim, tmp_path):
    s = sim("vyn71m5")
    stub = stub_file("vyn71m5")
    text = base64.b64decode(stub["text"])
    out = tmp_path / "stub_text.bin"
    lines = ok(quarvel(s.port, "dump_mem", hex(stub["text_start"]), str(len(text)), str(out)))
    # The stub's own code is in RAM after the upload: the dump must be exactly it.
    assert out.read_bytes() == text
    b = body(lines)
    assert b[0] == "1024 bytes read... (%d %%)" % (1024 * 100 // len(text))
    assert b[-2:] == ["Read %d bytes" % len(text), "Done!"]


def test_dump_mem_reads_whole_words_only(sim, tmp_path):
    s = sim("vyn71m5", "--reg", "0x3FC90000=0x04030201", "--reg", "0x3FC90004=0x08070605",
            "--reg", "0x3FC90008=0x0C0B0A09")
    out = tmp_path / "ten.bin"
    lines = ok(quarvel(s.port, "dump_mem", "0x3FC90000", "10", str(out)))
    assert out.read_bytes() == bytes(range(1, 9))
    assert body(lines) == ["Read 8 bytes", "Done!"]


def test_failed_dump_leaves_no_file(sim, tmp_path):
    s = sim("vyn71m5", "--silent-after", "60")
    out = tmp_path / "dump.bin"
    t0 = time.monotonic()
    p = quarvel(s.port, "dump_mem", "0x3FC90000", "4096", str(out))
    assert p.returncode == 2, p.stdout + p.stderr
    assert time.monotonic() - t0 < 30
    assert not out.exists()
    assert os.listdir(tmp_path) == [os.path.basename(s.log)], "no temporary file left behind"


def load_ram_image(tmp_path, segments, entry):
    path = tmp_path / "ram.bin"
    path.write_bytes(build_vyn71(segments, chip_id=5, entry=entry))
    return str(path)


def test_load_ram_downloads_each_segment_and_runs_it(sim, tmp_path):
    s = sim("vyn71m5")
    seg2 = bytes(i % 251 for i in range(0x1900))
    img = load_ram_image(tmp_path, [(0x3FC90000, bytes(range(100))), (0x40380000, seg2)], 0x40380000)
    lines = ok(quarvel(s.port, "--after", "hard_reset", "load_ram", img))
    assert body(lines, end="Exiting immediately.") == [
        "RAM boot...", "Downloading 100 bytes at 3fc90000... done!", "Downloading 6400 bytes at 40380000... done!",
        "All segments done, executing at 40380000"]
    assert lines[-1] == "Exiting immediately."
    assert HARD_RESET not in lines

    stub_blocks = len(s.requests("MEM_DATA")) - 3
    mem = s.requests("MEM_DATA")[stub_blocks:]
    assert [(r["words"][0], r["words"][1]) for r in mem] == [(100, 0), (0x1800, 0), (0x100, 1)]
    assert s.requests("MEM_BEGIN")[-1]["words"] == [6400, 2, 6144, 0x40380000]
    assert s.requests("MEM_END")[-1]["words"] == [0, 0x40380000]
    assert any(e.get("event") == "run_ram_code" and e.get("entry") == 0x40380000 for e in s.entries())


def test_load_ram_over_the_running_stub_is_refused(sim, tmp_path):
    s = sim("vyn71m5")
    stub = stub_file("vyn71m5")
    start = stub["text_start"]
    img = load_ram_image(tmp_path, [(start, bytes(64))], start)
    msg = fatal(quarvel(s.port, "load_ram", img))
    assert msg.startswith("Software loader is resident at 0x%08x-" % start)
    assert "use the --no-stub option to disable the software loader." in msg
    # Nothing of the image was sent: the only RAM begins are the stub's own.
    assert all(r["mode"] == "download" for r in s.requests("MEM_BEGIN"))


def test_load_ram_through_the_rom_may_use_the_stubs_addresses(sim, tmp_path):
    s = sim("vyn71m5")
    start = stub_file("vyn71m5")["text_start"]
    img = load_ram_image(tmp_path, [(start, bytes(64))], start)
    lines = ok(quarvel(s.port, "--no-stub", "load_ram", img))
    assert body(lines, start="Enabling default SPI flash mode...", end="Exiting immediately.") == [
        "RAM boot...", "Downloading 64 bytes at %08x... done!" % start, "All segments done, executing at %08x" % start]
    assert [r["words"] for r in s.requests("MEM_BEGIN")] == [[64, 1, 6144, start]]


# ---------------------------------------------------------------- failures

def test_chip_that_stops_answering_ends_the_run(sim, tmp_path):
    s = sim("vyn71m5", "--silent-after", "60")
    t0 = time.monotonic()
    p = quarvel(s.port, "dump_mem", "0x3FC90000", "8192", str(tmp_path / "x.bin"))
    assert time.monotonic() - t0 < 30
    msg = fatal(p)
    assert msg in ("The chip stopped responding.", "Serial data stream stopped: Possible serial noise or corruption.",
                   "No serial data received.")


def test_port_that_goes_away_is_a_serial_exception(sim, tmp_path):
    s = sim("vyn71m5", "--close-after", "60")
    p = quarvel(s.port, "dump_mem", "0x3FC90000", "8192", str(tmp_path / "x.bin"))
    assert p.returncode == 1, p.stdout + p.stderr
    assert "A serial exception error occurred: " in p.stdout


# ---------------------------------------------------------------- read stream faults

FLASH = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(0x20000))
READ_AT, READ_LEN = 0x3000, 10000
READ_MD5 = hashlib.md5(FLASH[READ_AT:READ_AT + READ_LEN]).hexdigest().upper()


@pytest.mark.parametrize("sim_args,message", [
    (["--read-short-packet", "2"], "Corrupt data, expected 0x1000 bytes but received 0x800 bytes"),
    (["--read-short-packet", "1"], "Corrupt data, expected 0x1000 bytes but received 0x800 bytes"),
    (["--read-digest-length", "17"], "Expected digest, got: " + READ_MD5 + "00"),
    (["--read-digest-length", "8"], "Expected digest, got: " + READ_MD5[:16]),
], ids=["short_second_packet", "short_first_packet", "digest_17_bytes", "digest_8_bytes"])
def test_broken_read_stream_fails_the_read_and_leaves_no_file(sim, tmp_path, sim_args, message):
    flash = tmp_path / "flash.bin"
    flash.write_bytes(FLASH)
    s = sim("vyn71m5", "--flash-file", str(flash), *sim_args)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "r.bin"
    p = quarvel(s.port, "read_flash", hex(READ_AT), str(READ_LEN), str(out))
    assert fatal(p) == message
    assert not any(ln.startswith("Read %d bytes" % READ_LEN) for ln in p.stdout.splitlines())
    assert os.listdir(out_dir) == [], "no output or temporary file left behind"
