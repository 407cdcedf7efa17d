"""Connecting to the virtual chip: detection, the checks after connecting, the
connection failures the user is told about, and the reset line sequences over an
RFC 2217 port (a pseudo-terminal has no modem lines)."""
import json
import os
import re
import subprocess

import pytest

QUARVEL = os.environ.get("QUARVEL_BIN", "quarvel")
TROUBLESHOOTING = "For troubleshooting steps visit: docs/TROUBLESHOOTING.md in the quarvel sources"
NOT_RESET = "WARNING: Chip was NOT reset."


def quarvel(*args, env=None, timeout=120):
    full_env = dict(os.environ)
    full_env.pop("QUARVEL_TESTING", None)
    # no configuration file from the developer's home or working directory
    full_env["QUARVEL_CFGFILE"] = os.devnull
    full_env["HOME"] = os.path.dirname(__file__)
    if env:
        full_env.update(env)
    return subprocess.run([QUARVEL] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=timeout, env=full_env, cwd=os.path.dirname(__file__))


def sim_events(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


# Per chip: vynsim options, then the identity quarvel must report for them.
CHIPS = [
    ("vyn5170", ["--crystal", "26"], "VYN5170KT", "WiFi", 26),
    ("vyn71", ["--pkg-version", "1", "--major", "3", "--minor", "0", "--crystal", "40"],
     "VYN71-K0LM-V3 (revision v3.0)", "WiFi, BT, Dual Core, Coding Scheme None", 40),
    ("vyn71t4", ["--flash-cap", "2", "--psram-cap", "1", "--major", "1", "--minor", "2"],
     "VYN71-T4LGK2 (revision v1.2)",
     "WiFi, Embedded Flash 4MB, Embedded PSRAM 2MB, No calibration in BLK2 of efuse", 40),
    ("vyn71t6beta2", ["--pkg-version", "0", "--minor", "1"], "VYN71-T6 (QFN56) (revision v0.1)",
     "WiFi, BLE", 40),
    ("vyn71t6", ["--pkg-version", "1", "--minor", "2"], "VYN71-T6-TAVO-1 (LGA56) (revision v0.2)",
     "WiFi, BLE", 40),
    ("vyn71m5", ["--pkg-version", "2", "--minor", "4", "--flash-cap", "1", "--flash-vendor", "2"],
     "VYN71-M5 KQ (QFN32) (revision v0.4)", "WiFi, BLE, Embedded Flash 4MB (GD)", 40),
    ("vyn71m7beta", ["--pkg-version", "1", "--minor", "1"], "VYN71-M7LP4 (QFN32) (revision v0.1)",
     "WiFi, BLE", 40),
    ("vyn71w8beta1", ["--minor", "1"], "VYN71-W8 (revision v0.1)", "BLE, IEEE802.15.4", 32),
    ("vyn71w8beta2", ["--pkg-version", "1"], "VYN71-W8(beta2) (revision v0.0)", "BLE, IEEE802.15.4", 32),
    ("vyn71m1", ["--major", "1", "--crystal", "40"], "VYN71-M1 (revision v1.0)", "WiFi, BLE", 40),
    ("vyn71m7", ["--pkg-version", "1", "--minor", "1"], "VYN71-M7LP4 (QFN32) (revision v0.1)",
     "WiFi 6, BT 5, IEEE802.15.4", 40),
    ("vyn71m9beta3", ["--crystal", "48"], "VYN71-M9 beta3 (QFN40) (revision v0.0)",
     "WiFi 6, BT 5, IEEE802.15.4", 48),
    ("vyn71w8", ["--minor", "1"], "VYN71-W8 (revision v0.1)", "BLE, IEEE802.15.4", 32),
    ("vyn71q7", [], "VYN71-Q7 (revision v0.0)", "High-Performance MCU", 40),
]

DISPLAY = {
    "vyn5170": "VYN5170", "vyn71": "VYN71", "vyn71t4": "VYN71-T4", "vyn71t6beta2": "VYN71-T6(beta2)",
    "vyn71t6": "VYN71-T6", "vyn71m5": "VYN71-M5", "vyn71m7beta": "VYN71-M7(beta)",
    "vyn71w8beta1": "VYN71-W8(beta1)", "vyn71w8beta2": "VYN71-W8(beta2)", "vyn71m1": "VYN71-M1",
    "vyn71m7": "VYN71-M7", "vyn71m9beta3": "VYN71-M9(beta3)", "vyn71w8": "VYN71-W8", "vyn71q7": "VYN71-Q7",
}
EUI64_CHIPS = {"vyn71m7", "vyn71m9beta3", "vyn71w8"}


@pytest.mark.parametrize("chip,sim_args,description,features,crystal", CHIPS, ids=[c[0] for c in CHIPS])
def test_identity_of_every_chip_detected_and_named(vynsim, chip, sim_args, description, features, crystal):
    mac = "10:20:30:40:50:%02x" % ([c[0] for c in CHIPS].index(chip) + 1)
    sim = vynsim("--chip", chip, "--mac", mac, *sim_args)
    for chip_arg in ("auto", chip):
        r = quarvel("--port", sim.port, "--chip", chip_arg, "read_mac")
        assert r.returncode == 0, r.stdout + r.stderr
        lines = r.stdout.splitlines()
        if chip_arg == "auto":
            assert any(l.startswith("Detecting chip type...") and l.endswith(" " + DISPLAY[chip])
                       for l in lines), r.stdout
        else:
            assert not any("Detecting chip type" in l for l in lines)
        assert "Chip is " + description in lines, r.stdout
        assert "Features: " + features in lines
        assert "Crystal is %dMHz" % crystal in lines
        if chip in EUI64_CHIPS:
            assert "BASE MAC: " + mac in lines
            first3, last3 = mac[:8], mac[9:]
            assert "MAC: %s:ff:fe:%s" % (first3, last3) in lines
        else:
            assert "MAC: " + mac in lines


@pytest.mark.parametrize("attached,named", [("vyn71m5", "vyn71"), ("vyn71", "vyn71m5"), ("vyn71t6", "vyn71t6beta2")])
def test_wrong_chip_argument(vynsim, attached, named):
    sim = vynsim("--chip", attached)
    r = quarvel("--port", sim.port, "--chip", named, "read_mac")
    assert r.returncode == 2
    assert "A fatal error occurred: This chip is %s not %s. Wrong --chip argument?" % (
        DISPLAY[attached], DISPLAY[named]) in r.stdout
    assert "Chip is" not in r.stdout


@pytest.mark.parametrize("chip,chip_arg", [("vyn71m5", "auto"), ("vyn71m5", "vyn71m5"), ("vyn71t4", "vyn71t4")])
def test_secure_download_mode(vynsim, chip, chip_arg):
    sim = vynsim("--chip", chip, "--secure-download-mode")
    r = quarvel("--port", sim.port, "--chip", chip_arg, "get_security_info")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Chip is %s in Secure Download Mode" % DISPLAY[chip] in r.stdout.splitlines()
    assert "Uploading stub" not in r.stdout


def test_chip_id_mismatch_disables_the_stub(vynsim):
    sim = vynsim("--chip", "vyn71t6", "--chip-id", "6")
    r = quarvel("--port", sim.port, "--chip", "vyn71t6", "read_mac")
    assert r.returncode == 0, r.stdout + r.stderr
    assert ("WARNING: Chip ID 6 (VYN71-T6(beta 3)) doesn't match expected Chip ID 9. "
            "quarvel may not work correctly.") in r.stdout
    assert "WARNING: Stub loader has been disabled for compatibility, setting --no-stub" in r.stdout
    assert "Uploading stub" not in r.stdout


def test_bad_custom_reset_sequence_fails_before_anything_is_sent(vynsim, tmp_path):
    cfg = tmp_path / "quarvel.cfg"
    cfg.write_text("[quarvel]\ncustom_reset_sequence = D0|R1|W0.1|R0;reboot\n")
    log = tmp_path / "sim.log"
    sim = vynsim("--chip", "vyn71m5", "--log", log)
    r = quarvel("--port", sim.port, "--chip", "vyn71m5", "read_mac", env={"QUARVEL_CFGFILE": str(cfg)})
    assert r.returncode == 2
    assert 'A fatal error occurred: Invalid "custom_reset_sequence" option format: ' in r.stdout
    assert "Connecting..." in r.stdout
    sim.stop()
    assert not [e for e in sim_events(log) if e.get("dir") == "request"]


def test_not_reset_warning_once_per_run_on_a_pty(vynsim):
    sim = vynsim("--chip", "vyn71m5")
    r = quarvel("--port", sim.port, "read_mac")  # connect, detect, and the hard reset at the end
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count(NOT_RESET) == 1
    assert ("WARNING: Chip was NOT reset. Setting RTS/DTR lines is not supported for port '%s'. Set --before "
            "and --after arguments to 'no_reset' and switch to bootloader manually to avoid this warning."
            % sim.port) in r.stdout
    assert "Hard resetting via RTS pin..." in r.stdout

    # an application that never answers: three failing attempts, still one warning
    silent = vynsim("--chip", "vyn71m5", "--strap-boot")
    r = quarvel("--port", silent.port, "--chip", "vyn71m5", "--connect-attempts", "3", "read_mac")
    assert r.returncode == 2
    assert r.stdout.count(NOT_RESET) == 1
    assert "\n" + "." * 15 + "\n" in r.stdout  # a dot per failed synchronisation
    assert "Failed to connect to VYN71-M5: No serial data received.\n" + TROUBLESHOOTING in r.stdout


def test_pre_connection_warning_and_no_sync(vynsim):
    sim = vynsim("--chip", "vyn71m5")
    r = quarvel("--port", sim.port, "--chip", "vyn71m5", "--before", "no_reset", "--after", "no_reset",
                "read_mac")
    assert r.returncode == 0, r.stdout + r.stderr
    assert ('WARNING: Pre-connection option "no_reset" was selected. Connection may fail if the chip is not '
            "in bootloader or flasher stub mode.") in r.stdout
    assert NOT_RESET not in r.stdout


# ---- reset lines over RFC 2217 ----

def boots(events):
    return [e for e in events if e.get("event") == "boot"]


@pytest.mark.parametrize("sequence", [
    None,                                            # the built-in strategies
    "D0|R1|W0.1|D1|R0|W0.05|D0",                     # the classic sequence written out
    "U0,0|U1,1|U0,1|W0.1|U1,0|W0.05|U0,0|D0",        # the tight sequence, both lines per step
])
def test_reset_sequences_enter_download_mode(vynsim, tmp_path, sequence):
    log = tmp_path / "sim.log"
    sim = vynsim("--chip", "vyn71m5", "--rfc2217", "0", "--log", log)
    env = {}
    if sequence:
        cfg = tmp_path / "quarvel.cfg"
        cfg.write_text("[quarvel]\ncustom_reset_sequence = %s\n" % sequence)
        env["QUARVEL_CFGFILE"] = str(cfg)
    r = quarvel("--port", sim.port, "--chip", "vyn71m5", "--connect-attempts", "1", "read_mac", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert NOT_RESET not in r.stdout
    sim.stop()
    events = sim_events(log)
    b = boots(events)
    # power-on, then the reset into download mode
    assert [e["boot"] for e in b[1:]] == ["download"], b
    requests = [e for e in events if e.get("dir") == "request"]
    assert requests[0]["name"] == "SYNC" and requests[0]["t"] > b[1]["t"]
    # the hard reset at the end holds the chip in reset through RTS after the last request
    assert max(e["t"] for e in events if e.get("event") == "reset_asserted") > requests[-1]["t"]


def test_seven_failing_attempts_alternate_the_two_delays(vynsim, tmp_path):
    log = tmp_path / "sim.log"
    # the chip always boots its application, which never answers
    sim = vynsim("--chip", "vyn71m5", "--rfc2217", "0", "--strap-boot", "--log", log)
    r = quarvel("--port", sim.port, "--chip", "vyn71m5", "read_mac")
    assert r.returncode == 2
    assert ("A fatal error occurred: Failed to connect to VYN71-M5: Wrong boot mode detected (0x13)! "
            "The chip needs to be in download mode.\n" + TROUBLESHOOTING) in r.stdout
    assert "\n" + "." * 35 + "\n" in r.stdout
    sim.stop()
    events = sim_events(log)
    resets = [e["t"] for e in events if e.get("event") == "boot"][1:]
    assert len(resets) == 7
    # Over RFC 2217 the classic reset alternates the short and the extra delay; each
    # attempt then spends the same time on five synchronisations, so the time from one
    # boot to the next reset shows the delay the attempt used.
    asserted = [e["t"] for e in events if e.get("event") == "reset_asserted"]
    gaps = []
    for boot_t in resets[:-1]:
        nxt = min(t for t in asserted if t > boot_t)
        gaps.append(nxt - boot_t)
    short = min(gaps)
    kinds = ["extra" if g > short + 0.3 else "short" for g in gaps]
    assert kinds == ["short", "extra", "short", "extra", "short", "extra"], gaps


def test_download_mode_without_sync_replies(vynsim):
    # replies slower than the synchronisation time-out: the banner says download mode,
    # yet no SYNC is answered in time
    sim = vynsim("--chip", "vyn71m5", "--rfc2217", "0", "--latency", "300")
    r = quarvel("--port", sim.port, "--chip", "vyn71m5", "--connect-attempts", "1", "read_mac")
    assert r.returncode == 2
    assert ("A fatal error occurred: Failed to connect to VYN71-M5: Download mode successfully detected, but "
            "getting no sync reply: The serial TX path seems to be down.\n" + TROUBLESHOOTING) in r.stdout


def test_hard_reset_strapped_over_usb_otg_ends_with_status_1(vynsim):
    sim = vynsim("--chip", "vyn71t6", "--console", "usb-otg", "--strap-spi-boot", "0")
    r = quarvel("--port", sim.port, "--chip", "vyn71t6", "read_mac")
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout.endswith(
        "WARNING: VYN71-T6 (QFN56) (revision v0.0) chip was placed into download mode using GPIO0.\n"
        "quarvel can not exit the download mode over USB. To run the app, reset the chip manually.\n"
        "To suppress this note, set --after option to 'no_reset'.\n"), r.stdout
    assert "Hard resetting" not in r.stdout

    r = quarvel("--port", sim.port, "--chip", "vyn71t6", "read_mac", env={"QUARVEL_TESTING": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "QUARVEL_TESTING is set, ignoring strapping mode check\nHard resetting via RTS pin..." in r.stdout


@pytest.mark.parametrize("chip,sim_args,sent", [
    ("vyn71m9beta3", ["--crystal", "48"], 384000),
    ("vyn71m1", ["--crystal", "26", "--major", "1"], 708923),
    ("vyn71", ["--crystal", "26", "--rom-cal-crystal", "26500000"], None),
    ("vyn71m5", [], 460800),
])
def test_crystal_corrected_baud_change(vynsim, tmp_path, chip, sim_args, sent):
    # Over RFC 2217 the virtual chip garbles what it sends when its rate and the
    # host's differ, so a wrong correction shows as a broken link.
    log = tmp_path / "sim.log"
    sim = vynsim("--chip", chip, "--rfc2217", "0", "--log", log, *sim_args)
    r = quarvel("--port", sim.port, "--chip", chip, "--no-stub", "--baud", "460800", "read_mac")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Changing baud rate to 460800\nChanged." in r.stdout
    sim.stop()
    changes = [e for e in sim_events(log) if e.get("event") == "baud_changed"]
    assert len(changes) == 1
    if sent:
        assert changes[0]["requested"] == sent
    else:
        assert changes[0]["requested"] != 460800
    assert abs(changes[0]["baud"] - 460800) < 460800 * 0.01


M5_WATCHDOG = [0x600080A8, 0x60008090, 0x600080A8, 0x600080B0, 0x600080AC, 0x600080B0]
T6_WATCHDOG = [0x600080B0, 0x60008098, 0x600080B0, 0x600080B8, 0x600080B4, 0x600080B8]


@pytest.mark.parametrize("chip,console,watchdog_writes,ram_block", [
    ("vyn71m5", "usb-jtag-serial", M5_WATCHDOG, 0x1800),
    ("vyn71m5", "uart", [], 0x1800),
    ("vyn71t6", "usb-jtag-serial", T6_WATCHDOG, 0x1800),
    ("vyn71t6", "usb-otg", [], 0x800),
])
def test_usb_consoles(vynsim, tmp_path, chip, console, watchdog_writes, ram_block):
    log = tmp_path / "sim.log"
    sim = vynsim("--chip", chip, "--console", console, "--log", log)
    r = quarvel("--port", sim.port, "--chip", chip, "--after", "no_reset", "read_mac")
    assert r.returncode == 0, r.stdout + r.stderr
    sim.stop()
    requests = [e for e in sim_events(log) if e.get("dir") == "request"]
    first_upload = next(i for i, e in enumerate(requests) if e["name"] == "MEM_BEGIN")
    before_stub = [e["words"][0] for e in requests[:first_upload] if e["name"] == "WRITE_REG"]
    assert before_stub == watchdog_writes
    assert requests[first_upload]["words"][2] == ram_block


def _stub_left_running(vynsim, log):
    sim = vynsim("--chip", "vyn71m5", "--console", "usb-jtag-serial", "--log", log)
    r = quarvel("--port", sim.port, "--chip", "vyn71m5", "--after", "no_reset_stub", "read_mac")
    assert r.returncode == 0, r.stdout + r.stderr
    return sim


def _watchdog_writes(log):
    return [e["words"][0] for e in sim_events(log)
            if e.get("dir") == "request" and e["name"] == "WRITE_REG" and e["words"][0] in M5_WATCHDOG]


def test_watchdogs_left_alone_when_a_named_chip_finds_its_stub_running(vynsim, tmp_path):
    log = tmp_path / "sim.log"
    sim = _stub_left_running(vynsim, log)
    assert len(_watchdog_writes(log)) == 6
    # The named chip's own synchronisation saw the stub answer: nothing is written.
    r = quarvel("--port", sim.port, "--chip", "vyn71m5", "--before", "no_reset", "--after", "no_reset_stub",
                "read_mac")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Stub is already running. No upload is necessary." in r.stdout
    assert len(_watchdog_writes(log)) == 6


def test_detection_finds_a_running_stub_over_usb_jtag_serial(vynsim, tmp_path):
    log = tmp_path / "sim.log"
    sim = _stub_left_running(vynsim, log)
    # Detection hands over to a new object that did not synchronise itself, so the
    # watchdog writes happen again, through the running stub.
    r = quarvel("--port", sim.port, "--before", "no_reset", "--after", "no_reset_stub", "read_mac")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Detecting chip type... VYN71-M5" in r.stdout
    assert len(_watchdog_writes(log)) == 12


def test_no_reset_over_rfc2217_finds_the_bootloader_left_running(vynsim):
    sim = vynsim("--chip", "vyn71m5", "--rfc2217", "0")
    r = quarvel("--port", sim.port, "--chip", "vyn71m5", "--after", "no_reset", "read_mac")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Staying in bootloader." in r.stdout
    r = quarvel("--port", sim.port, "--chip", "vyn71m5", "--before", "no_reset", "--connect-attempts", "1",
                "read_mac")
    assert r.returncode == 0, r.stdout + r.stderr


def test_usb_reset_enters_download_mode_over_usb_jtag_serial(vynsim, tmp_path):
    # The chip's own USB interface has no reset circuit: the USB line sequence takes it
    # into download mode, and the plain RTS reset at the end into its application, from
    # which the second run's USB sequence has to bring it back.
    log = tmp_path / "sim.log"
    sim = vynsim("--chip", "vyn71m5", "--rfc2217", "0", "--console", "usb-jtag-serial", "--log", log)
    for _ in range(2):
        r = quarvel("--port", sim.port, "--chip", "vyn71m5", "--before", "usb_reset", "--connect-attempts", "1",
                    "read_mac")
        assert r.returncode == 0, r.stdout + r.stderr
        assert NOT_RESET not in r.stdout
        # usb_reset needs no USB product ID, so none is looked for
        assert "PID" not in r.stdout
        assert r.stdout.endswith("Hard resetting via RTS pin...\n"), r.stdout
    sim.stop()
    events = sim_events(log)
    b = boots(events)
    assert [e["boot"] for e in b] == ["download", "download", "application", "download", "application"], b
    asserted = [e["t"] for e in events if e.get("event") == "reset_asserted"]
    syncs = [e["t"] for e in events if e.get("dir") == "request" and e["name"] == "SYNC"]
    for boot in (b[1], b[3]):
        # held in reset through the sequence's last pause, then synchronised with
        held = boot["t"] - max(t for t in asserted if t < boot["t"])
        assert 0.09 < held < 1.0, held
        assert any(t > boot["t"] for t in syncs)
    # the second run's reset began with the application running
    assert max(t for t in asserted if t < b[3]["t"]) > b[2]["t"]
