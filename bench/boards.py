#!/usr/bin/env python3
"""Several boards at once (--ports) against one board alone, as ratios taken in the
same run: 16 boards on 16 paced vynsims at 921600 writing 1 MiB each, total time and
quarvel's CPU time against one board; and peak memory of 16 boards writing 4 MiB
against one board writing 4 MiB. Each figure is the median of --runs runs.

Beside them, the floor of the CPU ratio: one board's exchange is recorded (under strace)
and replayed by link_floor on 1 and on N ports with no protocol work at all; what the
N-port replay costs beyond the 1-port one, added to one quarvel board, is the least any
run over N ports can spend on its system calls and wake-ups alone.

Usage: boards.py --build DIR [--quick] [--runs N] [--boards N]"""
import argparse
import os
import re
import struct
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from firmware_data import firmware_bytes  # noqa: E402

MiB = 1 << 20
ADDR = 0x10000
TIME = "/usr/bin/time"


def start_sims(vynsim, count, work, tag, paced):
    sims, ports = [], []
    for i in range(count):
        args = [vynsim, "--chip", "vyn71m5", "--flash-id", "0x1840EF", "--idle-timeout", "300", "--linger", "0.3",
                "--mac", "02:56:59:4e:01:%02x" % (i + 1), "--flash-file", os.path.join(work, f"{tag}-{i}.flash")]
        if paced:
            args.append("--pace")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        sims.append(p)
        port = p.stdout.readline().decode().strip()
        if not port:
            raise RuntimeError("vynsim did not start")
        ports.append(port)
    return sims, ports


def stop_sims(sims, work, tag, count):
    for s in sims:
        s.terminate()
    for s in sims:
        s.wait()
    for i in range(count):
        for suffix in ("", ".state.json"):
            path = os.path.join(work, f"{tag}-{i}.flash{suffix}")
            if os.path.exists(path):
                os.remove(path)


def run(bins, work, tag, count, size, paced):
    """quarvel writing `size` bytes to `count` boards: wall time, CPU time, peak KiB."""
    data = os.path.join(work, f"fw-{size}.bin")
    if not os.path.exists(data):
        with open(data, "wb") as f:
            f.write(firmware_bytes(size))
    sims, ports = start_sims(bins["vynsim"], count, work, tag, paced)
    try:
        where = ["--port", ports[0]] if count == 1 else ["--ports", ",".join(ports)]
        peak_path = os.path.join(work, tag + ".peak")
        out_path = os.path.join(work, tag + ".out")
        with open(out_path, "wb") as out:
            t0 = time.monotonic()
            # Through /usr/bin/time: its peak is quarvel's own, not this script's.
            p = subprocess.Popen([TIME, "-f", "%M", "-o", peak_path, bins["quarvel"], *where, "--baud", "921600",
                                  "write_flash", hex(ADDR), data], stdout=out, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
            _, status, ru = os.wait4(p.pid, 0)
            wall = time.monotonic() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            with open(out_path, errors="replace") as f:
                raise RuntimeError(f"{tag}: quarvel failed:\n{f.read()[-2000:]}")
        with open(peak_path) as f:
            peak = int(f.read().split()[-1])
        with open(data, "rb") as f:
            want = f.read()
        for i in range(count):
            with open(os.path.join(work, f"{tag}-{i}.flash"), "rb") as f:
                f.seek(ADDR)
                if f.read(len(want)) != want:
                    raise RuntimeError(f"{tag}: board {i} does not hold the image")
        return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "peak_kib": peak}
    finally:
        stop_sims(sims, work, tag, count)


