"""--json: standard output is a JSON Lines stream (read here with a JSON parser, one
object per line) that begins once and ends with exactly one result or error; the text a
person reads goes to standard error unchanged, and the values in the stream are the
ones that text shows."""
import json
import os
import re

import pytest

from flash_helper import FIXTURES, JEDEC_1MB, run_quarvel, start_chip
from image_support import build_vyn71

ADDR = 0x10000


def stream(p):
    """The parsed objects of a --json run, checked for the shape every run has."""
    assert p.stdout.endswith("\n"), p.stdout
    objects = [json.loads(line) for line in p.stdout.split("\n")[:-1]]
    assert objects[0]["type"] == "begin" and objects[0]["schema"] == 1 and objects[0]["tool"] == "quarvel"
    assert [o["type"] for o in objects].count("begin") == 1
    ends = [o for o in objects if o["type"] in ("result", "error")]
    assert len(ends) == 1 and ends[0] is objects[-1], p.stdout
    assert objects[-1]["exit_status"] == p.returncode
    for o in objects[1:-1]:
        assert o["type"] in ("stage", "progress", "warning"), o
        if o["type"] == "warning":
            assert o["code"] and o["message"] in p.stderr
    return objects


def shown(pattern, text):
    m = re.search(pattern, text, re.M)
    assert m, (pattern, text)
    return m.groups() if len(m.groups()) > 1 else m.group(1)


def without_times(text):
    """Elapsed times and transfer rates differ between two runs."""
    text = re.sub(r"in \d+\.\d seconds( \((effective )?[\d.]+ kbit/s\))?", "in T", text)
    return re.sub(r"completed successfully in \d+\.\d+s?", "completed in T", text)


def identity(values, text):
    chip = values["chip"]
    assert shown(r"^Chip is (.*)$", text) == chip["description"]
    assert shown(r"^Features: (.*)$", text) == ", ".join(values["features"]["features"])
    assert int(shown(r"^Crystal is (\d+)MHz$", text)) == values["crystal"]["crystal_mhz"]
    assert shown(r"^MAC: (.*)$", text) == values["mac"]["mac"]


@pytest.fixture
def chip(vynsim, tmp_path):
    return start_chip(vynsim, tmp_path)


def run_json(chip, *args, env=None):
    p = chip.run("--json", *args, env=env, timeout=60)
    return p, stream(p)


# --- every device command on success ------------------------------------------------------

def check_write(v, text):
    w, = v["written"]
    got = shown(r"^Wrote (\d+) bytes \((\d+) compressed\) at 0x([0-9a-f]{8}) in (\d+\.\d) seconds", text)
    assert (int(got[0]), int(got[1]), int(got[2], 16)) == (w["bytes"], w["compressed_bytes"], w["address"])
    assert got[3] == "%.1f" % w["seconds"]
    assert v["digest_verified"][0]["address"] == ADDR and "Hash of data verified." in text


def check_verify(v, text):
    assert v["verified"][0]["ok"] and "-- verify OK (digest matched)" in text
    got = shown(r"^Verifying 0x([0-9a-f]+) \((\d+)\) bytes @ 0x([0-9a-f]{8})", text)
    assert (int(got[1]), int(got[2], 16)) == (v["verified"][0]["size"], v["verified"][0]["address"])


def check_read(v, text):
    got = shown(r"^Read (\d+) bytes at 0x([0-9a-f]{8}) in (\d+\.\d) seconds", text)
    assert (int(got[0]), int(got[1], 16), got[2]) == (v["read"]["bytes"], v["read"]["address"],
                                                      "%.1f" % v["read"]["seconds"])


def check_flash_id(v, text):
    f = v["flash_id"]
    assert int(shown(r"^Manufacturer: (\w+)$", text), 16) == f["manufacturer"] == JEDEC_1MB & 0xFF
    assert int(shown(r"^Device: (\w+)$", text), 16) == f["device"]
    assert shown(r"^Detected flash size: (.*)$", text) == f["flash_size"] == "1MB"


def check_security(v, text):
    s = v["security_info"]
    assert int(shown(r"^Flags: 0x([0-9a-f]{8})", text), 16) == s["flags"]
    assert shown(r"^Key Purposes: \((.*)\)$", text) == ", ".join(str(k) for k in s["key_purposes"])
    assert int(shown(r"^Chip ID: (\d+)$", text)) == s["chip_id"]
    assert ("Flash Encryption: Enabled" in text) == s["flash_encryption"]


def check_status(v, text):
    assert int(shown(r"^Status value: 0x(\w+)$", text), 16) == v["flash_status"]["value"]


