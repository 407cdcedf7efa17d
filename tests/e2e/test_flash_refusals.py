"""Every refusal of the flash writing and erasing commands, with its exact message,
before anything on the chip changes; and what --force does about each."""
import random

import pytest

from flash_helper import MB, elf2image, fatal, start_chip

BRICK = "Flashing plaintext binary may brick your device! Use --force to override the warning."
ERASE_REFUSED = ("Active security features detected, erasing flash is disabled as a safety measure. Use --force to "
                 "override, please use with caution, otherwise it may brick your device!")
NO_ENCRYPTED_WRITE = ("Can't perform encrypted flash write, consult Flash Encryption documentation for more "
                      "information")
KEY = ["--key-purposes", "4,0,0,0,0,0"]

# Requests that change the flash; a refusal must come before any of them.
CHANGING = {"FLASH_BEGIN", "FLASH_DEFL_BEGIN", "FLASH_DATA", "FLASH_DEFL_DATA", "FLASH_ENCRYPT_DATA",
            "ERASE_FLASH", "ERASE_REGION"}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("images")
    (d / "data.bin").write_bytes(random.Random(1).randbytes(5000))
    (d / "big.bin").write_bytes(b"\x5a" * 0x10000)
    # Sparse: its length is checked against the flash, its contents are never read.
    with open(d / "huge.bin", "wb") as f:
        f.truncate(6 << 30)
    elf2image(d, "t6.bin", chip="vyn71t6")
    elf2image(d, "m7beta.bin", chip="vyn71m7beta")
    elf2image(d, "rev1x.bin", "--min-rev-full", "100", "--max-rev-full", "199")
    elf2image(d, "rev1up.bin", "--min-rev-full", "100")
    elf2image(d, "minrev2.bin", "--min-rev", "2")
    return d


