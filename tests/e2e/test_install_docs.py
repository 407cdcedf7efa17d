"""The generated manual pages and shell completions against the programs themselves.

What the programs accept is read from their own help output, so a command, option or
choice that the pages or completions miss (or that only they know) shows up here.
"""
import os
import re
import shutil
import subprocess

import pytest

BUILD = os.environ.get("QUARVEL_BUILD_DIR", "")
QUARVEL = os.environ.get("QUARVEL_BIN", os.path.join(BUILD, "quarvel"))
VYNSIM = os.environ.get("VYNSIM_BIN", os.path.join(BUILD, "vynsim"))
DROVIK = os.environ.get("DROVIK_BIN", os.path.join(BUILD, "drovik"))
DOCS = os.path.join(BUILD, "docs-generated")
HERE = os.path.dirname(os.path.abspath(__file__))


def help_text(*args):
    r = subprocess.run([QUARVEL, *args, "-h"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def parse_entries(text):
    """(spellings, choices) of every option entry in a help text."""
    entries = []
    current = None
    for line in text.splitlines():
        m = re.match(r"^  (-\S.*?)(?:\s{2,}(.*))?$", line)
        if m:
            current = {"inv": m.group(1), "help": m.group(2) or ""}
            entries.append(current)
        elif current is not None and re.match(r"^ {20,}\S", line):
            current["help"] += " " + line.strip()
        else:
            current = None
    result = []
    for e in entries:
        spellings, choices = [], None
        for part in re.split(r", (?=-)", e["inv"]):
            words = part.split(" ", 1)
            spellings.append(words[0])
            if len(words) > 1:
                mv = words[1].strip("[]")
                if mv.startswith("{") and "..." not in mv:
                    choices = mv.strip("{}").split(",")
        m = re.search(r"\(choose from ([^)]*)\)", e["help"])
        if m:
            choices = [c.strip() for c in m.group(1).split(",")]
        result.append((spellings, choices))
    return result


def commands():
    names = []
    for line in help_text().splitlines():
        m = re.match(r"^    ([a-z0-9_]+)(\s|$)", line)
        if m:
            names.append(m.group(1))
    return names


COMMANDS = commands() if os.path.exists(QUARVEL) else []
# (context, spellings, choices); context "" stands for the global options.
OPTIONS = [("", s, c) for s, c in parse_entries(help_text())] if COMMANDS else []
for _cmd in COMMANDS:
    OPTIONS += [(_cmd, s, c) for s, c in parse_entries(help_text(_cmd))]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def man_sections(page):
    """Text of each ".SS" (command) section of quarvel(1), and the global part."""
    out = {"": page.split(".SH COMMANDS", 1)[0]}
    for block in page.split("\n.SS ")[1:]:
        name = block.split("\n", 1)[0].strip('"')
        out[name] = block
    return out


def roff_word(word):
    return word.replace("-", "\\-")


def test_help_lists_what_the_pages_must_cover():
    # Guards the parsing below: a change of the help layout must not make every
    # following check pass on empty lists.
    assert len(COMMANDS) == 22 and COMMANDS[0] == "load_ram" and COMMANDS[-1] == "list_ports"
    spellings = {s for ctx, ss, _ in OPTIONS if ctx == "write_flash" for s in ss}
    assert {"--flash_mode", "-fm", "--no-compress", "-u", "--encrypt-files"} <= spellings
    chip = [c for ctx, ss, c in OPTIONS if ctx == "" and "--chip" in ss][0]
    assert chip[0] == "auto" and "vyn71m5" in chip


def test_manual_page_has_every_command_and_option_in_its_section():
    sections = man_sections(read(os.path.join(DOCS, "man1", "quarvel.1")))
    assert set(COMMANDS) <= set(sections)
    missing = []
    for ctx, spellings, choices in OPTIONS:
        for s in spellings:
            if "\\fB" + roff_word(s) + "\\fR" not in sections[ctx]:
                missing.append((ctx, s))
        for c in choices or []:
            if roff_word(c) not in sections[ctx]:
                missing.append((ctx, c))
    assert not missing


@pytest.mark.parametrize("page", ["quarvel.1", "drovik.1", "vynsim.1"])
def test_manual_pages_render_without_warnings(page):
    if not shutil.which("groff"):
        pytest.skip("groff is not installed")
    r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", os.path.join(DOCS, "man1", page)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == ""


def test_vynsim_page_lists_every_option_of_its_help():
    options = vynsim_options()
    assert len(options) > 20
    page = read(os.path.join(DOCS, "man1", "vynsim.1"))
    assert [o for o in options if "\\fB" + roff_word(o) + "\\fR" not in page] == []


def vynsim_options():
    r = subprocess.run([VYNSIM, "--help"], capture_output=True, text=True, timeout=30)
    return re.findall(r"^  (--[a-z0-9-]+)", r.stdout + r.stderr, re.M)


def test_drovik_page_shows_the_usage_drovik_prints(tmp_path):
    # Without a port drovik prints its usage and touches nothing.
    r = subprocess.run([DROVIK], capture_output=True, text=True, timeout=30, cwd=tmp_path)
    usage = (r.stdout + r.stderr).strip().splitlines()[0]
    assert usage.startswith("usage: drovik")
    page = read(os.path.join(DOCS, "man1", "drovik.1"))
    assert ".SH SYNOPSIS\n" + roff_word(usage) + "\n" in page


# --- bash ----------------------------------------------------------------------------

def bash_complete(words, cwd=None, program="quarvel", env=None):
    """What the generated bash completion offers for the last of `words`."""
    script = (
        'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
        '_' + program + '; printf "%s\\n" "${COMPREPLY[@]}"')
    r = subprocess.run(["bash", "-c", script, "bash", os.path.join(DOCS, "bash", program), *words],
                       capture_output=True, text=True, timeout=30, cwd=cwd, env=env)
    assert r.returncode == 0, r.stderr
    return [w for w in r.stdout.splitlines() if w]


def context_words(ctx):
    return ["quarvel"] + ([ctx] if ctx else [])


def test_bash_completes_every_command():
    assert bash_complete(["quarvel", ""]) == COMMANDS
    assert bash_complete(["quarvel", "--port", "/dev/x", "-b", "921600", "write_flash_s"]) == ["write_flash_status"]


def test_bash_completes_every_option_of_every_context():
    offered = {}
    for ctx in [""] + COMMANDS:
        offered[ctx] = set(bash_complete(context_words(ctx) + ["-"]))
    missing = [(ctx, s) for ctx, spellings, _ in OPTIONS for s in spellings if s not in offered[ctx]]
    assert not missing
    # Options of one context are not offered in another: -p is --port before the
    # command and --no-progress after write_flash, --baud is global only.
    assert "--baud" not in offered["write_flash"] and "--no-progress" not in offered[""]


def test_bash_completes_every_choice():
    wrong = []
    for ctx, spellings, choices in OPTIONS:
        if not choices:
            continue
        for s in spellings:
            got = bash_complete(context_words(ctx) + [s, ""])
            if got != choices:
                wrong.append((ctx, s, got))
    assert not wrong


@pytest.mark.parametrize("words, expected", [
    (["quarvel", "--chip", "=", "vyn71m"], ["vyn71m5", "vyn71m7beta", "vyn71m1", "vyn71m7", "vyn71m9beta3"]),
    (["quarvel", "-c", "vyn71", "write_flash", "-fm", "d"], ["dio", "dout"]),
    (["quarvel", "--before", "no_reset", "read_flash", "--no-"], ["--no-progress"]),
    # A value that is the name of a command does not start the command.
    (["quarvel", "--port", "run", "--no"], ["--no-stub"]),
    (["quarvel", "--override-vddsdio", ""], ["1.8V", "1.9V", "OFF"]),
    (["quarvel", "image_info", "--version", ""], ["1", "2"]),
])
def test_bash_completion_cases(words, expected):
    assert bash_complete(words) == expected


def test_bash_completes_file_names_for_files(tmp_path):
    (tmp_path / "app.bin").write_bytes(b"x")
    (tmp_path / "boot.bin").write_bytes(b"x")
    assert bash_complete(["quarvel", "write_flash", "0x10000", "ap"], cwd=tmp_path) == ["app.bin"]
    assert bash_complete(["quarvel", "elf2image", "-o", "bo"], cwd=tmp_path) == ["boot.bin"]
    # A number is not a file: nothing is offered for the baud rate.
    assert bash_complete(["quarvel", "--baud", ""], cwd=tmp_path) == []


def fake_list_ports(tmp_path):
    """A directory whose `quarvel` prints what list_ports prints on a desk with one board:
    the completion asks the program for the selectors."""
    fake = tmp_path / "quarvel"
    fake.write_text("#!/bin/sh\n[ \"$1\" = list_ports ] || exit 1\necho 'quarvel v4.7.0'\n"
                    "echo '/dev/ttyACM0 usb=303a:1001 serial=AA01 manufacturer=- product=- location=1-2 "
                    "select: serial:AA01 usb:303a:1001:AA01 location:1-2 usb:303a:1001'\n"
                    "echo '/dev/ttyS0 (no USB facts) select: by name only'\n")
    fake.chmod(0o755)
    return dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}")


def test_bash_completes_port_selectors(tmp_path):
    env = fake_list_ports(tmp_path)
    assert bash_complete(["quarvel", "--port", "se"], env=env) == ["serial:"]
    assert bash_complete(["quarvel", "-p", "lo"], env=env) == ["location:"]
    assert bash_complete(["quarvel", "--port", "usb:"], env=env) == ["usb:303a:1001:AA01", "usb:303a:1001"]
    assert bash_complete(["quarvel", "--port", "serial:"], env=env) == ["serial:AA01"]
    # A line as bash splits it at ":": only the part after the last colon is replaced.
    script = ('source "$1"; COMP_LINE="quarvel --port usb:303a:1001:"; COMP_POINT=${#COMP_LINE}; '
              'COMP_WORDS=(quarvel --port usb : 303a : 1001 :); COMP_CWORD=7; '
              '_quarvel; printf "%s\\n" "${COMPREPLY[@]}"')
    r = subprocess.run(["bash", "-c", script, "bash", os.path.join(DOCS, "bash", "quarvel")],
                       capture_output=True, text=True, timeout=30, env=env)
    assert r.stdout.split() == ["AA01"], r.stdout + r.stderr


# --- zsh -----------------------------------------------------------------------------

def zsh_complete(line):
    """What zsh offers after `line`, with the generated completion files in its fpath."""
    r = subprocess.run(["zsh", os.path.join(HERE, "install_zsh_capture.zsh"), os.path.join(DOCS, "zsh"), line],
                       capture_output=True, text=True, timeout=60)
    return [w for w in r.stdout.splitlines() if w.strip()]


needs_zsh = pytest.mark.skipif(not shutil.which("zsh"), reason="zsh is not installed")


def test_zsh_completion_is_valid_script():
    if not shutil.which("zsh"):
        pytest.skip("zsh is not installed")
    path = os.path.join(DOCS, "zsh", "_quarvel")
    assert read(path).startswith("#compdef quarvel\n")
    r = subprocess.run(["zsh", "-n", path], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


@needs_zsh
def test_zsh_completes_every_command():
    assert zsh_complete("quarvel ") == COMMANDS


@needs_zsh
def test_zsh_completes_every_long_option_of_every_context():
    missing = []
    for ctx in [""] + COMMANDS:
        offered = set(zsh_complete(" ".join(context_words(ctx)) + " --"))
        missing += [(ctx, s) for c, spellings, _ in OPTIONS if c == ctx for s in spellings
                    if s.startswith("--") and s not in offered]
    assert not missing


@needs_zsh
def test_zsh_has_every_short_option():
    # zsh lists short options only where no long one competes; the specs must name them.
    text = read(os.path.join(DOCS, "zsh", "_quarvel"))
    blocks = {"": text.split("_quarvel() {", 1)[1]}
    for m in re.finditer(r"^    ([a-z0-9_]+)\)\n(.*?);;", text, re.S | re.M):
        blocks[m.group(1)] = m.group(2)
    missing = [(ctx, s) for ctx, spellings, _ in OPTIONS for s in spellings
               if not s.startswith("--") and not re.search(r"([)'*]|\{)" + re.escape(s) + r"[\[=,]", blocks[ctx])]
    assert not missing


@needs_zsh
@pytest.mark.parametrize("line, ctx, option", [
    ("quarvel --chip ", "", "--chip"),
    ("quarvel -c vyn71 write_flash --flash_mode ", "write_flash", "--flash_mode"),
    ("quarvel merge_bin --format ", "merge_bin", "--format"),
    ("quarvel --override-vddsdio=", "", "--override-vddsdio"),
])
def test_zsh_completes_choices(line, ctx, option):
    choices = [c for x, ss, c in OPTIONS if x == ctx and option in ss][0]
    assert sorted(zsh_complete(line)) == sorted(choices)


@needs_zsh
def test_zsh_completes_port_selectors(tmp_path):
    env_path = fake_list_ports(tmp_path)["PATH"]
    r = subprocess.run(["zsh", os.path.join(HERE, "install_zsh_capture.zsh"), os.path.join(DOCS, "zsh"),
                        "quarvel --port "], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PATH=env_path))
    offered = [w for w in r.stdout.splitlines() if w.strip()]
    assert {"usb:", "serial:", "location:", "serial:AA01", "location:1-2", "usb:303a:1001"} <= set(offered), offered


# --- vynsim --------------------------------------------------------------------------

def test_bash_completes_vynsim_options_and_values(tmp_path):
    options = vynsim_options()
    assert set(options) <= set(bash_complete(["vynsim", "--"], program="vynsim"))
    assert bash_complete(["vynsim", "--console", ""], program="vynsim") == ["uart", "usb-otg", "usb-jtag-serial"]
    assert "vyn71m5" in bash_complete(["vynsim", "--chip", "vyn71m"], program="vynsim")
    (tmp_path / "flash.bin").write_bytes(b"")
    assert bash_complete(["vynsim", "--flash-file", "fl"], cwd=tmp_path, program="vynsim") == ["flash.bin"]


@needs_zsh
def test_zsh_completes_vynsim_options_and_values():
    assert set(vynsim_options()) <= set(zsh_complete("vynsim --"))
    assert sorted(zsh_complete("vynsim --cpu-rated ")) == ["160", "240", "none"]