def check_status_write(v, text):
    assert int(shown(r"^Initial flash status: 0x(\w+)$", text), 16) == v["flash_status_before"]["value"]
    assert int(shown(r"^After flash status: +0x(\w+)$", text), 16) == v["flash_status_after"]["value"] == 0x0200


def check_read_mem(v, text):
    got = shown(r"^0x([0-9a-f]{8}) = 0x([0-9a-f]{8})$", text)
    assert (int(got[0], 16), int(got[1], 16)) == (v["memory"]["address"], v["memory"]["value"])


def check_write_mem(v, text):
    got = shown(r"^Wrote ([0-9a-f]{8}), mask ([0-9a-f]{8}) to ([0-9a-f]{8})$", text)
    m = v["memory_written"]
    assert tuple(int(g, 16) for g in got) == (m["value"], m["mask"], m["address"])


def check_dump(v, text):
    assert int(shown(r"Read (\d+) bytes$", text)) == v["dump"]["bytes"] == 64


def check_erase_flash(v, text):
    assert shown(r"^Chip erase completed successfully in (\d+\.\d)s$", text) == "%.1f" % v["chip_erase"]["seconds"]


def check_erase_region(v, text):
    assert shown(r"^Erase completed successfully in (\d+\.\d) seconds\.$", text) == "%.1f" % v["region_erase"]["seconds"]
    assert (v["region_erase"]["address"], v["region_erase"]["size"]) == (ADDR, 0x1000)


def check_load_ram(v, text):
    assert int(shown(r"^All segments done, executing at ([0-9a-f]{8})$", text), 16) == v["load_ram"]["entry_point"]


def check_mac(v, text):
    assert v["mac"]["mac"] == "02:56:59:4e:00:01"


def check_chip_id(v, text):
    # VYN71-M5 has no chip ID: a warning, then the MAC.
    assert "chip_id" not in v and "Reading MAC instead." in text


def check_nothing(v, text):
    pass


DEVICE_CASES = {
    "write_flash": (["write_flash", ADDR, "{app}"], check_write),
    "verify_flash": (["verify_flash", ADDR, "{app}"], check_verify),
    "read_flash": (["read_flash", ADDR, 0x3000, "{out}"], check_read),
    "flash_id": (["flash_id"], check_flash_id),
    "read_mac": (["read_mac"], check_mac),
    "chip_id": (["chip_id"], check_chip_id),
    "get_security_info": (["get_security_info"], check_security),
    "read_flash_status": (["read_flash_status"], check_status),
    "write_flash_status": (["write_flash_status", "--non-volatile", "0x0200"], check_status_write),
    "read_mem": (["read_mem", "0x40001000"], check_read_mem),
    "write_mem": (["write_mem", "0x3FC90000", "0x1234", "0xFFFF"], check_write_mem),
    "dump_mem": (["dump_mem", "0x3FC90000", 64, "{out}"], check_dump),
    "erase_flash": (["erase_flash"], check_erase_flash),
    "erase_region": (["erase_region", ADDR, 0x1000], check_erase_region),
    "load_ram": (["load_ram", "{ram}"], check_load_ram),
    "run": (["run"], check_nothing),
}


@pytest.mark.parametrize("command", sorted(DEVICE_CASES))
def test_device_command_streams_the_values_its_text_shows(chip, tmp_path, command):
    app = tmp_path / "app.bin"
    app.write_bytes(os.urandom(0x3000))
    ram = tmp_path / "ram.bin"
    ram.write_bytes(build_vyn71([(0x3FC90000, bytes(range(100)))], entry=0x3FC90000))
    args, check = DEVICE_CASES[command]
    args = [str(a).format(app=app, out=tmp_path / "out.bin", ram=ram) for a in args]
    if command in ("verify_flash", "read_flash"):
        assert chip.run("write_flash", ADDR, app).returncode == 0
    p, objects = run_json(chip, *args)
    assert p.returncode == 0, p.stdout + p.stderr
    end = objects[-1]
    assert end["type"] == "result" and end["command"] == command
    identity(end["values"], p.stderr)
    check(end["values"], p.stderr)
    stages = [o["stage"] for o in objects if o["type"] == "stage"]
    assert "connecting" in stages and "chip_detected" in stages
    if command == "write_flash":
        progress = [o for o in objects if o["type"] == "progress"]
        assert progress and all(o["operation"] == "write" and o["total"] == 0x3000 for o in progress)
        assert [o["done"] for o in progress] == sorted(o["done"] for o in progress)
        assert chip.contents()[ADDR:ADDR + 0x3000] == app.read_bytes()


