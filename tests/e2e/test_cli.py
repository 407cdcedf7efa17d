"""The command-line front door of the real quarvel binary: exit statuses, help,
banner, value types, argument files and the configuration file search."""
import os
import subprocess

import pytest

QUARVEL = os.environ.get("QUARVEL_BIN", "quarvel")


@pytest.fixture
def run(tmp_path):
    """Runs quarvel in a fresh working directory with a fresh home directory."""
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()

    def _run(*args, env=None, cwd=None):
        e = {k: v for k, v in os.environ.items() if not k.startswith("QUARVEL_") or k == "QUARVEL_BIN"}
        e["HOME"] = str(home)
        e.update(env or {})
        return subprocess.run([QUARVEL, *args], cwd=str(cwd or work), env=e, capture_output=True, text=True,
                              errors="replace", timeout=60)

    _run.home = home
    _run.work = work
    return _run


def test_no_arguments_prints_banner_and_help_status_1(run):
    r = run()
    assert r.returncode == 1
    assert r.stdout.startswith("quarvel v4.7.0\nusage: quarvel")
    assert "Run quarvel {command} -h for additional help" in r.stdout
    assert "write_flash" in r.stdout and "get_security_info" in r.stdout
    assert r.stderr == ""


@pytest.mark.parametrize("args,expect", [
    (["-h"], "Run quarvel {command} -h"),
    (["write_flash", "-h"], "usage: quarvel write_flash"),
    (["merge_bin", "--help"], "UF2 format:"),
])
def test_help_exits_0_without_banner(run, args, expect):
    r = run(*args)
    assert r.returncode == 0
    assert not r.stdout.startswith("quarvel v")
    assert expect in r.stdout


def test_version(run):
    r = run("version")
    assert (r.returncode, r.stdout, r.stderr) == (0, "quarvel v4.7.0\n4.7.0\n", "")


def test_chip_names_are_normalized(run):
    (run.work / "a.bin").write_bytes(b"\x00" * 16)
    r = run("--chip", "VYN71-T6(beta2)", "merge_bin", "-o", "out.bin", "0x1000", "a.bin")
    assert r.returncode == 0, r.stdout + r.stderr
    assert (run.work / "out.bin").stat().st_size == 0x1010
    r = run("--chip", "VYN71-T6(beta9)", "version")
    assert r.returncode == 2
    assert "invalid choice: 'VYN71-T6(beta9)'" in r.stderr


