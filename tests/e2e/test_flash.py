"""write_flash, read_flash, verify_flash and the erase commands against vynsim, checked
through the simulated chip's flash file and its wire log."""
import os
import random
import re

import pytest

from flash_helper import MB, elf2image, erase_announcements, fatal, start_chip


def rnd(n, seed):
    return random.Random(seed).randbytes(n)


def expected_flash(size, erased, files, fill=0):
    """The flash after a write: `fill` where nothing happened, 0xFF in erased ranges
    (inclusive bounds), the files' bytes at their addresses."""
    img = bytearray([fill]) * size
    for first, last in erased:
        img[first:last + 1] = b"\xff" * (last + 1 - first)
    for addr, data in files:
        img[addr:addr + len(data)] = data
    return bytes(img)


def data_requests(chip):
    return chip.requests("FLASH_DATA", "FLASH_DEFL_DATA", "FLASH_ENCRYPT_DATA")


# ---------------------------------------------------------------- writing

WRITE_MODES = {
    # name: (options before the command, options of write_flash)
    "stub-compressed": ([], []),
    "stub-plain": ([], ["--no-compress"]),
    "rom-plain": (["--no-stub"], []),
}


@pytest.mark.parametrize("mode", list(WRITE_MODES))
def test_multi_file_write_lands_in_the_announced_sectors(vynsim, tmp_path, mode):
    global_opts, write_opts = WRITE_MODES[mode]
    chip = start_chip(vynsim, tmp_path)
    files = {  # name: (address, data); given out of address order on purpose
        "app.bin": (0x20001, rnd(70000, 1)),
        "boot.bin": (0x1000, rnd(0x5000, 2)),
        "table.bin": (0x8000, b"\x01\x02\x03"),
        "empty.bin": (0x9000, b""),
    }
    args = []
    for name, (addr, data) in files.items():
        (tmp_path / name).write_bytes(data)
        args += [hex(addr), tmp_path / name]

    p = chip.run(*global_opts, "write_flash", *write_opts, *args)
    assert p.returncode == 0, p.stdout + p.stderr
    out = p.stdout

    announced = erase_announcements(out)
    assert announced == [(0x20000, 0x31FFF), (0x1000, 0x5FFF), (0x8000, 0x8FFF)]
    assert ("WARNING: Flash address 0x00020001 is not aligned to a 0x1000 byte flash sector. "
            "0x1 bytes before this address will be erased.") in out
    assert "WARNING: File %s is empty" % (tmp_path / "empty.bin") in out
    assert out.count("Hash of data verified.") == 3
    # Exactly the announced sectors were erased, and every file landed byte-exact.
    assert chip.contents() == expected_flash(MB, announced, [v for v in files.values()])
    # Files are written in command-line order.
    begins = [e["offset"] for e in chip.events() if e.get("event") == "flash_begin" and e["size"]]
    assert begins == [0x20001, 0x1000, 0x8000]

    blocks = data_requests(chip)
    names = {r["name"] for r in blocks}
    last_ops = [r["name"] for r in chip.requests()][-4:]
    if mode == "stub-compressed":
        assert names == {"FLASH_DEFL_DATA"}
        assert "Compressed 70000 bytes to " in out
        assert re.search(r"Wrote 70000 bytes \(\d+ compressed\) at 0x00020001 in", out)
        assert last_ops[-2:] == ["FLASH_BEGIN", "FLASH_DEFL_END"]
    else:
        assert names == {"FLASH_DATA"}
        block = 0x4000 if mode == "stub-plain" else 0x400
        assert {r["words"][0] for r in blocks} == {block}
        # Plain writes report whole blocks: the 3-byte file is one padded block.
        assert "Wrote %d bytes at 0x00008000 in" % block in out
    if mode == "stub-plain":
        assert last_ops[-2:] == ["FLASH_BEGIN", "FLASH_END"]
    if mode == "rom-plain":
        assert out.count("Erasing flash...") == 4
        assert "Took " in out and "s to erase flash block" in out
        # A ROM gets no end command: it would leave download mode.
        assert not chip.requests("FLASH_END", "FLASH_DEFL_END")