def test_text_moves_to_standard_error_unchanged(vynsim, tmp_path):
    app = tmp_path / "app.bin"
    app.write_bytes(os.urandom(5000))
    runs = []
    for json_flag in ([], ["--json"]):
        where = tmp_path / ("json" if json_flag else "text")
        where.mkdir()
        c = start_chip(vynsim, where)
        runs.append(c.run(*json_flag, "--after", "no_reset", "write_flash", ADDR, app))
    plain, streamed = runs
    assert plain.returncode == streamed.returncode == 0
    assert plain.stderr == ""
    port = re.compile(r"/dev/pts/\d+")
    assert port.sub("PORT", without_times(streamed.stderr)) == port.sub("PORT", without_times(plain.stdout))


# --- file-only commands ---------------------------------------------------------------------

def file_run(tmp_path, *args):
    p = run_quarvel("--json", *args)
    plain = run_quarvel(*args)
    assert plain.returncode == p.returncode
    assert without_times(p.stderr) == without_times(plain.stdout)
    return p, stream(p)


def test_file_commands_stream_their_values(tmp_path):
    elf = os.path.join(FIXTURES, "demo_app.elf")
    img = tmp_path / "app.img"
    p, objects = file_run(tmp_path, "--chip", "vyn71m5", "elf2image", "--version", "2", "-o", img, elf)
    assert objects[-1]["values"]["image_created"] == {"chip": "vyn71m5", "output": str(img)}

    p, objects = file_run(tmp_path, "image_info", "--version", "2", img)
    v = objects[-1]["values"]
    assert int(shown(r"^File size: (\d+) \(bytes\)$", p.stderr)) == v["image_file"]["size"] == img.stat().st_size
    assert shown(r"^Detected image type: (.*)$", p.stderr) == v["image_type"]["chip"] == "VYN71-M5"
    image = v["image"]
    assert int(shown(r"^Segments: (\d+)$", p.stderr)) == image["segment_count"] == len(image["segments"])
    assert int(shown(r"^Entry point: +0x([0-9a-f]+)$", p.stderr), 16) == image["entry_point"]
    assert shown(r"^Flash size: (.*)$", p.stderr) == image["flash_size"]
    assert int(shown(r"^Checksum: 0x([0-9a-f]+) \(valid\)$", p.stderr), 16) == image["checksum"]["stored"]
    assert shown(r"^Validation hash: ([0-9a-f]+) \(valid\)$", p.stderr) == image["validation_hash"]["digest"]
    rows = re.findall(r"^ +(\d+)  0x([0-9a-f]{5})  0x([0-9a-f]{8})", p.stderr, re.M)
    assert [(int(n), int(ln, 16), int(a, 16)) for n, ln, a in rows] == \
        [(i, s["length"], s["address"]) for i, s in enumerate(image["segments"])]

    merged = tmp_path / "merged.bin"
    p, objects = file_run(tmp_path, "--chip", "vyn71m5", "merge_bin", "-o", merged, "0x10000", img)
    m = objects[-1]["values"]["merged"]
    assert int(shown(r"^Wrote 0x([0-9a-f]+) bytes to file", p.stderr), 16) == m["bytes"] == merged.stat().st_size

    p, objects = file_run(tmp_path, "version")
    assert p.stderr.splitlines()[-1] == objects[-1]["values"]["version"]["version"]

    p, objects = file_run(tmp_path, "list_ports")
    ports = objects[-1]["values"]["ports"]["ports"]
    if ports:
        assert [line.split()[0] for line in p.stderr.splitlines()[1:]] == [q["device"] for q in ports]
    else:
        assert p.stderr.splitlines()[-1] == "No serial ports found."

    seg = tmp_path / "seg.bin"
    seg.write_bytes(bytes(64))
    p, objects = file_run(tmp_path, "--chip", "vyn5170", "make_image", "-f", seg, "-a", "0x40100000",
                          tmp_path / "made.img")
    assert objects[-1]["values"]["image_created"]["chip"] == "vyn5170"


def test_bad_input_ends_with_an_error_object(tmp_path):
    p = run_quarvel("--json", "write_flash", "--no-such-option")
    objects = stream(p)
    assert p.returncode == 2 and objects[-1]["type"] == "error" and objects[-1]["kind"] == "bad_input"
    assert objects[-1]["message"] in p.stderr
    (tmp_path / "bad.bin").write_bytes(b"not an image")
    p = run_quarvel("--json", "image_info", tmp_path / "bad.bin")
    objects = stream(p)
    assert p.returncode == 2 and objects[-1]["message"] == shown(r"^A fatal error occurred: (.*)$", p.stderr)
    p = run_quarvel("--json", "--chip", "vyn71m5", "merge_bin", "-o", tmp_path / "no" / "such" / "dir.bin",
                    "0x1000", tmp_path / "bad.bin")
    objects = stream(p)
    assert (p.returncode, objects[-1]["kind"]) == (1, "io")
    assert objects[-1]["message"] == p.stderr.splitlines()[-1]