@pytest.mark.parametrize("args,fragment", [
    (["--baud", "0x", "version"], "argument --baud/-b: invalid integer value: '0x'"),
    (["--connect-attempts", "0x10", "version"], "argument --connect-attempts"),
    (["--chip", "vyn99", "version"], "argument --chip/-c: invalid choice"),
    (["write_flash", "--baud", "921600", "0", "a.bin"], "unrecognized arguments: --baud"),
    (["write_flash", "0x0", "missing.bin"], "can't open 'missing.bin'"),
    (["write_flash", "0x1000"], "Must be pairs of an address and the binary filename"),
    (["write_flash", "-sc", "6,17,x,11,16", "0", "a.bin"], "All pins must be numeric values"),
    (["write_flash", "-z", "-u", "0", "a.bin"], "not allowed with argument"),
    (["merge_bin", "--chunk-size", "250", "-o", "x", "0", "a.bin"], "Chunk size should be a 4-byte aligned number"),
    (["flash_everything"], "invalid choice: 'flash_everything'"),
])
def test_command_line_errors_status_2_on_stderr(run, args, fragment):
    (run.work / "a.bin").write_bytes(b"\x01")
    r = run(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith("usage: quarvel")
    assert fragment in r.stderr


def test_overlapping_pairs_refused_before_any_port(run):
    (run.work / "a.bin").write_bytes(b"\x01")
    (run.work / "b.bin").write_bytes(b"\x02")
    r = run("--port", "/dev/quarvel-no-such-port", "write_flash", "0x0", "a.bin", "0x800", "b.bin")
    assert r.returncode == 2
    assert "Detected overlap at address: 0x800 for file: b.bin" in r.stderr


def test_environment_defaults_go_through_the_value_types(run):
    assert run("version", env={"QUARVEL_BAUD": "0x1C200"}).returncode == 0
    r = run("version", env={"QUARVEL_BAUD": "0x"})
    assert r.returncode == 2 and "QUARVEL_BAUD" in r.stderr
    r = run("-h", env={"QUARVEL_CONNECT_ATTEMPTS": "12"})
    assert "Default: 12." in r.stdout


def test_encrypt_with_encrypt_files_is_fatal_after_banner(run):
    (run.work / "a.bin").write_bytes(b"\x01")
    (run.work / "b.bin").write_bytes(b"\x02")
    r = run("write_flash", "--encrypt", "--encrypt-files", "0", "a.bin", "--", "0x1000", "b.bin")
    assert r.returncode == 2
    assert r.stdout == ("quarvel v4.7.0\n\nA fatal error occurred: Options --encrypt and --encrypt-files "
                        "must not be specified at the same time.\n")


def test_argument_file_with_quoted_name(run):
    (run.work / "my file.bin").write_bytes(b"\x01" * 4)
    (run.work / "args.txt").write_text('--chip vyn71 merge_bin -o "out put.bin"\n0x0 "my file.bin"\n')
    r = run("@args.txt")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("quarvel --chip vyn71 merge_bin -o out put.bin 0x0 my file.bin\nquarvel v4.7.0\n")
    assert (run.work / "out put.bin").read_bytes() == b"\x01" * 4


def test_missing_argument_file_is_an_unexpected_error(run):
    r = run("@nothing-here.txt")
    assert r.returncode == 1
    assert "nothing-here.txt" in r.stderr


# --- configuration file -------------------------------------------------------------

def loaded(path, env=False):
    return "Loaded custom configuration from %s%s\n" % (path, " (set with QUARVEL_CFGFILE)" if env else "")


def test_no_config_file_prints_nothing(run):
    assert run("version").stdout == "quarvel v4.7.0\n4.7.0\n"


def test_working_directory_file(run):
    (run.work / "quarvel.cfg").write_text("[quarvel]\nTIMEOUT = 5\n")
    r = run("version")
    assert r.stdout == "quarvel v4.7.0\n" + loaded(run.work / "quarvel.cfg") + "4.7.0\n"


def test_sectionless_setup_cfg_skipped_for_per_user_file(run):
    (run.work / "setup.cfg").write_text("[metadata]\nname = thing\n")
    user = run.home / ".config" / "quarvel"
    user.mkdir(parents=True)
    (user / "quarvel.cfg").write_text("[quarvel]\nconnect_attempts = 3\n")
    (run.home / "tox.ini").write_text("[quarvel]\nconnect_attempts = 9\n")
    r = run("version")
    assert loaded(user / "quarvel.cfg") in r.stdout
    # The configured count becomes the default of --connect-attempts.
    assert "Default: 3." in run("-h").stdout


def test_home_directory_file_is_the_last_resort(run):
    (run.home / "tox.ini").write_text("[testenv]\ncommands =\n    pytest\n    flake8\n[quarvel]\nsync_timeout = 0.5\n")
    assert loaded(run.home / "tox.ini") in run("version").stdout


def test_invalid_utf8_reported_then_next_name_tried(run):
    (run.work / "quarvel.cfg").write_bytes(b"[quarvel]\ntimeout = \xff\xfe\n")
    (run.work / "setup.cfg").write_text("[quarvel]\ntimeout = 4\n")
    out = run("version").stdout.splitlines()
    assert out[1].startswith("Ignoring invalid config file %s: " % (run.work / "quarvel.cfg"))
    assert out[2] == loaded(run.work / "setup.cfg").rstrip("\n")


@pytest.mark.parametrize("keys,message", [
    ("foo = 1\nBar = 2\n", "Ignoring unknown config file options: bar, foo\n"),
    ("foo = 1\n", "Ignoring unknown config file option: foo\n"),
])
def test_unknown_keys_reported(run, keys, message):
    (run.work / "quarvel.cfg").write_text("[quarvel]\ntimeout = 5\n" + keys)
    r = run("version")
    assert r.returncode == 0
    assert message in r.stdout


def test_upper_case_section_is_not_ours(run):
    (run.work / "quarvel.cfg").write_text("[QUARVEL]\ntimeout = 5\n")
    assert run("version").stdout == "quarvel v4.7.0\n4.7.0\n"


def test_cfgfile_variable(run, tmp_path):
    cfg = tmp_path / "custom.ini"
    cfg.write_text("[quarvel]\ntimeout = 6\nunheard_of = 1\n")
    (run.work / "quarvel.cfg").write_text("[quarvel]\ntimeout = 5\n")
    r = run("version", env={"QUARVEL_CFGFILE": str(cfg)})
    assert r.stdout == "quarvel v4.7.0\n" + loaded(cfg, env=True) + "4.7.0\n"
    r = run("version", env={"QUARVEL_CFGFILE": str(tmp_path / "missing.ini")})
    assert r.stdout == "quarvel v4.7.0\n" + loaded(run.work / "quarvel.cfg") + "4.7.0\n"


@pytest.mark.parametrize("line", ["timeout = fast", "connect_attempts = 7.5", "max_timeout = "])
def test_non_numeric_value_stops_the_run_at_start(run, line):
    (run.work / "quarvel.cfg").write_text("[quarvel]\n%s\n" % line)
    r = run("-h")  # stops before the command line is even parsed
    assert r.returncode == 1
    assert r.stdout == ""
    value = line.split("=", 1)[1].strip()
    assert "'%s'" % value in r.stderr
    assert "Traceback" not in r.stderr
