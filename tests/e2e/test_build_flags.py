"""A user's or packager's build must not fail on a compiler warning: warnings are
errors only where QUARVEL_WERROR turns them on (the project's own checks)."""
import json
import os
import shutil
import subprocess

import pytest

SOURCE = os.environ.get("QUARVEL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")


def compile_flags(tmp_path, *options):
    build = tmp_path / "b"
    subprocess.run(["cmake", "-S", SOURCE, "-B", str(build), "-DQUARVEL_TESTS=OFF", *options], check=True,
                   capture_output=True, timeout=300)
    commands = json.loads((build / "compile_commands.json").read_text())
    shutil.rmtree(build)
    return [c["command"].split() for c in commands]


@pytest.mark.parametrize("build_type", ["Release", "Debug", "RelWithDebInfo", "MinSizeRel", ""])
def test_warnings_are_errors_only_when_asked(tmp_path, build_type):
    plain = compile_flags(tmp_path, "-DCMAKE_BUILD_TYPE=" + build_type)
    assert plain and not any(f.startswith("-Werror") for cmd in plain for f in cmd)
    if build_type == "Release":
        strict = compile_flags(tmp_path, "-DCMAKE_BUILD_TYPE=" + build_type, "-DQUARVEL_WERROR=ON")
        assert all("-Werror" in cmd for cmd in strict)
