"""Faults injected into vynsim while quarvel writes flash. Each run must end with the
exact report and exit status for what went wrong, within its configured time-outs,
and must never claim data that the chip does not hold; a second run on the same
flash (a fresh chip, as after a power cycle) then verifies or reads it back and finds
what the first run reported."""
import random
import re
import time

import pytest

from flash_helper import JEDEC_1MB, MB, Chip, fatal, run_quarvel, start_chip

ADDR = 0x10000
SERIAL_NOTE = ("Note: This error originates from the serial-port library, and is likely not a problem "
               "with quarvel itself but with the hardware connection or drivers.")


def rnd(n, seed):
    return random.Random(seed).randbytes(n)


def short_timeouts(tmp_path, **extra):
    """A configuration file with short link time-outs, so a lost reply costs about a
    second; returns the environment that selects it."""
    values = {"timeout": 1, "serial_write_timeout": 2}
    values.update(extra)
    cfg = tmp_path / "quarvel.cfg"
    cfg.write_text("[quarvel]\n" + "".join("%s = %s\n" % kv for kv in values.items()))
    return {"QUARVEL_CFGFILE": str(cfg)}


def write(chip, tmp_path, data, *opts, env=None, timeout=60):
    """write_flash of `data` at ADDR. Whatever the outcome, a reported success means
    the chip holds the data."""
    f = tmp_path / "image.bin"
    f.write_bytes(data)
    t0 = time.monotonic()
    p = chip.run(*opts, "write_flash", ADDR, f, env=env, timeout=timeout)
    p.elapsed = time.monotonic() - t0
    if p.returncode == 0 or "Hash of data verified." in p.stdout:
        assert chip.contents()[ADDR:ADDR + len(data)] == data, "success reported for data the chip lacks"
    return p


def power_cycle(vynsim, tmp_path, chip):
    """Stops the simulator (whatever it was doing) and starts a fresh one on the same
    flash file."""
    chip.sim.stop()
    log = tmp_path / "after.jsonl"
    sim = vynsim("--chip", "vyn71m5", "--flash-file", chip.flash, "--flash-id", hex(JEDEC_1MB),
                 "--log", log, "--linger", "10")
    return Chip(sim, chip.flash, log)


def check_second_run(vynsim, tmp_path, chip, data, first):
    """The second run agrees with the chip and with the first run: verify_flash passes
    exactly when the flash holds the data, which it must when the first run succeeded,
    and a read-back returns what the flash holds."""
    held = chip.contents()
    holds_data = held[ADDR:ADDR + len(data)] == data
    if first.returncode == 0:
        assert holds_data
    # Nothing outside the sectors the run announced for erasing was touched.
    end = ADDR + (len(data) + 0xFFF) // 0x1000 * 0x1000
    assert held[:ADDR] == bytes(ADDR) and held[end:] == bytes(MB - end)

    again = power_cycle(vynsim, tmp_path, chip)
    v = again.run("verify_flash", ADDR, tmp_path / "image.bin")
    assert v.returncode == (0 if holds_data else 2), v.stdout + v.stderr
    assert ("-- verify OK (digest matched)" in v.stdout) == holds_data
    if not holds_data:
        assert fatal(v) == "Verify failed."
    r = again.run("read_flash", ADDR, len(data), tmp_path / "back.bin")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (tmp_path / "back.bin").read_bytes() == held[ADDR:ADDR + len(data)]


def block_requests(chip):
    return [r for r in chip.requests("FLASH_DATA", "FLASH_DEFL_DATA")]


# ---------------------------------------------------------------- data blocks

@pytest.mark.parametrize("opts", [[], ["--no-stub"]], ids=["stub", "rom"])
def test_block_refused_once_is_sent_again_and_verified(vynsim, tmp_path, opts):
    chip = start_chip(vynsim, tmp_path, "--fail-block", "3")
    data = rnd(70000, 1)
    p = write(chip, tmp_path, data, *opts)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Hash of data verified." in p.stdout
    seqs = [r["words"][1] for r in block_requests(chip)]
    assert seqs[:4] == [0, 1, 2, 2]
    check_second_run(vynsim, tmp_path, chip, data, p)


def test_block_whose_reply_is_garbled_fails_after_three_tries(vynsim, tmp_path):
    # The chip took block 1, but its reply's status byte arrives flipped; the two
    # tries after it repeat a sequence number the chip has already had.
    chip = start_chip(vynsim, tmp_path, "--corrupt-reply", "0x11:2", "--corrupt-offset", "8")
    data = rnd(70000, 2)
    p = write(chip, tmp_path, data)
    assert fatal(p) == ("Failed to write compressed data to flash after seq 1 "
                        "(result was 0103: Invalid state)")
    assert "Hash of data verified." not in p.stdout
    assert [r["words"][1] for r in block_requests(chip)] == [0, 1, 1, 1]
    check_second_run(vynsim, tmp_path, chip, data, p)