def test_verify_option_reads_back_after_writing(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path)
    (tmp_path / "a.bin").write_bytes(rnd(5001, 3))
    p = chip.run("write_flash", "--verify", "--no-progress", "0x10000", tmp_path / "a.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Writing at" not in p.stdout and "Wrote 5004 bytes (" in p.stdout
    assert "Verifying just-written flash...\n(This option is deprecated, flash contents are now always read back " \
           "after flashing.)" in p.stdout
    assert "-- verify OK (digest matched)" in p.stdout


@pytest.mark.parametrize("global_opts", [[], ["--no-stub"]], ids=["stub", "rom"])
def test_block_failing_once_is_retried_and_the_write_verifies(vynsim, tmp_path, global_opts):
    chip = start_chip(vynsim, tmp_path, "--fail-block", "2")
    data = rnd(60000, 4)
    (tmp_path / "a.bin").write_bytes(data)
    p = chip.run(*global_opts, "write_flash", "0x10000", tmp_path / "a.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert any(e.get("event") == "failed_block" for e in chip.events())
    seqs = [r["words"][1] for r in data_requests(chip)]
    assert seqs[:3] == [0, 1, 1], seqs  # the refused block went again with its number
    assert "Hash of data verified." in p.stdout
    assert chip.contents()[0x10000:0x10000 + len(data)] == data


def test_wrong_digest_from_the_chip_fails_the_write(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, "--md5-wrong")
    (tmp_path / "a.bin").write_bytes(rnd(3000, 5))
    (tmp_path / "b.bin").write_bytes(rnd(3000, 6))
    p = chip.run("write_flash", "0x10000", tmp_path / "a.bin", "0x20000", tmp_path / "b.bin")
    assert fatal(p) == "MD5 of file does not match data in flash!"
    assert re.search(r"^File  md5: [0-9a-f]{32}\nFlash md5: \S+\nMD5 of 0xFF is [0-9a-f]{32}$", p.stdout, re.M)
    assert "Hash of data verified." not in p.stdout and "Leaving..." not in p.stdout
    # The run ends with the file whose digest failed: the next one is not begun.
    assert [e["offset"] for e in chip.events() if e.get("event") == "flash_begin"] == [0x10000]


@pytest.mark.parametrize("digest", [False, True], ids=["plain-image", "hash-protected"])
def test_bootloader_header_patch_and_verify(vynsim, tmp_path, digest):
    chip = start_chip(vynsim, tmp_path)
    boot = elf2image(tmp_path, "boot.bin", *([] if digest else ["--dont-append-digest"]))
    original = boot.read_bytes()
    opts = ["--flash_mode", "dio", "--flash_size", "4MB"]
    p = chip.run("write_flash", *opts, "0x0", boot)  # 0 is the VYN71-M5 bootloader offset
    assert p.returncode == 0, p.stdout + p.stderr
    flash = chip.contents()[:len(original)]
    if digest:
        assert flash == original
        assert "Warning: Image file at 0x0 is protected with a hash checksum, so not changing the flash mode " \
               "setting. Use the --flash_mode=keep option instead of --flash_mode=dio" in p.stdout
        return
    assert flash[2] == 2 and flash[3] >> 4 != original[3] >> 4
    assert flash[:2] + flash[4:] == original[:2] + original[4:]
    assert "Flash params set to 0x%04x" % (flash[2] << 8 | flash[3]) in p.stdout

    # Compared with the same options the patched bootloader is equal ...
    p = chip.run("verify_flash", *opts, "0x0", boot)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "-- verify OK (digest matched)" in p.stdout
    # ... and without them it differs in exactly the two patched bytes.
    p = chip.run("verify_flash", "--diff", "yes", "0x0", boot)
    assert fatal(p) == "Verify failed."
    assert "-- verify FAILED: 2 differences, first @ 0x00000002" in p.stdout
    assert "   00000002 02 %02x\n   00000003 %02x %02x\n" % (original[2], flash[3], original[3]) in p.stdout


@pytest.mark.parametrize("diff", ["no", "yes"])
def test_verify_reports_every_pair_then_fails(vynsim, tmp_path, diff):
    a, b = rnd(4099, 7), rnd(6001, 8)  # lengths that are not multiples of 4
    (tmp_path / "a.bin").write_bytes(a)
    (tmp_path / "b.bin").write_bytes(b)
    chip = start_chip(vynsim, tmp_path)
    assert chip.run("write_flash", "0x10000", tmp_path / "a.bin", "0x20000", tmp_path / "b.bin").returncode == 0
    changed = bytearray(b)
    changed[5] ^= 0xFF
    changed[4000] ^= 0x01
    (tmp_path / "b2.bin").write_bytes(changed)

    p = chip.run("verify_flash", "--diff", diff, "0x10000", tmp_path / "a.bin", "0x20000", tmp_path / "b2.bin")
    assert fatal(p) == "Verify failed."
    assert "Verifying 0x1004 (4100) bytes @ 0x00010000 in flash against %s...\n-- verify OK (digest matched)" % (
        tmp_path / "a.bin") in p.stdout
    if diff == "no":
        assert "-- verify FAILED (digest mismatch)" in p.stdout
    else:
        assert ("-- verify FAILED: 2 differences, first @ 0x00020005\n"
                "   00020005 %02x %02x\n   00020fa0 %02x %02x\n") % (
            b[5], changed[5], b[4000], changed[4000]) in p.stdout


# ---------------------------------------------------------------- encryption

def test_encrypted_write_marks_the_range(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, "--key-purposes", "4,0,0,0,0,0")
    data = rnd(5000, 9)
    (tmp_path / "a.bin").write_bytes(data)
    p = chip.run("write_flash", "--encrypt", "--verify", "0x10000", tmp_path / "a.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "\nWARNING: - compress and encrypt options are mutually exclusive \nWill flash %s uncompressed" % (
        tmp_path / "a.bin") in p.stdout
    (first, last), = chip.encrypted_ranges()
    assert first == 0x10000 and last >= 0x10000 + len(data)
    assert {r["name"] for r in data_requests(chip)} == {"FLASH_ENCRYPT_DATA"}
    # Encrypted flash is not compared by digest, and --verify leaves it alone.
    assert "Hash of data verified." not in p.stdout
    assert "WARNING: - cannot verify encrypted files, they will be ignored" in p.stdout
    assert not chip.requests("SPI_FLASH_MD5")


@pytest.mark.parametrize("enc_addr, order, end_op", [
    (0x8000, [0x8000, 0x10000], "FLASH_DEFL_END"),
    (0x20000, [0x10000, 0x20000], "FLASH_END"),
])
def test_encrypt_files_are_sorted_in_and_decide_the_finish(vynsim, tmp_path, enc_addr, order, end_op):
    chip = start_chip(vynsim, tmp_path, "--key-purposes", "0,0,4,0,0,0")
    plain, secret = rnd(3000, 10), rnd(3000, 11)
    (tmp_path / "plain.bin").write_bytes(plain)
    (tmp_path / "secret.bin").write_bytes(secret)
    p = chip.run("write_flash", "0x10000", tmp_path / "plain.bin", "--encrypt-files", hex(enc_addr),
                 tmp_path / "secret.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert [e["offset"] for e in chip.events() if e.get("event") == "flash_begin" and e["size"]] == order
    assert [r[0] for r in chip.encrypted_ranges()] == [enc_addr]
    assert p.stdout.count("Hash of data verified.") == 1
    assert chip.contents()[0x10000:0x10000 + len(plain)] == plain
    assert chip.contents()[enc_addr:enc_addr + len(secret)] == secret  # vynsim keeps the plaintext
    assert [r["name"] for r in chip.requests()][-1] == end_op


def test_ignoring_the_efuse_setting_writes_without_a_key(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path)
    (tmp_path / "a.bin").write_bytes(rnd(100, 12))
    p = chip.run("write_flash", "--encrypt", "--ignore-flash-encryption-efuse-setting", "0x10000", tmp_path / "a.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Flash encryption key is not programmed" in p.stdout
    assert chip.encrypted_ranges()[0][0] == 0x10000


# ---------------------------------------------------------------- erasing

def test_erase_all_erases_everything_but_the_written_file(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path)
    data = rnd(10000, 13)
    (tmp_path / "a.bin").write_bytes(data)
    p = chip.run("write_flash", "--erase-all", "0x10000", tmp_path / "a.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Erasing flash (this may take a while)...\nChip erase completed successfully in " in p.stdout
    assert not erase_announcements(p.stdout)
    assert chip.contents() == expected_flash(MB, [(0, MB - 1)], [(0x10000, data)])


def test_erase_region_and_erase_flash(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path)
    p = chip.run("erase_region", "0x3000", "0x2000")
    assert p.returncode == 0, p.stdout + p.stderr
    assert re.search(r"Erasing region \(may be slow depending on size\)...\nErase completed successfully in "
                     r"\d+\.\d seconds\.", p.stdout)
    assert chip.contents() == expected_flash(MB, [(0x3000, 0x4FFF)], [])
    p = chip.run("erase_flash")
    assert p.returncode == 0, p.stdout + p.stderr
    assert re.search(r"Chip erase completed successfully in \d+\.\ds", p.stdout)
    assert chip.contents() == b"\xff" * MB


# ---------------------------------------------------------------- reading

@pytest.mark.parametrize("progress", [True, False])
def test_read_flash_all_reads_the_whole_detected_flash(vynsim, tmp_path, progress):
    image = rnd(MB, 14)
    chip = start_chip(vynsim, tmp_path, fill=image)
    out = tmp_path / "dump.bin"
    p = chip.run("read_flash", *([] if progress else ["--no-progress"]), "0", "ALL", out)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Detected flash size: 1MB" in p.stdout
    assert "Read 1048576 bytes at 0x00000000 in " in p.stdout
    # The stub reports the last step twice.
    assert p.stdout.count("1048576 (100 %)\n") == (2 if progress else 0)
    if progress:
        assert "524288 (50 %)" + "\b" * len("524288 (50 %)") in p.stdout
    assert out.read_bytes() == image


def test_read_flash_through_the_rom(vynsim, tmp_path):
    image = rnd(MB, 15)
    chip = start_chip(vynsim, tmp_path, fill=image)
    out = tmp_path / "dump.bin"
    p = chip.run("--no-stub", "read_flash", "--no-progress", "0x1003", "5000", out)
    assert p.returncode == 0, p.stdout + p.stderr
    assert out.read_bytes() == image[0x1003:0x1003 + 5000]


@pytest.mark.parametrize("existing", [b"earlier dump", None], ids=["existing-file", "no-file"])
def test_failed_read_leaves_the_target_alone(vynsim, tmp_path, existing):
    chip = start_chip(vynsim, tmp_path, "--read-digest-wrong")
    outdir = tmp_path / "out"
    outdir.mkdir()
    out = outdir / "dump.bin"
    if existing is not None:
        out.write_bytes(existing)
    p = chip.run("read_flash", "0", "0x3000", out)
    assert fatal(p).startswith("Digest mismatch: expected ")
    assert os.listdir(outdir) == ([] if existing is None else ["dump.bin"])
    if existing is not None:
        assert out.read_bytes() == existing


# ---------------------------------------------------------------- Intel HEX input

def intel_hex(addr, data):
    """Intel HEX text: an extended linear address record, data records of 16 bytes, end."""
    def rec(kind, a, payload):
        body = bytes([len(payload), a >> 8 & 0xFF, a & 0xFF, kind]) + payload
        return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper() + "\n"
    text = rec(4, 0, (addr >> 16).to_bytes(2, "big"))
    for i in range(0, len(data), 16):
        text += rec(0, (addr + i) & 0xFFFF, data[i:i + 16])
    return text + rec(1, 0, b"")


@pytest.mark.parametrize("sim_args, status", [([], 0), (["--md5-wrong"], 2)], ids=["written", "failed"])
def test_intel_hex_input_is_converted_and_its_temporary_file_removed(vynsim, tmp_path, sim_args, status):
    data = rnd(3000, 16)
    (tmp_path / "app.hex").write_text(intel_hex(0x10000, data))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    chip = start_chip(vynsim, tmp_path, *sim_args)
    p = chip.run("write_flash", "0x10000", tmp_path / "app.hex", env={"TMPDIR": str(tmp)})
    assert p.returncode == status, p.stdout + p.stderr
    assert chip.contents()[0x10000:0x10000 + len(data)] == data
    assert os.listdir(tmp) == []



def test_vyn5170_rom_writes_without_digest_and_refuses_encryption(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path, chip="vyn5170")
    # Two sectors: this ROM can be made to erase an even number of sectors exactly.
    data = rnd(6000, 17)
    (tmp_path / "a.bin").write_bytes(data)
    p = chip.run("--no-stub", "write_flash", "0x10000", tmp_path / "a.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    # Its ROM has no digest command: the check is left out without a word.
    assert "Hash of data verified." not in p.stdout and not chip.requests("SPI_FLASH_MD5")
    assert chip.contents()[0x10000:0x10000 + len(data)] == data
    p = chip.run("--no-stub", "write_flash", "--encrypt", "0x20000", tmp_path / "a.bin")
    assert fatal(p) == "Flash encryption is not supported by VYN5170."
    # Verification needs the digest command, which only the stub has here.
    p = chip.run("--no-stub", "verify_flash", "0x10000", tmp_path / "a.bin")
    assert fatal(p) == "VYN5170 ROM does not support function flash_md5sum."
    assert "Verifying 0x1770 (6000) bytes @ 0x00010000 in flash against %s..." % (tmp_path / "a.bin") in p.stdout
