"""Bad input of every kind: unusable paths for every file argument, damaged ELF files
and images, addresses past the flash, sizes past 32 bits and out-of-range numbers.
Each gets a clear message with its exit status, without a crash, a huge allocation or
a half-written output file."""
import os
import re
import resource
import signal
import stat
import struct
import subprocess
import threading

import pytest

from flash_helper import FIXTURES, MB, QUARVEL, fatal, run_quarvel, start_chip

ELF = os.path.join(FIXTURES, "demo_app.elf")
# Peak memory any quarvel run may take, in KiB; the inputs here are all small.
MAX_RSS_KB = 400 * 1024


def quarvel(*args, env=None, cwd=None, file_limit=None):
    """One run; with `file_limit` no file it writes may grow past that many bytes (the
    write fails with EFBIG instead of the process being killed)."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

    full_env = dict(os.environ)
    full_env.update(env or {})
    p = subprocess.run([QUARVEL, *[str(a) for a in args]], capture_output=True, text=True, errors="replace",
                       timeout=60, env=full_env, cwd=cwd, preexec_fn=limit if file_limit else None)
    assert resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss < MAX_RSS_KB, "a run took too much memory"
    return p


def parse_error(p, option, text):
    """A command-line error: usage and an error line naming the option, on standard
    error, exit status 2, and nothing done."""
    assert p.returncode == 2, p.stdout + p.stderr
    assert re.search(r"^usage: ", p.stderr, re.M), p.stderr
    line = [l for l in p.stderr.splitlines() if ": error: " in l]
    assert line and option in line[-1] and text in line[-1], p.stderr


def unexpected_error(p, text):
    """An unexpected error: its type and message on standard error, exit status 1."""
    assert p.returncode == 1, p.stdout + p.stderr
    assert text in p.stderr, p.stderr
    assert "A fatal error occurred" not in p.stdout


def no_crash(p):
    assert p.returncode in (0, 1, 2), p.returncode
    assert "Sanitizer" not in p.stderr and "std::bad_alloc" not in p.stderr and "std::logic_error" not in p.stderr


# ---------------------------------------------------------------- paths

@pytest.fixture
def paths(tmp_path):
    (tmp_path / "empty.bin").write_bytes(b"")
    (tmp_path / "dir").mkdir()
    (tmp_path / "locked.bin").write_bytes(b"\x00" * 16)
    os.chmod(tmp_path / "locked.bin", 0)
    yield {"missing": tmp_path / "missing.bin", "empty": tmp_path / "empty.bin", "dir": tmp_path / "dir",
           "unreadable": tmp_path / "locked.bin"}
    os.chmod(tmp_path / "locked.bin", 0o644)


SYSTEM_TEXT = {"missing": (2, "No such file or directory"), "dir": (21, "Is a directory"),
               "unreadable": (13, "Permission denied")}

# Inputs opened while parsing: unusable ones are command-line errors of their argument.
PARSED_INPUTS = [
    ("write_flash", ["write_flash", "0x1000", "{}"], "<address> <filename>"),
    ("write_flash_encrypt", ["write_flash", "0x1000", ELF, "--encrypt-files", "0x8000", "{}"], "--encrypt-files"),
    ("verify_flash", ["verify_flash", "0x1000", "{}"], "<address> <filename>"),
    ("load_ram", ["load_ram", "{}"], "filename"),
    ("image_info", ["image_info", "{}"], "filename"),
    ("merge_bin", ["--chip", "vyn71m5", "merge_bin", "-o", "OUT", "0x0", "{}"], "<address> <filename>"),
]


def fill(args, path, tmp_path):
    return [str(path) if a == "{}" else str(tmp_path / "out.bin") if a == "OUT" else a for a in args]


def skip_unreadable_as_root(kind):
    if kind == "unreadable" and os.geteuid() == 0:
        pytest.skip("root reads files whatever their mode")


@pytest.mark.parametrize("kind", ["missing", "dir", "unreadable"])
@pytest.mark.parametrize("name,args,option", PARSED_INPUTS, ids=[c[0] for c in PARSED_INPUTS])
def test_unusable_input_is_an_error_of_its_argument(paths, tmp_path, kind, name, args, option):
    skip_unreadable_as_root(kind)
    p = quarvel(*fill(args, paths[kind], tmp_path))
    parse_error(p, option, "can't open '%s': %s" % (paths[kind], SYSTEM_TEXT[kind][1]))
    assert "quarvel v4.7.0" not in p.stdout and not (tmp_path / "out.bin").exists()


# Inputs that the command opens itself: a file error is an unexpected error (exit 1).
COMMAND_INPUTS = [
    ("elf2image", ["--chip", "vyn71m5", "elf2image", "-o", "OUT", "{}"]),
    ("make_image", ["--chip", "vyn5170", "make_image", "-f", "{}", "-a", "0x40100000", "OUT"]),
]


@pytest.mark.parametrize("kind", ["missing", "dir", "unreadable"])
@pytest.mark.parametrize("name,args", COMMAND_INPUTS, ids=[c[0] for c in COMMAND_INPUTS])
def test_unusable_input_of_a_file_command_is_a_file_error(paths, tmp_path, kind, name, args):
    skip_unreadable_as_root(kind)
    p = quarvel(*fill(args, paths[kind], tmp_path))
    errno, text = SYSTEM_TEXT[kind]
    unexpected_error(p, "[Errno %d] %s: '%s'" % (errno, text, paths[kind]))
    assert sorted(os.listdir(tmp_path)) == ["dir", "empty.bin", "locked.bin"]


@pytest.mark.parametrize("args,status,message", [
    (["image_info", "{}"], 2, "A fatal error occurred: File is empty"),
    (["--chip", "vyn71m5", "elf2image", "-o", "OUT", "{}"], 2,
     "A fatal error occurred: Failed to read a valid ELF header from {}: file holds only 0 of the 52 header bytes"),
    (["--chip", "vyn71m5", "merge_bin", "-o", "OUT", "0x0", "{}"], 0,
     "Wrote 0x0 bytes to file OUT, ready to flash to offset 0x0"),
], ids=["image_info", "elf2image", "merge_bin"])
def test_empty_input(paths, tmp_path, args, status, message):
    p = quarvel(*fill(args, paths["empty"], tmp_path))
    assert p.returncode == status, p.stdout + p.stderr
    assert message.replace("{}", str(paths["empty"])).replace("OUT", str(tmp_path / "out.bin")) in p.stdout


@pytest.mark.parametrize("kind", ["missing", "dir", "unreadable"])
def test_unusable_argument_file(paths, kind):
    skip_unreadable_as_root(kind)
    p = quarvel("@%s" % paths[kind])
    unexpected_error(p, "cannot read argument file '%s': %s" % (paths[kind], SYSTEM_TEXT[kind][1]))


@pytest.mark.parametrize("kind", ["missing", "empty", "dir", "unreadable"])
def test_unusable_configuration_file_leaves_the_defaults(paths, kind):
    skip_unreadable_as_root(kind)
    p = quarvel("version", env={"QUARVEL_CFGFILE": str(paths[kind])})
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.splitlines()[-1] == "4.7.0"


def test_only_regular_files_are_configuration_candidates(tmp_path):
    # A FIFO would hang start-up and /dev/zero would never end: both are passed over
    # like missing files, and the search goes on to the next name.
    os.mkfifo(tmp_path / "quarvel.cfg")
    os.symlink("/dev/zero", tmp_path / "setup.cfg")
    (tmp_path / "tox.ini").write_text("[quarvel]\ntimeout = 5\n")
    for env in [{}, {"QUARVEL_CFGFILE": str(tmp_path / "quarvel.cfg")}, {"QUARVEL_CFGFILE": "/dev/zero"}]:
        p = quarvel("version", cwd=tmp_path, env=env)
        assert p.returncode == 0, p.stdout + p.stderr
        assert "Loaded custom configuration from %s\n" % (tmp_path / "tox.ini") in p.stdout
        assert "Ignoring" not in p.stdout


def test_an_oversized_configuration_file_is_ignored(tmp_path):
    (tmp_path / "quarvel.cfg").write_text("[quarvel]\ntimeout = 5\n" + "# filler\n" * 200000)
    p = quarvel("version", cwd=tmp_path)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Ignoring invalid config file %s: larger than 1 MiB" % (tmp_path / "quarvel.cfg") in p.stdout


def test_a_failed_write_to_standard_output_is_an_error():
    with open("/dev/full", "w") as full:
        p = subprocess.run([QUARVEL, "version"], stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert p.returncode == 1
    assert p.stderr == "quarvel v4.7.0: writing to standard output failed: No space left on device\n"


@pytest.mark.parametrize("kind", ["missing_dir", "dir"])
@pytest.mark.parametrize("args", [
    ["--chip", "vyn71m5", "elf2image", "-o", "OUT", ELF],
    ["--chip", "vyn71m5", "merge_bin", "-o", "OUT", "0x0", ELF],
    ["--chip", "vyn71m5", "merge_bin", "--format", "uf2", "-o", "OUT", "0x0", ELF],
    ["--chip", "vyn71m5", "merge_bin", "--format", "hex", "-o", "OUT", "0x0", ELF],
], ids=["elf2image", "merge_bin", "merge_bin_uf2", "merge_bin_hex"])
def test_unusable_output_path(tmp_path, kind, args):
    (tmp_path / "dir").mkdir()
    out = tmp_path / ("nowhere/out.bin" if kind == "missing_dir" else "dir")
    p = quarvel(*[str(out) if a == "OUT" else a for a in args])
    # A file-system error, as for inputs: exit status 1, its type and message on standard error.
    unexpected_error(p, "std::system_error: Cannot create output file '%s': " % out)
    assert os.listdir(tmp_path) == ["dir"] and os.listdir(tmp_path / "dir") == []


# ---------------------------------------------------------------- outputs are whole or absent

OLD = b"previous contents\n"


def only_target_in(directory, target):
    assert os.listdir(directory) == [target.name], os.listdir(directory)
    assert target.read_bytes() == OLD


@pytest.mark.parametrize("args", [
    ["--chip", "vyn71m5", "elf2image", "-o", "OUT", os.path.join(FIXTURES, "riscv_app.elf")],
    ["--chip", "vyn71m5", "merge_bin", "--fill-flash-size", "1MB", "-o", "OUT", "0x0", ELF],
    ["--chip", "vyn71m5", "merge_bin", "--format", "uf2", "-o", "OUT", "0x0", ELF],
    ["--chip", "vyn71m5", "merge_bin", "--format", "hex", "-o", "OUT", "0x0", ELF],
], ids=["elf2image", "merge_bin", "merge_bin_uf2", "merge_bin_hex"])
def test_file_command_failing_mid_write_keeps_the_old_output(tmp_path, args):
    work = tmp_path / "out"
    work.mkdir()
    target = work / "result.bin"
    target.write_bytes(OLD)
    p = quarvel(*[str(target) if a == "OUT" else a for a in args], file_limit=4096)
    unexpected_error(p, "std::system_error: Cannot write output file '%s': File too large" % target)
    only_target_in(work, target)


def test_make_image_failing_mid_write_keeps_the_old_output(tmp_path):
    seg = tmp_path / "seg.bin"
    seg.write_bytes(os.urandom(20000))
    work = tmp_path / "out"
    work.mkdir()
    target = work / "app.img0x00000.bin"
    target.write_bytes(OLD)
    p = quarvel("--chip", "vyn5170", "make_image", "-f", seg, "-a", "0x40100000", work / "app.img", file_limit=4096)
    unexpected_error(p, "std::system_error: Cannot write output file '%s': File too large" % target)
    only_target_in(work, target)


@pytest.mark.parametrize("sim_args,args,message", [
    (["--read-digest-wrong"], ["read_flash", "0", "0x10000", "OUT"], "Digest mismatch: expected "),
    (["--drop-reply", "0xd2:1"], ["read_flash", "0", "0x10000", "OUT"], "Serial data stream stopped"),
    ([], ["read_flash", "0", "0x10000", "OUT"], "Cannot write"),
    ([], ["dump_mem", "0x3FC90000", "0x2000", "OUT"], "Cannot write"),
    (["--drop-reply", "0x0a:20"], ["dump_mem", "0x3FC90000", "0x100", "OUT"], "Serial data stream stopped"),
], ids=["read_digest", "read_dropped", "read_file_limit", "dump_file_limit", "dump_dropped"])
def test_device_output_failing_midway_keeps_the_old_output(vynsim, tmp_path, sim_args, args, message):
    chip = start_chip(vynsim, tmp_path, *sim_args)
    work = tmp_path / "out"
    work.mkdir()
    target = work / "dump.bin"
    target.write_bytes(OLD)
    limit = 4096 if "Cannot write" in message else None
    env = {"QUARVEL_CFGFILE": str(tmp_path / "short.cfg")}
    (tmp_path / "short.cfg").write_text("[quarvel]\ntimeout = 1\n")
    p = quarvel("--port", chip.port, *[str(target) if a == "OUT" else a for a in args], env=env, file_limit=limit)
    if limit:
        # A file-system error, the same for every command: status 1 with the system's text.
        unexpected_error(p, "std::system_error: Cannot write %s: File too large" % target)
    else:
        assert message in fatal(p)
    only_target_in(work, target)


OUTPUT_COMMANDS = {
    "elf2image": ["--chip", "vyn71m5", "elf2image", "-o", "OUT", os.path.join(FIXTURES, "riscv_app.elf")],
    "merge_bin": ["--chip", "vyn71m5", "merge_bin", "-o", "OUT", "0x0", ELF],
    "merge_bin_uf2": ["--chip", "vyn71m5", "merge_bin", "--format", "uf2", "-o", "OUT", "0x0", ELF],
    "merge_bin_hex": ["--chip", "vyn71m5", "merge_bin", "--format", "hex", "-o", "OUT", "0x0", ELF],
    "read_flash": ["read_flash", "0", "0x3000", "OUT"],
    "dump_mem": ["dump_mem", "0x3FC90000", "0x100", "OUT"],
}


def output_args(vynsim, tmp_path, name, out):
    args = [str(out) if a == "OUT" else a for a in OUTPUT_COMMANDS[name]]
    if name in ("read_flash", "dump_mem"):
        args = ["--port", start_chip(vynsim, tmp_path).port] + args
    return args


def output_run(vynsim, tmp_path, name, out):
    return quarvel(*output_args(vynsim, tmp_path, name, out))


@pytest.mark.parametrize("name", list(OUTPUT_COMMANDS))
def test_output_through_a_link_replaces_the_file_it_names(vynsim, tmp_path, name):
    work = tmp_path / "out"
    work.mkdir()
    (work / "real.bin").write_bytes(OLD)
    (work / "link.bin").symlink_to("real.bin")
    p = output_run(vynsim, tmp_path, name, work / "link.bin")
    assert p.returncode == 0, p.stdout + p.stderr
    assert sorted(os.listdir(work)) == ["link.bin", "real.bin"]
    assert os.readlink(work / "link.bin") == "real.bin"
    assert (work / "real.bin").read_bytes() != OLD and (work / "real.bin").stat().st_size > 0


@pytest.mark.parametrize("name", list(OUTPUT_COMMANDS))
def test_output_to_a_pipe_is_written_into_it_not_renamed_over_it(vynsim, tmp_path, name):
    # The same holds for /dev/null or /dev/stdout; a pipe shows it without risking those.
    work = tmp_path / "out"
    work.mkdir()
    fifo = work / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()), daemon=True)
    reader.start()
    p = output_run(vynsim, tmp_path, name, fifo)
    reader.join(10)
    assert p.returncode == 0, p.stdout + p.stderr
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and os.listdir(work) == ["pipe"]
    assert received and len(received[0]) > 0


@pytest.mark.parametrize("name", list(OUTPUT_COMMANDS))
def test_output_to_an_unnamed_pipe_is_written_into_it(vynsim, tmp_path, name):
    # /dev/fd/N, a shell's >(...) and /dev/stdout into a pipe name a pipe that has no
    # name of its own in the file system.
    r, w = os.pipe()
    received = []
    reader = threading.Thread(target=lambda: received.append(os.fdopen(r, "rb").read()), daemon=True)
    reader.start()
    args = output_args(vynsim, tmp_path, name, "/dev/fd/%d" % w)
    p = subprocess.run([QUARVEL, *args], capture_output=True, text=True, pass_fds=(w,), timeout=60)
    os.close(w)
    reader.join(10)
    assert p.returncode == 0, p.stdout + p.stderr
    assert received and len(received[0]) > 0


def test_output_to_standard_output_that_is_a_pipe(tmp_path):
    expected = tmp_path / "app.bin"
    assert quarvel("--chip", "vyn71m5", "elf2image", "-o", expected, ELF).returncode == 0
    p = subprocess.run([QUARVEL, "--chip", "vyn71m5", "elf2image", "-o", "/dev/stdout", ELF], capture_output=True,
                       timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr
    assert expected.read_bytes() in p.stdout


# ---------------------------------------------------------------- damaged ELF files

def elf_with(patches=(), cut=None):
    data = bytearray(open(ELF, "rb").read())
    for offset, fmt, value in patches:
        if isinstance(offset, tuple):  # (section index, field offset in its header)
            offset = struct.unpack_from("<I", data, 0x20)[0] + 40 * offset[0] + offset[1]
        struct.pack_into(fmt, data, offset, value)
    return bytes(data[:cut])


@pytest.mark.parametrize("damage,message", [
    (dict(cut=0x10), "Failed to read a valid ELF header from {}: file holds only 16 of the 52 header bytes"),
    (dict(patches=[(0, "<I", 0x464C457E)]), "{} has invalid ELF magic header"),
    (dict(patches=[(0x20, "<I", 0xFFFFFF00)]), None),          # section headers past the end
    (dict(patches=[(0x30, "<H", 0xFFFF)]), None),              # 65535 section headers
    (dict(patches=[(0x1C, "<I", 0xFFFFFFF0)]), None),          # program headers past the end
    (dict(patches=[(0x2C, "<H", 0xFFFF)]), None),              # 65535 program headers
    (dict(patches=[((1, 0x14), "<I", 0xFFFFFFF0)]), None),     # a loaded section of 4 GiB
    (dict(patches=[((1, 0x10), "<I", 0xFFFFFFF0)]), None),     # its data past the end
    (dict(cut=-100), None),                                    # section headers cut short
], ids=["short_header", "magic", "shoff", "shnum", "phoff", "phnum", "sh_size", "sh_offset", "truncated"])
@pytest.mark.parametrize("use_segments", [False, True], ids=["sections", "segments"])
def test_damaged_elf_is_refused_with_a_message(tmp_path, damage, message, use_segments):
    bad = tmp_path / "bad.elf"
    bad.write_bytes(elf_with(**damage))
    p = quarvel("--chip", "vyn71m5", "elf2image", *(["--use_segments"] if use_segments else []),
                "-o", tmp_path / "out.bin", bad)
    no_crash(p)
    msg = fatal(p)
    if message:
        assert msg == message.format(bad)
    else:
        assert str(bad) in msg or "section" in msg or "segment" in msg, msg
    assert not (tmp_path / "out.bin").exists()


# ---------------------------------------------------------------- damaged images

@pytest.fixture(scope="module")
def image(tmp_path_factory):
    d = tmp_path_factory.mktemp("img")
    p = run_quarvel("--chip", "vyn71m5", "elf2image", "-o", d / "app.bin", os.path.join(FIXTURES, "riscv_app.elf"))
    assert p.returncode == 0, p.stdout + p.stderr
    return (d / "app.bin").read_bytes()


def patched(data, *patches, cut=None):
    data = bytearray(data)
    for offset, fmt, value in patches:
        struct.pack_into(fmt, data, offset, value)
    return bytes(data[:cut])


@pytest.mark.parametrize("damage,message", [
    (dict(cut=4), None),
    (dict(cut=30), None),
    (dict(cut=0x1000), "End of file reading segment 0x"),
    ((1, "<B", 0xFF), "End of file reading segment 0x"),  # read up to the first one cut short
    ((28, "<I", 0xFFFFFFF0), "End of file reading segment 0x"),
    ((0, "<B", 0xE8), "This is not a valid image (invalid magic number: 0xe8)"),
], ids=["cut_header", "cut_segment_header", "cut_segment", "segment_count", "segment_length", "magic"])
@pytest.mark.parametrize("chip", ["vyn71m5", "auto"])
def test_damaged_image_is_reported_not_read_past_its_end(tmp_path, image, damage, message, chip):
    if isinstance(damage, tuple):
        data = patched(image, damage)
    else:
        data = patched(image, cut=damage["cut"])
    bad = tmp_path / "bad.bin"
    bad.write_bytes(data)
    p = quarvel("--chip", chip, "image_info", bad)
    no_crash(p)
    msg = fatal(p)
    if message:
        assert msg.startswith(message), msg


def test_image_with_a_bad_digest_flag_is_an_unexpected_error_for_its_chip(tmp_path, image):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(patched(image, (23, "<B", 7)))
    p = quarvel("--chip", "vyn71m5", "image_info", bad)
    unexpected_error(p, "Invalid value for append_digest field (0x07). Should be 0 or 1.")


def test_damaged_bootloader_is_merged_unpatched(tmp_path, image):
    bad = tmp_path / "boot.bin"
    bad.write_bytes(patched(image, (1, "<B", 0xFF)))
    out = tmp_path / "merged.bin"
    p = quarvel("--chip", "vyn71m5", "merge_bin", "--flash_mode", "dio", "-o", out, "0x0", bad)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "Warning: Image file at 0x0 is not a valid VYN71-M5 image, so not changing any flash settings." \
        in p.stdout
    assert out.read_bytes() == bad.read_bytes()


# ---------------------------------------------------------------- numbers

WORD = "is out of range 0x0 to 0xffffffff"


@pytest.mark.parametrize("args,option,text", [
    (["--baud", "-1", "version"], "--baud", "-1 " + WORD),
    (["--baud", "99999999999", "version"], "--baud", "99999999999 " + WORD),
    (["--connect-attempts", "99999999999999999999", "version"], "--connect-attempts", "invalid"),
    (["--connect-attempts", "0x10", "version"], "--connect-attempts", "invalid"),
    (["read_mem", "-1"], "address", "-1 " + WORD),
    (["read_mem", "0x100000000"], "address", "4294967296 " + WORD),
    (["write_mem", "0", "-1"], "value", "-1 " + WORD),
    (["write_mem", "0", "1", "0x100000000"], "mask", "4294967296 " + WORD),
    (["dump_mem", "0", "-4", "x.bin"], "size", "-4 " + WORD),
    (["read_flash", "-1", "16", "x.bin"], "address", "-1 " + WORD),
    (["read_flash", "0", "0x100000000", "x.bin"], "size", "4294967296 " + WORD),
    (["erase_region", "0", "-4096"], "size", "-4096 " + WORD),
    (["write_flash", "-1", ELF], "<address> <filename>", 'Address "-1" ' + WORD),
    (["write_flash", "0x100000000", ELF], "<address> <filename>", 'Address "0x100000000" ' + WORD),
    (["write_flash", "0x1_0000_0000_0000_0000", ELF], "<address> <filename>",
     'Address "0x1_0000_0000_0000_0000" must be a number'),
    (["write_flash_status", "-1"], "value", "-1 " + WORD),
    (["read_flash_status", "--bytes", "4"], "--bytes", "invalid choice: 4"),
    (["image_info", "--version", "-1", ELF], "--version", "invalid choice: -1"),
    (["--chip", "vyn71m5", "merge_bin", "-o", "x", "--target-offset", "-1", "0x0", ELF], "--target-offset",
     "-1 " + WORD),
    (["--chip", "vyn71m5", "merge_bin", "-o", "x", "--chunk-size", "250", "0x0", ELF], "--chunk-size",
     "Chunk size should be a 4-byte aligned number"),
    (["--chip", "vyn71m5", "elf2image", "--elf-sha256-offset", "-1", ELF], "--elf-sha256-offset", "-1 " + WORD),
    (["--chip", "vyn71m5", "elf2image", "--min-rev-full", "-1", ELF], "--min-rev-full", "invalid choice: -1"),
    (["--chip", "vyn71m5", "elf2image", "--max-rev-full", "65536", ELF], "--max-rev-full", "invalid choice: 65536"),
    (["--chip", "vyn5170", "make_image", "-f", ELF, "-a", "-1", "x"], "--segaddr", "-1 " + WORD),
    (["--chip", "vyn5170", "make_image", "-f", ELF, "-a", "0", "-e", "0x100000000", "x"], "--entrypoint",
     "4294967296 " + WORD),
    (["flash_id", "--spi-connection", "1,2,3"], "--spi-connection", "Must be 5 numbers"),
    (["flash_id", "--spi-connection", "1,2,3,4,-5"], "--spi-connection", "All pins must be numeric"),
])
def test_number_out_of_range_is_a_command_line_error(args, option, text):
    parse_error(quarvel(*args), option, text)


def test_baud_from_the_environment_is_range_checked_too():
    parse_error(quarvel("version", env={"QUARVEL_BAUD": "-5"}), "--baud", "-5 " + WORD)


@pytest.mark.parametrize("args,message", [
    (["--format", "raw", "0xFFFFFFFF"], "reaches past the 32-bit address space."),
    (["--format", "uf2", "0xFFFFF000"], "reaches past the 32-bit address space."),
    (["--format", "hex", "0xFFFFF000"], "reaches past the 32-bit address space."),
], ids=["raw", "uf2", "hex"])
def test_merge_input_past_4gib_is_refused_before_any_output(tmp_path, args, message):
    data = tmp_path / "data.bin"
    data.write_bytes(os.urandom(0x2000))
    out = tmp_path / "out.bin"
    *opts, addr = args
    p = quarvel("--chip", "vyn71m5", "merge_bin", "-o", out, *opts, addr, data)
    assert fatal(p) == "File %s (length 8192) at offset 0x%x %s" % (data, int(addr, 16), message)
    assert not out.exists()


@pytest.mark.parametrize("args,message", [
    (["write_flash", "0xFF000", "DATA"], "File DATA (length 8192) at offset 1044480 will not fit in 1048576 bytes "
     "of flash. Use --flash_size argument, or change flashing address."),
    (["dump_mem", "0xFFFFFFFC", "8", "OUT"], "Region 0xfffffffc + 0x8 reaches past the 32-bit address space."),
    (["read_flash", "0xFF000", "0x2000", "OUT"], "Failed to read flash (result was 0102: Invalid argument)"),
    (["erase_region", "0xFF000", "0x2000"], "Failed to erase region (result was 0102: Invalid argument)"),
    (["verify_flash", "0xFF000", "DATA"], "Failed to calculate md5sum (result was 0102: Invalid argument)"),
], ids=["write_flash", "dump_mem", "read_flash", "erase_region", "verify_flash"])
def test_range_past_the_flash_or_the_address_space(vynsim, tmp_path, args, message):
    chip = start_chip(vynsim, tmp_path)
    data = tmp_path / "data.bin"
    data.write_bytes(os.urandom(0x2000))
    out = tmp_path / "out.bin"
    before = chip.contents()
    p = quarvel("--port", chip.port, *[str(data) if a == "DATA" else str(out) if a == "OUT" else a for a in args])
    assert fatal(p) == message.replace("DATA", str(data))
    assert not out.exists() and chip.contents() == before


def test_pins_out_of_range_are_refused_by_the_chip_check(vynsim, tmp_path):
    chip = start_chip(vynsim, tmp_path)
    p = quarvel("--port", chip.port, "flash_id", "--spi-connection", "99,99,99,99,99")
    assert fatal(p) == "SPI Pin numbers must be in the range 0-21."


# ---------------------------------------------------------------- drovik

def test_drovik_refuses_a_directory_and_sends_nothing(paths):
    from test_drovik import Peer, run_drovik
    kind = "dir"
    peer = Peer()
    try:
        proc = run_drovik([str(paths[kind]), peer.name], extra_ports=[peer.name])
        assert proc.returncode == 1
        assert ("ERROR - An error occurred while transmitting: cannot read '%s': %s"
                % (paths[kind], SYSTEM_TEXT[kind][1])) in proc.out.splitlines()
        assert peer.received == b""
    finally:
        peer.close()