# The ROM's replies carry four status bytes, the stub's two; all of them are shown.
@pytest.mark.parametrize("opts,description,result", [
    ([], "write compressed data to flash", "C100"),
    (["--no-stub"], "write to target Flash", "C1000000"),
], ids=["stub", "rom"])
def test_block_refused_every_time_fails_after_three_tries(vynsim, tmp_path, opts, description, result):
    chip = start_chip(vynsim, tmp_path, "--fail-block", "2:0xC100:3")
    data = rnd(70000, 3)
    p = write(chip, tmp_path, data, *opts)
    assert fatal(p) == "Failed to %s after seq 1 (result was %s: Bad data checksum)" % (description, result)
    assert [r["words"][1] for r in block_requests(chip)] == [0, 1, 1, 1]
    check_second_run(vynsim, tmp_path, chip, data, p)


# ---------------------------------------------------------------- lost link

def test_dropped_block_reply_ends_within_the_configured_timeouts(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, "--drop-reply", "0x11:3")
    data = rnd(70000, 4)
    p = write(chip, tmp_path, data, env=short_timeouts(tmp_path))
    # The time-out finishes the packet reader, so the try after it cannot read a reply.
    assert fatal(p) == "The chip stopped responding."
    assert "Hash of data verified." not in p.stdout
    assert p.elapsed < 1 + 2 + 3, p.elapsed
    check_second_run(vynsim, tmp_path, chip, data, p)


def test_dropped_reply_to_flash_begin_is_a_stream_time_out(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, "--drop-reply", "0x10:1")
    data = rnd(20000, 5)
    p = write(chip, tmp_path, data, env=short_timeouts(tmp_path))
    assert fatal(p) == "Serial data stream stopped: Possible serial noise or corruption."
    assert p.elapsed < 1 + 3, p.elapsed
    assert not block_requests(chip)
    check_second_run(vynsim, tmp_path, chip, data, p)


def test_port_closing_mid_write_is_a_serial_exception(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, "--close-after", "0x11:3")
    data = rnd(100000, 6)
    p = write(chip, tmp_path, data, env=short_timeouts(tmp_path))
    assert p.returncode == 1, p.stdout + p.stderr
    assert re.search(r"^\nA serial exception error occurred: .+$", p.stdout, re.M), p.stdout
    assert SERIAL_NOTE in p.stdout
    assert "A fatal error occurred" not in p.stdout and "Hash of data verified." not in p.stdout
    check_second_run(vynsim, tmp_path, chip, data, p)


# ---------------------------------------------------------------- noise and corruption

@pytest.mark.parametrize("opcode", ["0x10:1", "0x13:1"], ids=["begin", "digest"])
def test_crash_report_in_the_noise_names_its_cause(vynsim, tmp_path, opcode):
    chip = start_chip(vynsim, tmp_path, "--noise", opcode, "--noise-crash")
    data = rnd(30000, 7)
    p = write(chip, tmp_path, data)
    assert fatal(p) == "Guru Meditation Error detected (LoadProhibited)"
    assert "Hash of data verified." not in p.stdout
    check_second_run(vynsim, tmp_path, chip, data, p)


def test_crash_report_in_a_block_reply_ends_the_run(vynsim, tmp_path):
    # The crash fails one try of the block; the reader is finished by then, so the next
    # try reports that the chip stopped responding; the trace shows the stray bytes.
    chip = start_chip(vynsim, tmp_path, "--noise", "0x11:2", "--noise-crash")
    data = rnd(70000, 8)
    p = write(chip, tmp_path, data, "--trace")
    assert fatal(p) == "The chip stopped responding."
    assert "TRACE +0.000 Compressed block write failed, retrying with 2 attempts left" in p.stdout
    assert "TRACE +0.000 Read invalid data: " in p.stdout
    check_second_run(vynsim, tmp_path, chip, data, p)


def test_plain_noise_before_a_reply_is_reported_as_such(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, "--noise", "0x13:1")
    data = rnd(30000, 9)
    p = write(chip, tmp_path, data)
    assert fatal(p) == "Invalid head of packet (0x11): Possible serial noise or corruption."
    check_second_run(vynsim, tmp_path, chip, data, p)