# id: (chip, vynsim options, quarvel arguments after --port ({d} is the files' folder),
#      lines printed before the refusal, the refusal, whether --force lets the command run)
REFUSALS = {
    "secure-boot-low-write": (
        "vyn71m5", ["--secure-boot"], ["write_flash", "0x1000", "{d}/data.bin"], [],
        "Secure Boot detected, writing to flash regions < 0x8000 is disabled to protect the bootloader. Use --force "
        "to override, please use with caution, otherwise it may brick your device!", True),
    "wrong-chip-id": (
        "vyn71m5", [], ["write_flash", "0x10000", "{d}/t6.bin"], [],
        "{d}/t6.bin is not an VYN71-M5 image. Use --force to flash anyway.", True),
    "revision-above-range": (
        "vyn71m5", ["--minor", "3"], ["write_flash", "0x10000", "{d}/rev1x.bin"], [],
        "{d}/rev1x.bin requires chip revision in range [v1.0 - v1.99] (this chip is revision v0.3). "
        "Use --force to flash anyway.", True),
    "revision-no-maximum": (
        "vyn71m5", ["--minor", "3"], ["write_flash", "0x10000", "{d}/rev1up.bin"], [],
        "{d}/rev1up.bin requires chip revision in range [v1.0 - max rev not set] (this chip is revision v0.3). "
        "Use --force to flash anyway.", True),
    "revision-legacy-minimum": (
        # The old single-number field is compared with the minor version on this chip.
        "vyn71m5", ["--minor", "1", "--major", "5"], ["write_flash", "0x10000", "{d}/minrev2.bin"], [],
        "{d}/minrev2.bin requires chip revision 2 or higher (this chip is revision 1). Use --force to flash anyway.",
        True),
    "plaintext-over-encrypted": (
        "vyn71m5", ["--flash-crypt-cnt", "1", "--dis-download-encrypt"], ["write_flash", "0x10000", "{d}/data.bin"],
        [], "WARNING: Detected flash encryption enabled and download manual encrypt disabled.\n" + BRICK, True),
    "plaintext-secure-download-mode": (
        "vyn71m5", ["--secure-download-mode", "--flash-crypt-cnt", "7"], ["write_flash", "0x10000", "{d}/data.bin"],
        [], "WARNING: Detected flash encryption and secure download mode enabled.\n" + BRICK, True),
    "too-large": (
        "vyn71m5", [], ["write_flash", "0xf8000", "{d}/big.bin"], [],
        "File {d}/big.bin (length 65536) at offset 1015808 will not fit in 1048576 bytes of flash. Use --flash_size "
        "argument, or change flashing address.", False),
    "too-large-sparse": (
        "vyn71m5", [], ["write_flash", "0x10000", "{d}/huge.bin"], [],
        "File {d}/huge.bin (length 6442450944) at offset 65536 will not fit in 1048576 bytes of flash. Use "
        "--flash_size argument, or change flashing address.", False),
    "encrypted-download-disabled": (
        "vyn71m5", ["--dis-download-encrypt"] + KEY, ["write_flash", "--encrypt", "0x10000", "{d}/data.bin"], [],
        "This chip has encrypt functionality in UART download mode disabled. This is the Flash Encryption "
        "configuration for Production mode instead of Development mode.", False),
    "encryption-key-missing": (
        "vyn71m5", [], ["write_flash", "--encrypt", "0x10000", "{d}/data.bin"],
        ["Flash encryption key is not programmed"], NO_ENCRYPTED_WRITE, False),
    "encrypted-address-misaligned": (
        "vyn71m5", KEY, ["write_flash", "0x10000", "{d}/big.bin", "--encrypt-files", "0x30008", "{d}/data.bin"],
        ["File {d}/data.bin address 0x30008 is not 16 byte aligned, can't flash encrypted"], NO_ENCRYPTED_WRITE,
        False),
    "flash-crypt-config": (
        "vyn71", ["--key-programmed", "--flash-crypt-config", "3"],
        ["write_flash", "--encrypt", "0x10000", "{d}/data.bin"],
        ["Unexpected FLASH_CRYPT_CONFIG value: 0x3"], NO_ENCRYPTED_WRITE, False),
    "erase-flash-secure-boot": (
        "vyn71m5", ["--secure-boot"], ["erase_flash"], [], ERASE_REFUSED, True),
    "erase-region-flash-encryption": (
        "vyn71m5", ["--flash-crypt-cnt", "1"], ["erase_region", "0x10000", "0x1000"], [], ERASE_REFUSED, True),
    "erase-all-secure-boot": (
        "vyn71m5", ["--secure-boot"], ["write_flash", "--erase-all", "0x10000", "{d}/data.bin"], [], ERASE_REFUSED,
        True),
    "erase-region-size-misaligned": (
        "vyn71m5", [], ["erase_region", "0x1000", "0x1800"], ["Erasing region (may be slow depending on size)..."],
        "Size of data to erase must be a multiple of 4096", False),
    "erase-region-offset-misaligned": (
        "vyn71m5", [], ["erase_region", "0x800", "0x1000"], ["Erasing region (may be slow depending on size)..."],
        "Offset to erase from must be a multiple of 4096", False),
    "erase-without-stub": (
        "vyn71m5", [], ["--no-stub", "erase_flash"], [], "VYN71-M5 ROM does not support function erase_flash.",
        False),
    "erase-region-without-stub": (
        "vyn71m5", [], ["--no-stub", "erase_region", "0x10000", "0x1000"],
        ["Erasing region (may be slow depending on size)..."],
        "VYN71-M5 ROM does not support function erase_region.", False),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusal_and_force(vynsim, tmp_path, files, case):
    chip_name, sim_args, args, printed, message, force_runs = REFUSALS[case]
    sub = lambda s: s.replace("{d}", str(files))  # noqa: E731
    args = [sub(a) for a in args]
    chip = start_chip(vynsim, tmp_path, *sim_args, chip=chip_name)

    p = chip.run(*args)
    assert fatal(p) == sub(message).split("\n")[0]
    assert "A fatal error occurred: " + sub(message) in p.stdout
    for line in printed:
        assert sub(line) + "\n" in p.stdout
    assert not [r for r in chip.requests() if r["name"] in CHANGING]
    assert chip.contents() == b"\x00" * MB

    p = chip.run(*args, "--force")
    if force_runs:
        assert p.returncode == 0, p.stdout + p.stderr
        assert chip.contents() != b"\x00" * MB
    else:
        assert "A fatal error occurred: " + sub(message) in p.stdout
        assert chip.contents() == b"\x00" * MB


def test_checks_let_through_what_they_do_not_cover(vynsim, tmp_path, files):
    # Secure boot protects only below 0x8000; a plain data file is no image to check;
    # a chip inside an image's revision range takes it.
    chip = start_chip(vynsim, tmp_path, "--secure-boot", "--minor", "50", "--major", "1")
    p = chip.run("write_flash", "0x8000", files / "data.bin", "0x10000", files / "rev1x.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.count("Hash of data verified.") == 2


def test_a_chip_sharing_another_chips_stub_takes_its_own_images(vynsim, tmp_path, files):
    # VYN71-M7(beta) runs the stub flasher it shares with VYN71-M5; the chip is still a
    # VYN71-M7(beta), so its own images pass the chip test and VYN71-M5 images do not.
    chip = start_chip(vynsim, tmp_path, chip="vyn71m7beta")
    p = chip.run("write_flash", "0x10000", files / "m7beta.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Hash of data verified." in p.stdout
    p = chip.run("write_flash", "0x10000", files / "t6.bin")
    assert fatal(p) == f"{files}/t6.bin is not an VYN71-M7(beta) image. Use --force to flash anyway."
