#!/usr/bin/env python3
"""Several boards at once (--ports) against one board alone, as ratios taken in the
same run: 16 boards on 16 paced vynsims at 921600 writing 1 MiB each, total time and
quarvel's CPU time against one board; and peak memory of 16 boards writing 4 MiB
against one board writing 4 MiB. Each figure is the median of --runs runs.

Usage: boards.py --build DIR [--quick] [--runs N] [--boards N]"""
import argparse
import os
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
        for s in sims:
            s.terminate()
        for s in sims:
            s.wait()
        for i in range(count):
            for suffix in ("", ".state.json"):
                path = os.path.join(work, f"{tag}-{i}.flash{suffix}")
                if os.path.exists(path):
                    os.remove(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--boards", type=int, default=16)
    a = ap.parse_args()
    b = os.path.abspath(a.build)
    bins = {"quarvel": os.path.join(b, "quarvel"), "vynsim": os.path.join(b, "vynsim")}
    n = 4 if a.quick else a.boards
    runs = 1 if a.quick else a.runs
    time_size, mem_size = (64 << 10, 256 << 10) if a.quick else (1 * MiB, 4 * MiB)
    work = tempfile.mkdtemp(prefix="quarvel-boards-")
    try:
        one, many, one_mem, many_mem = [], [], [], []
        for r in range(runs):
            # Alternated, so a busier moment of the machine falls on both sides.
            one.append(run(bins, work, f"one-{r}", 1, time_size, True))
            many.append(run(bins, work, f"many-{r}", n, time_size, True))
            one_mem.append(run(bins, work, f"one-mem-{r}", 1, mem_size, False))
            many_mem.append(run(bins, work, f"many-mem-{r}", n, mem_size, False))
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
    if a.quick:
        print("quick run: small sizes and 4 boards, a smoke test of the paths; targets are judged only by a full run")
    else:
        print(f"{runs} run(s) per figure, medians; targets: {len(rows) - missed} met, {missed} missed")


if __name__ == "__main__":
    main()