def test_corrupted_digest_in_the_reply_fails_the_write(vynsim, tmp_path):
    # Byte 8 is the first character of the 32-digit digest text.
    chip = start_chip(vynsim, tmp_path, "--corrupt-reply", "0x13:1", "--corrupt-offset", "8")
    data = rnd(30000, 10)
    p = write(chip, tmp_path, data)
    assert fatal(p) == "MD5 of file does not match data in flash!"
    check_second_run(vynsim, tmp_path, chip, data, p)


def test_corrupted_reply_opcode_is_not_taken_for_the_answer(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, "--corrupt-reply", "0x10:1", "--corrupt-offset", "1")
    data = rnd(30000, 11)
    p = write(chip, tmp_path, data, env=short_timeouts(tmp_path))
    assert fatal(p) == "Serial data stream stopped: Possible serial noise or corruption."
    assert not block_requests(chip)
    check_second_run(vynsim, tmp_path, chip, data, p)


def test_wrong_digest_from_the_chip_is_never_a_success(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, "--md5-wrong")
    data = rnd(30000, 12)
    p = write(chip, tmp_path, data)
    assert fatal(p) == "MD5 of file does not match data in flash!"
    assert re.search(r"^File  md5: [0-9a-f]{32}$", p.stdout, re.M)
    assert "Hash of data verified." not in p.stdout
    # The data did land; only the chip's digest was wrong.
    check_second_run(vynsim, tmp_path, chip, data, p)


# ---------------------------------------------------------------- stub start

def test_rom_not_answering_the_ram_end_means_the_stub_did_not_start(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, "--drop-reply", "0x06:1")
    data = rnd(10000, 13)
    p = write(chip, tmp_path, data)
    assert fatal(p) == "Failed to start stub. There was no response."
    assert re.search(r"^Try increasing timeouts", p.stdout, re.M)
    assert "Stub running..." not in p.stdout and not block_requests(chip)
    check_second_run(vynsim, tmp_path, chip, data, p)


def test_stub_that_never_greets_ends_within_the_configured_timeouts(vynsim, tmp_path):
    # With no stub images of its own, the simulator runs the upload as plain code,
    # which never sends the greeting.
    empty = tmp_path / "no-stubs"
    empty.mkdir()
    chip = start_chip(vynsim, tmp_path, "--stub-dir", empty)
    data = rnd(10000, 14)
    p = write(chip, tmp_path, data, env=short_timeouts(tmp_path))
    assert p.returncode == 2, p.stdout + p.stderr
    assert "Stub running..." not in p.stdout and not block_requests(chip)
    assert p.elapsed < 1 + 3, p.elapsed
    check_second_run(vynsim, tmp_path, chip, data, p)


# ---------------------------------------------------------------- slow erase

# 512 KiB erased at `rate` s/MiB against a limit of 4 s per (decimal) MB, i.e. 2.1 s.
@pytest.mark.parametrize("rate,ok", [(2, True), (12, False)], ids=["within", "beyond"])
def test_slow_rom_erase_against_its_per_megabyte_time_out(vynsim, tmp_path, rate, ok):
    chip = start_chip(vynsim, tmp_path, "--erase-time", rate)
    data = rnd(0x80000, 15)
    p = write(chip, tmp_path, data, "--no-stub", env=short_timeouts(tmp_path, erase_region_timeout_per_mb=4))
    if ok:
        assert p.returncode == 0, p.stdout + p.stderr
        assert re.search(r"^Took \d+\.\d\ds to erase flash block$", p.stdout, re.M)
        assert "Hash of data verified." in p.stdout
    else:
        assert fatal(p) == "Serial data stream stopped: Possible serial noise or corruption."
        assert p.elapsed < 2.1 + 3, p.elapsed
    check_second_run(vynsim, tmp_path, chip, data, p)


# The stub erases as the 16 KiB blocks arrive: 1/64 MiB each, against a block
# time-out of at least `timeout` (1 s here).
@pytest.mark.parametrize("rate,ok", [(16, True), (160, False)], ids=["within", "beyond"])
def test_slow_stub_erase_against_the_block_time_out(vynsim, tmp_path, rate, ok):
    chip = start_chip(vynsim, tmp_path, "--erase-time", rate)
    data = rnd(0x20000, 16)
    p = write(chip, tmp_path, data, env=short_timeouts(tmp_path, erase_write_timeout_per_mb=4))
    if ok:
        assert p.returncode == 0, p.stdout + p.stderr
        assert "Hash of data verified." in p.stdout
    else:
        assert fatal(p) == "The chip stopped responding."
        # One block time-out, then the retry's write waits at most the write time-out.
        assert p.elapsed < 1 + 2 + 3, p.elapsed
    check_second_run(vynsim, tmp_path, chip, data, p)
