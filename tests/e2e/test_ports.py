"""Ports by identity on this machine: list_ports, selectors on --port and QUARVEL_PORT,
and what an open failure says about the device (its group, the process holding it)."""
import fcntl
import grp
import os
import shutil
import subprocess

import pytest

QUARVEL = os.environ.get("QUARVEL_BIN", "quarvel")


def run(*args, env=None, prefix=(), timeout=60):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([*prefix, QUARVEL, *args], capture_output=True, text=True, timeout=timeout, env=full_env)


def port_lines(stdout):
    return [line for line in stdout.splitlines() if line.startswith("/")]


def usb_ttys_in_sysfs():
    """The USB serial ports as sysfs shows them, read independently of quarvel:
    device name -> "vid:pid" from the USB device directory above the tty."""
    found = {}
    base = "/sys/class/tty"
    for name in os.listdir(base) if os.path.isdir(base) else []:
        link = os.path.join(base, name, "device")
        if not os.path.exists(link):
            continue
        path = os.path.realpath(link)
        while path != "/" and not os.path.exists(os.path.join(path, "idVendor")):
            path = os.path.dirname(path)
        if path == "/":
            continue
        with open(os.path.join(path, "idVendor")) as v, open(os.path.join(path, "idProduct")) as p:
            found["/dev/" + name] = v.read().strip() + ":" + p.read().strip()
    return found


def test_list_ports_shows_what_the_system_has_and_no_pseudo_terminal():
    master, slave = os.openpty()
    try:
        pty_name = os.ttyname(slave)
        r = run("list_ports")
    finally:
        os.close(master)
        os.close(slave)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("quarvel v4.7.0\n")
    lines = port_lines(r.stdout)
    if not lines:
        assert "No serial ports found.\n" in r.stdout
    # A pseudo-terminal (what vynsim serves) is no serial port of the machine.
    assert not any(line.split()[0] == pty_name for line in lines)
    listed = {line.split()[0]: line for line in lines}
    for device, usb_id in usb_ttys_in_sysfs().items():
        assert device in listed, (device, r.stdout)
        assert f" usb={usb_id} " in listed[device]
    for device, line in listed.items():
        assert os.path.exists(device), line
        if device not in usb_ttys_in_sysfs():
            assert line.startswith(f"{device} (no USB facts)") and line.endswith(" select: by name only"), line


@pytest.mark.parametrize("how", ["option", "environment"])
def test_a_selector_that_matches_nothing_is_a_command_line_error_listing_the_ports(how):
    present = port_lines(run("list_ports").stdout)
    selector = "usb:fffe:0001:quarvel-test-none"
    if how == "option":
        r = run("--port", selector, "read_mac")
    else:
        r = run("read_mac", env={"QUARVEL_PORT": selector})
    assert r.returncode == 2
    assert r.stderr.startswith("usage: quarvel "), r.stderr
    err = r.stderr.splitlines()
    at = err.index(f"quarvel: error: argument --port/-p: no serial port matches {selector}. Ports present:"
                   + ("" if present else " none."))
    for line, port in zip(err[at + 1:], present):
        assert line.startswith("  " + port.split()[0] + " ")
    assert "Serial port" not in r.stdout  # nothing was opened


def test_malformed_selectors_are_refused_and_names_work_as_before():
    for selector, why in [("usb:303a", "expected usb:VID:PID or usb:VID:PID:SERIAL"),
                          ("usb:xyz:1", "VID and PID are hexadecimal numbers of up to 4 digits"),
                          ("location:1.2", "expected location:BUS-PORT[.PORT...], for example location:1-2.3")]:
        r = run("--port", selector, "chip_id")
        assert r.returncode == 2
        assert f"quarvel: error: argument --port/-p: invalid port selector '{selector}': {why}\n" in r.stderr
    # Only a command that needs a port resolves one.
    r = run("version", env={"QUARVEL_PORT": "usb:xyz"})
    assert r.returncode == 0 and r.stdout == "quarvel v4.7.0\n4.7.0\n", r.stdout + r.stderr


def can_drop_privileges():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


@pytest.mark.skipif(not can_drop_privileges(), reason="needs root to open the port as an unprivileged user")
def test_permission_refusal_names_the_group_and_the_command():
    group = grp.getgrnam("dialout") if "dialout" in [g.gr_name for g in grp.getgrall()] else grp.getgrgid(5)
    master, slave = os.openpty()
    try:
        name = os.ttyname(slave)
        os.chown(name, 0, group.gr_gid)
        os.chmod(name, 0o660)
        nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        r = run("--port", name, "--chip", "vyn71", "read_mac", prefix=nobody, env={"HOME": "/tmp"})
    finally:
        os.close(master)
        os.close(slave)
    assert r.returncode == 2, r.stdout + r.stderr
    user = subprocess.run(["id", "-un", "65534"], capture_output=True, text=True).stdout.strip()
    assert (f"\nA fatal error occurred: Could not open {name}, the port is busy or doesn't exist.\n"
            f"(Cannot open {name}: [Errno 13] Permission denied)\n"
            f"\n{name} belongs to group {group.gr_name}, which {user} is not in. Add {user} to it with:\n"
            f"    sudo usermod -aG {group.gr_name} {user}\n"
            "The new group applies from the next login.\n") in r.stdout, r.stdout
    assert "Hint:" not in r.stdout


def test_a_port_held_by_another_process_names_it():
    master, slave = os.openpty()
    try:
        name = os.ttyname(slave)
        fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = run("--port", name, "--chip", "vyn71", "read_mac")
        with open(f"/proc/{os.getpid()}/comm") as f:
            me = f.read().strip()
    finally:
        os.close(master)
        os.close(slave)
    assert r.returncode == 2, r.stdout + r.stderr
    assert (f"\nA fatal error occurred: Could not open {name}, the port is busy or doesn't exist.\n"
            f"(Cannot open {name}: port is in use by another process: [Errno 16] Device or resource busy)\n"
            f"\n{name} is held by process {os.getpid()} ({me}).\n") in r.stdout, r.stdout


def member_of_some_group():
    """A (user, group) pair where the account database lists the user in the group."""
    import pwd
    for g in grp.getgrall():
        for member in g.gr_mem:
            try:
                return pwd.getpwnam(member), g
            except KeyError:
                continue
    return None


@pytest.mark.skipif(not can_drop_privileges(), reason="needs root to open the port as an unprivileged user")
def test_a_user_in_the_group_whose_session_lacks_it_is_told_to_log_in_again():
    pair = member_of_some_group()
    if pair is None:
        pytest.skip("no account on this machine is listed as a member of a group")
    user, group = pair
    master, slave = os.openpty()
    try:
        name = os.ttyname(slave)
        os.chown(name, 0, group.gr_gid)
        os.chmod(name, 0o660)
        # --clear-groups: the session started before the account was added to the group.
        session = ("setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups")
        r = run("--port", name, "--chip", "vyn71", "read_mac", prefix=session, env={"HOME": "/tmp"})
    finally:
        os.close(master)
        os.close(slave)
    assert r.returncode == 2, r.stdout + r.stderr
    assert (f"(Cannot open {name}: [Errno 13] Permission denied)\n"
            f"\n{name} belongs to group {group.gr_name}; {user.pw_name} is in it, but this session started "
            "before that: log out and in again.\n") in r.stdout, r.stdout