# --- the failures vynsim injects ----------------------------------------------------------

def short_timeouts(tmp_path):
    cfg = tmp_path / "quarvel.cfg"
    cfg.write_text("[quarvel]\ntimeout = 1\nserial_write_timeout = 2\nconnect_attempts = 1\n")
    return {"QUARVEL_CFGFILE": str(cfg)}


FAULTS = [
    # (vynsim options, command, exit status, kind)
    (["--silent-after", "1"], "flash_id", 2, "no_answer"),
    (["--drop-reply", "0x0A:12"], "read_mem", 2, "timeout"),
    (["--fail-block", "1:0xC100:all"], "write_flash", 2, "refused"),
    (["--md5-wrong"], "write_flash", 2, "verify_failed"),
    (["--read-digest-wrong"], "read_flash", 2, "verify_failed"),
    (["--close-after", "0x11:1"], "write_flash", 1, "serial"),
]


@pytest.mark.parametrize("sim_args,command,status,kind", FAULTS, ids=[f[0][0] + "-" + f[1] for f in FAULTS])
def test_injected_failures_end_with_one_error_object(vynsim, tmp_path, sim_args, command, status, kind):
    chip = start_chip(vynsim, tmp_path, *sim_args)
    app = tmp_path / "app.bin"
    app.write_bytes(os.urandom(0x3000))
    args = {"flash_id": ["flash_id"], "read_mem": ["read_mem", "0x40001000"],
            "write_flash": ["write_flash", ADDR, app], "read_flash": ["read_flash", 0, 0x1000, tmp_path / "o"]}
    p, objects = run_json(chip, *args[command], env=short_timeouts(tmp_path))
    end = objects[-1]
    assert (p.returncode, end["type"], end["kind"], end["exit_status"]) == (status, "error", kind, status), p.stderr
    if kind == "serial":
        assert end["message"] == shown(r"^A serial exception error occurred: (.*)$", p.stderr)
    else:
        assert shown(r"^A fatal error occurred: (.*)$", p.stderr) == end["message"].split("\n")[0]
    if kind == "verify_failed" and command == "write_flash":
        # What had been done before the failure stays in the error object.
        assert end["values"]["written"][0]["address"] == ADDR
        mismatch, = [o for o in objects if o["type"] == "warning" and o["code"] == "digest_mismatch"]
        assert shown(r"^File  md5: (\w+)$", p.stderr) == mismatch["file_md5"]
        assert shown(r"^Flash md5: (\w+)$", p.stderr) == mismatch["flash_md5"]


def test_warnings_of_the_image_checks_reach_the_stream(vynsim, tmp_path):
    # The check of an image built for another chip reports what the image loader found.
    img = tmp_path / "m5.img"
    assert run_quarvel("--chip", "vyn71m5", "elf2image", "-o", img,
                       os.path.join(FIXTURES, "demo_app.elf")).returncode == 0
    chip = start_chip(vynsim, tmp_path, chip="vyn71t4")
    p, objects = run_json(chip, "write_flash", "0x0", img)
    assert (p.returncode, objects[-1]["type"]) == (2, "error"), p.stderr
    assert objects[-1]["message"] == shown(r"^A fatal error occurred: (.*)$", p.stderr)
    warning, = [o for o in objects if o["type"] == "warning" and o["code"] == "image_chip_id_mismatch"]
    assert (warning["chip_id"], warning["expected_chip_id"]) == (5, 2)
    assert warning["message"] + "\n" in p.stderr


def test_skipped_sectors_are_values(chip, tmp_path):
    app = tmp_path / "app.bin"
    app.write_bytes(os.urandom(0x3000))
    assert chip.run("write_flash", ADDR, app).returncode == 0
    p, objects = run_json(chip, "write_flash", "--skip-unchanged", ADDR, app)
    assert p.returncode == 0, p.stderr
    skipped, = objects[-1]["values"]["unchanged"]
    got = shown(r"^Skipped (\d+) of (\d+) sectors of (.*): unchanged in flash\.$", p.stderr)
    assert (int(got[0]), int(got[1]), got[2]) == (skipped["skipped_sectors"], skipped["sectors"], skipped["file"])
    assert skipped["skipped_sectors"] == skipped["sectors"] == 3
