"""An installed quarvel: `cmake --install` into a temporary prefix, the installed
programs run from elsewhere against vynsim, the library used through its package files,
and the Debian package."""
import filecmp
import os
import shutil
import stat
import subprocess

import pytest

BUILD = os.environ.get("QUARVEL_BUILD_DIR", "")
SOURCE = os.environ.get("QUARVEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
STUB_SOURCE = os.path.join(SOURCE, "src", "quarvel", "targets", "stub_flasher")
NO_RESET = ["--before", "no_reset", "--after", "no_reset"]


def run(cmd, cwd, env=None, timeout=300):
    return subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)


def clean_env(**extra):
    """The environment without anything that points quarvel at the build or source tree."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUARVEL_") and k not in ("VYNSIM_BIN", "DROVIK_BIN")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("installed")
    r = run(["cmake", "--install", BUILD, "--prefix", root], cwd=root)
    assert r.returncode == 0, r.stdout + r.stderr
    return root


@pytest.fixture
def elsewhere(tmp_path):
    """A working directory with nothing of the project in it."""
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def installed_vynsim(prefix, vynsim, monkeypatch):
    monkeypatch.setenv("VYNSIM_BIN", str(prefix / "bin" / "vynsim"))
    return vynsim


def libdir(prefix):
    for name in ("lib", "lib64"):
        if (prefix / name / "libquarvel_core.a").exists():
            return prefix / name
    for p in prefix.rglob("libquarvel_core.a"):
        return p.parent
    raise AssertionError("libquarvel_core.a is not installed")


def test_install_puts_everything_in_place(prefix):
    for prog in ("quarvel", "drovik", "vynsim"):
        mode = (prefix / "bin" / prog).stat().st_mode
        assert mode & stat.S_IXUSR, prog
    stubs = sorted(f for f in os.listdir(STUB_SOURCE) if f.endswith(".json"))
    assert len(stubs) == 14
    installed = prefix / "share" / "quarvel" / "stub_flasher"
    assert sorted(os.listdir(installed)) == stubs
    assert all(filecmp.cmp(installed / s, os.path.join(STUB_SOURCE, s), shallow=False) for s in stubs)

    lib = libdir(prefix)
    assert (prefix / "include" / "quarvel" / "quarvel.hpp").exists()
    # The public header reaches the library's own headers; they come along.
    for h in ("cli/options.hpp", "cmds/operations.hpp", "session/detect_chip.hpp", "loader/loader.hpp"):
        assert (prefix / "include" / "quarvel" / h).exists(), h
    assert (lib / "cmake" / "quarvel" / "quarvelConfig.cmake").exists()
    assert (lib / "pkgconfig" / "quarvel.pc").exists()

    for page in ("quarvel.1", "drovik.1", "vynsim.1"):
        assert filecmp.cmp(prefix / "share" / "man" / "man1" / page,
                           os.path.join(BUILD, "docs-generated", "man1", page), shallow=False)
    for prog in ("quarvel", "vynsim"):
        assert (prefix / "share" / "bash-completion" / "completions" / prog).exists()
        assert (prefix / "share" / "zsh" / "site-functions" / ("_" + prog)).exists()


def test_installed_manual_page_opens_with_man(prefix, elsewhere):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    r = run(["man", "-M", prefix / "share" / "man", "-P", "cat", "quarvel"], cwd=elsewhere,
            env=clean_env(MANWIDTH="100"))
    assert r.returncode == 0, r.stderr
    assert "write_flash" in r.stdout and "EXIT STATUS" in r.stdout


def test_installed_quarvel_flashes_vynsim_from_another_directory(prefix, installed_vynsim, elsewhere):
    quarvel = prefix / "bin" / "quarvel"
    app = elsewhere / "app.bin"
    app.write_bytes(os.urandom(70000))
    flash = elsewhere / "flash.bin"
    sim = installed_vynsim("--chip", "vyn71m5", "--flash-file", flash)
    env = clean_env()

    r = run([quarvel, "--port", sim.port, *NO_RESET, "write_flash", "0x10000", "app.bin"], cwd=elsewhere, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Stub running..." in r.stdout and "Hash of data verified." in r.stdout

    r = run([quarvel, "--port", sim.port, *NO_RESET, "read_flash", "0x10000", str(len(app.read_bytes())),
             "back.bin"], cwd=elsewhere, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (elsewhere / "back.bin").read_bytes() == app.read_bytes()
    assert flash.read_bytes()[0x10000:0x10000 + 70000] == app.read_bytes()


def test_installed_tree_can_move_and_uses_its_own_stub_files(prefix, installed_vynsim, tmp_path, elsewhere):
    moved = tmp_path / "moved"
    shutil.copytree(prefix, moved, symlinks=True)
    quarvel = moved / "bin" / "quarvel"
    sim = installed_vynsim("--chip", "vyn71m5")
    r = run([quarvel, "--port", sim.port, *NO_RESET, "flash_id"], cwd=elsewhere, env=clean_env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Stub running..." in r.stdout

    # Without its stub file the moved program says which file it looked for: the one
    # in its own tree, not the source tree's.
    os.remove(moved / "share" / "quarvel" / "stub_flasher" / "stub_flasher_71m5.json")
    sim = installed_vynsim("--chip", "vyn71m5")
    r = run([quarvel, "--port", sim.port, *NO_RESET, "flash_id"], cwd=elsewhere, env=clean_env())
    assert r.returncode != 0
    assert str(moved / "share" / "quarvel" / "stub_flasher" / "stub_flasher_71m5.json") in r.stdout + r.stderr


def test_installed_drovik_and_vynsim_start(prefix, elsewhere):
    r = run([prefix / "bin" / "drovik"], cwd=elsewhere, env=clean_env())
    assert r.returncode == 2 and "usage: drovik" in r.stderr
    r = run([prefix / "bin" / "vynsim", "--help"], cwd=elsewhere, env=clean_env())
    assert "usage: vynsim" in r.stdout + r.stderr


# --- the library -------------------------------------------------------------------------

def example_writes_flash(example, sim_factory, cwd):
    app = cwd / "payload.bin"
    app.write_bytes(os.urandom(50000))
    flash = cwd / "flash.bin"
    sim = sim_factory("--chip", "vyn71m5", "--flash-file", flash)
    r = run([example, sim.port, "payload.bin", "0x20000"], cwd=cwd, env=clean_env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Detecting chip type... VYN71-M5" in r.stdout
    assert "MAC: 02:56:59:4e:00:01" in r.stdout
    assert "-- verify OK (digest matched)" in r.stdout
    assert "through the library." in r.stdout
    assert flash.read_bytes()[0x20000:0x20000 + 50000] == app.read_bytes()


def test_example_in_the_build_writes_flash(vynsim, elsewhere):
    example_writes_flash(os.path.join(BUILD, "examples", "write_flash_example"), vynsim, elsewhere)


def test_example_fails_with_the_fatal_error_of_a_missing_file(vynsim, elsewhere):
    sim = vynsim("--chip", "vyn71m5")
    r = run([os.path.join(BUILD, "examples", "write_flash_example"), sim.port, "missing.bin"], cwd=elsewhere)
    assert r.returncode != 0
    assert "missing.bin" in r.stdout + r.stderr


def session_example_writes_flash(example, sim_factory, cwd):
    app = cwd / "payload.bin"
    app.write_bytes(os.urandom(50001))  # not a whole word: the session pads it
    flash = cwd / "flash.bin"
    sim = sim_factory("--chip", "vyn71m5", "--flash-file", flash)
    r = run([example, sim.port, "payload.bin", "0x30000"], cwd=cwd, env=clean_env())
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("Connected to VYN71-M5")
    # The program's own progress lines, from the first block to the last quarter.
    progress = [line for line in lines if line.startswith("block ")]
    assert progress[0].startswith("block 1 of ") and progress[0].endswith(": 0 of 50004 bytes")
    assert len(progress) == 4
    assert lines[-1].startswith("Wrote 50001 bytes (") and lines[-1].endswith("at 0x30000, digest verified.")
    # The session prints nothing of its own.
    assert "Detecting chip type" not in r.stdout and "Hash of data verified" not in r.stdout
    image = flash.read_bytes()
    assert image[0x30000:0x30000 + 50001] == app.read_bytes()
    assert image[0x30000 + 50001:0x30000 + 50004] == b"\xff" * 3


def test_session_example_in_the_build_writes_flash(vynsim, elsewhere):
    session_example_writes_flash(os.path.join(BUILD, "examples", "session_example"), vynsim, elsewhere)


def test_session_example_reports_a_refused_block_by_its_kind_and_status(vynsim, elsewhere):
    (elsewhere / "payload.bin").write_bytes(os.urandom(50000))
    sim = vynsim("--chip", "vyn71m5", "--fail-block", "2:0xC100:all")
    r = run([os.path.join(BUILD, "examples", "session_example"), sim.port, "payload.bin"], cwd=elsewhere,
            env=clean_env())
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1].startswith("failed (refused) with chip status 0xc100: "), r.stdout


def test_example_builds_against_the_installed_cmake_package(prefix, installed_vynsim, tmp_path, elsewhere):
    build = tmp_path / "example-build"
    env = clean_env()
    r = run(["cmake", "-S", os.path.join(SOURCE, "examples"), "-B", build, "-G", "Unix Makefiles",
             f"-DCMAKE_PREFIX_PATH={prefix}"],
            cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    r = run(["cmake", "--build", build], cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    # Built from the installed headers, not the source tree's.
    flags = (build / "CMakeFiles" / "write_flash_example.dir" / "flags.make").read_text()
    assert f"{prefix}/include" in flags and os.path.join(SOURCE, "src") not in flags
    example_writes_flash(build / "write_flash_example", installed_vynsim, elsewhere)
    session_example_writes_flash(build / "session_example", installed_vynsim, elsewhere)


def test_example_builds_with_pkg_config(prefix, tmp_path):
    if not shutil.which("pkg-config"):
        pytest.skip("pkg-config is not installed")
    env = clean_env(PKG_CONFIG_PATH=str(libdir(prefix) / "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "quarvel"], cwd=tmp_path, env=env)
    assert flags.returncode == 0, flags.stderr
    includes = [os.path.normpath(w[2:]) for w in flags.stdout.split() if w.startswith("-I")]
    assert str(prefix / "include") in includes
    out = tmp_path / "example"
    r = run(["c++", "-std=c++20", "-o", out, os.path.join(SOURCE, "examples", "write_flash_example.cpp"),
             *flags.stdout.split()], cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    r = run([out], cwd=tmp_path, env=env)
    assert r.returncode == 2 and "usage: write_flash_example" in r.stderr


# --- the Debian package ------------------------------------------------------------------

def test_cpack_builds_a_debian_package(tmp_path):
    if not shutil.which("dpkg-deb"):
        pytest.skip("dpkg-deb is not installed")
    config = os.path.join(BUILD, "CPackConfig.cmake")
    r = run(["cpack", "-G", "DEB", "--config", config, "-B", tmp_path], cwd=tmp_path, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(tmp_path.glob("quarvel_4.7.0_*.deb"))
    assert len(debs) == 1, os.listdir(tmp_path)
    contents = run(["dpkg-deb", "-c", debs[0]], cwd=tmp_path).stdout
    install_prefix = read_cache_value("CMAKE_INSTALL_PREFIX").lstrip("/")
    for path in ("bin/quarvel", "bin/drovik", "bin/vynsim", "share/quarvel/stub_flasher/stub_flasher_71m5.json",
                 "share/man/man1/quarvel.1", "share/bash-completion/completions/quarvel",
                 "include/quarvel/quarvel.hpp", "quarvel/quarvelConfig.cmake", "pkgconfig/quarvel.pc"):
        assert any(line.endswith(path) and f"./{install_prefix}/" in line for line in contents.splitlines()), path
    fields = run(["dpkg-deb", "-f", debs[0], "Package", "Version", "Depends"], cwd=tmp_path).stdout
    assert "Package: quarvel" in fields and "Version: 4.7.0" in fields
    # The programs link libserialport dynamically; the package must say so.
    assert "libserialport" in fields


def read_cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError(name + " not in the cache")