def record_exchange(bins, work, size):
    """One board's link as bench/link_floor replays it, from an strace of quarvel: the
    bytes written, how many came back after each write, flushes, baud changes, pauses."""
    data = os.path.join(work, f"fw-{size}.bin")
    trace = os.path.join(work, "exchange.strace")
    sims, ports = start_sims(bins["vynsim"], 1, work, "record", True)
    try:
        subprocess.run(["strace", "-f", "-v", "-xx", "-s", "1000000", "-o", trace, "-e",
                        "trace=openat,write,read,ioctl,clock_nanosleep", bins["quarvel"], "--port", ports[0], "--baud",
                        "921600", "write_flash", hex(ADDR), data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, check=True)
    finally:
        for s in sims:
            s.terminate()
            s.wait()

    def unhex(text):
        return bytes(int(h, 16) for h in re.findall(r"\\x([0-9a-f]{2})", text))
    pending, calls = {}, []
    with open(trace) as f:
        for line in f:
            tid, _, rest = line.rstrip("\n").partition(" ")
            rest = rest.strip()
            if rest.endswith("<unfinished ...>"):
                pending[tid] = rest[:-len("<unfinished ...>")]
                continue
            m = re.match(r"<\.\.\. \w+ resumed>(.*)", rest)
            calls.append(pending.pop(tid, "") + m.group(1) if m else rest)
    fd, steps = None, []
    for c in calls:
        m = re.match(r'openat\(\w+, "([^"]*)".*= (\d+)$', c)
        if m and unhex(m.group(1)).decode(errors="replace") == ports[0]:
            fd = m.group(2)
        if fd is None:
            continue
        if (m := re.match(rf'write\({fd}, "([^"]*)", \d+\)\s*= (\d+)', c)):
            chunk = unhex(m.group(1))[:int(m.group(2))]
            if steps and steps[-1][0] == "W":
                steps[-1] = ("W", steps[-1][1] + chunk)
            else:
                steps.append(("W", chunk))
        elif (m := re.match(rf"read\({fd}, .*\)\s*= (\d+)", c)):
            n = int(m.group(1))
            if steps and steps[-1][0] == "R":
                steps[-1] = ("R", steps[-1][1] + n)
            else:
                steps.append(("R", n))
        elif c.startswith(f"ioctl({fd}, TCFLSH, TCIFLUSH"):
            steps.append(("F", 0))
        elif c.startswith(f"ioctl({fd}, TCSETS2") and (m := re.search(r"c_ospeed=(\d+)", c)):
            steps.append(("B", int(m.group(1))))
        elif (m := re.match(r"clock_nanosleep\(\w+, 0, \{tv_sec=(\d+), tv_nsec=(\d+)\}", c)):
            steps.append(("S", int(m.group(1)) * 10**9 + int(m.group(2))))
    if not any(k == "W" for k, _ in steps):
        raise RuntimeError("recording the exchange: no writes to the port found")
    script = os.path.join(work, "exchange.script")
    with open(script, "wb") as f:
        for kind, value in steps:
            if kind == "W":
                f.write(b"W" + struct.pack("<Q", len(value)) + value)
            else:
                f.write(kind.encode() + struct.pack("<Q", value))
    return script


def replay(bins, script, work, tag, count):
    """link_floor replaying the exchange on `count` paced vynsims: its CPU time."""
    sims, ports = start_sims(bins["vynsim"], count, work, tag, True)
    try:
        p = subprocess.Popen([bins["link_floor"], script, ",".join(ports)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _, status, ru = os.wait4(p.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"{tag}: link_floor failed: {p.stderr.read().decode(errors='replace')}")
        return {"cpu": ru.ru_utime + ru.ru_stime}
    finally:
        stop_sims(sims, work, tag, count)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--boards", type=int, default=16)
    a = ap.parse_args()
    b = os.path.abspath(a.build)
    bins = {"quarvel": os.path.join(b, "quarvel"), "vynsim": os.path.join(b, "vynsim"),
            "link_floor": os.path.join(b, "bench", "link_floor")}
    floor = not a.quick and os.path.exists(bins["link_floor"]) and shutil.which("strace") is not None
    n = 4 if a.quick else a.boards
    runs = 1 if a.quick else a.runs
    time_size, mem_size = (64 << 10, 256 << 10) if a.quick else (1 * MiB, 4 * MiB)
    work = tempfile.mkdtemp(prefix="quarvel-boards-")
    try:
        one, many, one_mem, many_mem, link_one, link_many = [], [], [], [], [], []
        script = None
        if floor:
            with open(os.path.join(work, f"fw-{time_size}.bin"), "wb") as f:
                f.write(firmware_bytes(time_size))
            script = record_exchange(bins, work, time_size)
        for r in range(runs):
            # Alternated, so a busier moment of the machine falls on both sides.
            one.append(run(bins, work, f"one-{r}", 1, time_size, True))
            many.append(run(bins, work, f"many-{r}", n, time_size, True))
            one_mem.append(run(bins, work, f"one-mem-{r}", 1, mem_size, False))
            many_mem.append(run(bins, work, f"many-mem-{r}", n, mem_size, False))
            if script:
                link_one.append(replay(bins, script, work, f"link-one-{r}", 1))
                link_many.append(replay(bins, script, work, f"link-many-{r}", n))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def med(rs, k):
        return statistics.median(r[k] for r in rs)

    rows = [
        (f"total time, {n} boards / 1 board, {time_size >> 10} KiB paced 921600", med(many, "wall") / med(one, "wall"),
         1.10, f"{med(many, 'wall'):.2f} s against {med(one, 'wall'):.2f} s"),
        (f"quarvel CPU, {n} boards / 1 board, {time_size >> 10} KiB paced 921600", med(many, "cpu") / med(one, "cpu"),
         1.3, f"{med(many, 'cpu') * 1000:.0f} ms against {med(one, 'cpu') * 1000:.0f} ms user+sys"),
        (f"peak RSS, {n} boards / 1 board, {mem_size >> 20 or mem_size >> 10} {'MiB' if mem_size >= MiB else 'KiB'}",
         med(many_mem, "peak_kib") / med(one_mem, "peak_kib"), 2.0,
         f"{med(many_mem, 'peak_kib') / 1024:.1f} MiB against {med(one_mem, 'peak_kib') / 1024:.1f} MiB"),
    ]
    w = max(len(r[0]) for r in rows)
    print(f"  {'measurement':<{w}}  {'ratio':>7}  target")
    missed = 0
    for name, ratio, target, raw in rows:
        mark = "" if a.quick else ("met" if ratio <= target else "MISSED")
        missed += mark == "MISSED"
        print(f"  {name:<{w}}  {ratio:>7.3f}  <= {target:<5} {mark:<7}{raw}")
    if link_many:
        extra = med(link_many, "cpu") - med(link_one, "cpu")
        print(f"  floor of the CPU ratio, the link alone: {1 + extra / med(one, 'cpu'):.3f}  (the exchange replayed "
              f"on {n} ports costs {med(link_many, 'cpu') * 1000:.0f} ms, on 1 port {med(link_one, 'cpu') * 1000:.0f} ms: "
              f"{extra / (n - 1) * 1000:.1f} ms a board more with no protocol work)")
    elif not a.quick:
        print("  floor of the CPU ratio: not measured (needs strace and bench/link_floor)")
    if a.quick:
        print("quick run: small sizes and 4 boards, a smoke test of the paths; targets are judged only by a full run")
    else:
        print(f"{runs} run(s) per figure, medians; targets: {len(rows) - missed} met, {missed} missed")


if __name__ == "__main__":
    main()
