#!/usr/bin/env python3
"""The measurements behind bench/run. Absolute times on a shared machine are noisy,
so every figure is a ratio against a reference taken in the same run, and each is the
median of several runs (one run each with --quick, which only keeps the code paths
working).

Usage: measure.py --build DIR [--quick] [--jobs N] [--keep DIR] [--only skip]"""
import argparse
import hashlib
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from firmware_data import firmware_bytes  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1 << 20
ADDR = 0x10000
# A 16 MB flash, so the 16 MiB memory runs fit; its JEDEC ID says so, so detection agrees.
SIM_FLASH = ["--flash-id", "0x1840EF"]
INITIAL_BAUD = 115200
TIME = "/usr/bin/time"


def median(xs):
    return statistics.median(xs) if xs else float("nan")


# ------------------------------------------------------------------ one device run

class LogWatch(threading.Thread):
    """Follows the simulator's log while the run goes on and notes, on our clock, when the
    first request after synchronisation arrived: the end of the reset and sync phase."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.seen_at, self.log_t, self.stop = path, None, None, False

    def run(self):
        pending = b""
        f = None
        while not self.stop and self.seen_at is None:
            if f is None:
                try:
                    f = open(self.path, "rb")
                except FileNotFoundError:
                    time.sleep(0.0005)
                    continue
            chunk = f.read()
            now = time.monotonic()
            if not chunk:
                time.sleep(0.0005)
                continue
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                j = json.loads(line)
                if j.get("dir") == "request" and j.get("name") != "SYNC":
                    self.seen_at, self.log_t = now, j["t"]
                    break
        if f:
            f.close()


def run_device(bins, work, tag, sim_args, quarvel_args, watch=True):
    """Starts a simulator, runs quarvel against it; returns wall time, CPU time, peak
    memory, the simulator's log and (if watched) the end of the sync phase."""
    log = os.path.join(work, tag + ".jsonl")
    if os.path.exists(log):
        os.remove(log)  # the simulator appends
    sim = subprocess.Popen([bins["vynsim"], "--log", log, "--idle-timeout", "120", "--linger", "0.3",
                            *SIM_FLASH, *sim_args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
    try:
        port = sim.stdout.readline().decode().strip()
        if not port:
            raise RuntimeError(f"{tag}: vynsim did not start: {sim.stderr.read().decode()}")
        w = LogWatch(log)
        if watch:
            w.start()
        out_path = os.path.join(work, tag + ".out")
        peak_path = os.path.join(work, tag + ".peak")
        with open(out_path, "wb") as out:
            t0 = time.monotonic()
            # Started through /usr/bin/time: a child started straight from this process
            # would report this process's peak memory as its own.
            p = subprocess.Popen([TIME, "-f", "%M", "-o", peak_path, bins["quarvel"], "--port", port,
                                  *quarvel_args], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            _, status, ru = os.wait4(p.pid, 0)
            t1 = time.monotonic()
        w.stop = True
        if watch:
            w.join()
        if os.waitstatus_to_exitcode(status) != 0:
            with open(out_path, errors="replace") as f:
                raise RuntimeError(f"{tag}: quarvel failed:\n{f.read()[-2000:]}")
    finally:
        sim.terminate()
        sim.wait()
    with open(log) as f:
        events = [json.loads(line) for line in f if line.strip()]
    with open(peak_path) as f:
        peak_kib = int(f.read().split()[-1])
    r = {"wall": t1 - t0, "cpu": ru.ru_utime + ru.ru_stime, "peak_kib": peak_kib, "events": events}
    if watch and w.seen_at is not None:
        r["sync_end"] = w.seen_at - t0
        r["sync_log_t"] = w.log_t
    return r


def wire_analysis(events, latency_s=0.0):
    """Counts what crossed the link, at vynsim: framed bytes both ways, each at the rate
    in force when it crossed, split at the end of synchronisation; and the flash blocks."""
    baud = next((e["old"] for e in events if e.get("event") == "baud_changed"), 0) or INITIAL_BAUD
    prev_rx = prev_tx = 0
    wire = wire_at_sync = 0.0
    synced = False
    sent_write_phase = 0
    in_write = False
    blocks = []  # (t, framed bytes of the block, baud)
    replies = {}  # block index -> reply wire time
    for e in events:
        if e.get("event") == "baud_changed":
            baud = e["baud"]
            continue
        if "rx_bytes" not in e:
            continue
        if not synced and e.get("dir") == "request" and e.get("name") != "SYNC":
            synced, wire_at_sync = True, wire
        drx, dtx = e["rx_bytes"] - prev_rx, e["tx_bytes"] - prev_tx
        prev_rx, prev_tx = e["rx_bytes"], e["tx_bytes"]
        wire += (drx + dtx) * 10 / baud
        name = e.get("name", "")
        if e.get("dir") == "request" and name in ("FLASH_DEFL_BEGIN", "FLASH_BEGIN"):
            in_write = True
        if in_write:
            sent_write_phase += drx
        if e.get("dir") == "request" and name in ("FLASH_DEFL_DATA", "FLASH_DATA"):
            blocks.append((e["t"], drx, baud))
        elif e.get("dir") == "reply" and name in ("FLASH_DEFL_DATA", "FLASH_DATA") and blocks:
            replies[len(blocks) - 1] = dtx * 10 / baud
    # Stop-and-wait: each block after the first waits for the previous reply and latency.
    measured_cycle = predicted_cycle = block_wire = 0.0
    for k in range(1, len(blocks)):
        bw = blocks[k][1] * 10 / blocks[k][2]
        block_wire += bw
        measured_cycle += blocks[k][0] - blocks[k - 1][0]
        predicted_cycle += bw + replies.get(k - 1, 0.0) + latency_s
    return {
        "wire_total": wire, "wire_cmd": wire - wire_at_sync, "sent_write_phase": sent_write_phase,
        "blocks": len(blocks),
        "util_measured": block_wire / measured_cycle if measured_cycle else float("nan"),
        "util_predicted": block_wire / predicted_cycle if predicted_cycle else float("nan"),
    }


FLASH_OPS = ("FLASH_BEGIN", "FLASH_DEFL_BEGIN", "SPI_FLASH_MD5", "ERASE_REGION", "ERASE_FLASH")


def write_phase(events, digest_rate):
    """The write phase at vynsim: from the first request that touches the flash (its bytes
    start crossing) to the last reply (its bytes have crossed); framed bytes sent in it;
    the chip's own time in it (digests at `digest_rate` MB/s); sectors erased."""
    baud = INITIAL_BAUD
    prev_rx = prev_tx = 0
    start = end = None
    sent = 0
    chip = 0.0
    erased = set()
    for e in events:
        if e.get("event") == "baud_changed":
            baud = e["baud"]
            continue
        if e.get("event") == "erase":
            erased.update(range(e["addr"] >> 12, (e["addr"] + e["len"]) >> 12))
        if "rx_bytes" not in e:
            continue
        drx, dtx = e["rx_bytes"] - prev_rx, e["tx_bytes"] - prev_tx
        prev_rx, prev_tx = e["rx_bytes"], e["tx_bytes"]
        if start is None and e.get("dir") == "request" and e.get("name") in FLASH_OPS:
            start = e["t"] - drx * 10 / baud
        if start is None:
            continue
        sent += drx
        if e.get("dir") == "request" and e.get("name") == "SPI_FLASH_MD5" and digest_rate:
            chip += e["words"][1] / (digest_rate * 1e6)
        if e.get("dir") == "reply":
            end = e["t"] + dtx * 10 / baud
    return {"write_phase": (end - start) if start is not None and end else float("nan"), "sent_write": sent,
            "chip_time": chip, "erased": erased}


def with_changes(data, sectors):
    """`data` with one byte changed in each of the given 4 KiB sectors."""
    d = bytearray(data)
    for k in sectors:
        d[k * 4096 + 100] ^= 0xA5
    return bytes(d)


# ------------------------------------------------------------------ the cases

class Bench:
    def __init__(self, args):
        self.quick, self.reps = args.quick, 1 if args.quick else args.runs
        b = os.path.abspath(args.build)
        self.bins = {"quarvel": os.path.join(b, "quarvel"), "vynsim": os.path.join(b, "vynsim"),
                     "link_bench": os.path.join(b, "bench", "link_bench")}
        self.work = args.keep or tempfile.mkdtemp(prefix="quarvel-bench-")
        os.makedirs(self.work, exist_ok=True)
        self.keep = bool(args.keep)
        self.jobs = args.jobs
        self.only = args.only
        self.rows = []
        self.notes = []
        if self.quick:
            self.sizes, self.bauds, self.read_size = [64 << 10], [921600], 64 << 10
            self.lat_size, self.mem_size, self.cg_size = 64 << 10, 1 * MiB, 64 << 10
        else:
            self.sizes, self.bauds, self.read_size = [1 * MiB, 4 * MiB], [115200, 460800, 921600], 1 * MiB
            self.lat_size, self.mem_size, self.cg_size = 1 * MiB, 16 * MiB, 1 * MiB
        self.files = {}
        self.skip_size = 64 << 10 if self.quick else 1 * MiB

    def data_file(self, size):
        if size not in self.files:
            path = os.path.join(self.work, f"fw-{size}.bin")
            with open(path, "wb") as f:
                f.write(firmware_bytes(size))
            self.files[size] = path
        return self.files[size]

    def flash_file(self, tag):
        """A flash holding firmware-like bytes, so reads carry realistic escaping."""
        path = os.path.join(self.work, tag + ".flash")
        shutil.copyfile(self.data_file(max(self.mem_size, self.read_size)), path)
        return path

    def row(self, section, name, ratio, target, raw, ok=None):
        self.rows.append((section, name, ratio, target, raw, ok))

    # -- link runs: a pool, since each run mostly waits on the simulated wire
    def link_jobs(self):
        jobs = []
        for baud in self.bauds:
            for size in self.sizes:
                for rom in (False, True):
                    jobs.append(("write", rom, size, baud, 0))
            jobs.append(("read", False, self.read_size, baud, 0))
        for lat in (1, 16):
            jobs.append(("write", False, self.lat_size, 921600, lat))
        return jobs

    def run_link(self, job, rep):
        op, rom, size, baud, lat = job
        tag = f"{op}-{'rom' if rom else 'stub'}-{size >> 10}k-{baud}-l{lat}-{rep}"
        # Digests at once: these rows compare with the wire alone; the chip's own time is
        # measured with the skipping rows below.
        sim = ["--pace", "--digest-rate", "0"] + (["--latency", str(lat)] if lat else [])
        q = ["--baud", str(baud)] + (["--no-stub"] if rom else [])
        if op == "write":
            q += ["write_flash", hex(ADDR), self.data_file(size)]
        else:
            sim += ["--flash-file", self.flash_file(tag)]
            q += ["read_flash", "0", str(size), os.path.join(self.work, tag + ".read")]
        r = run_device(self.bins, self.work, tag, sim, q)
        r.update(wire_analysis(r.pop("events"), lat / 1000.0))
        if op == "read":
            with open(os.path.join(self.work, tag + ".read"), "rb") as f, open(self.data_file(max(self.mem_size, self.read_size)), "rb") as g:
                if f.read() != g.read(size):
                    raise RuntimeError(f"{tag}: read back differs from the flash contents")
        if "sync_end" not in r:
            raise RuntimeError(f"{tag}: no request after synchronisation in the log")
        r["cmd_time"] = r["wall"] - r["sync_end"]
        return job, r

    def run_mem(self, op, rep):
        tag = f"mem-{op}-{rep}"
        if op == "write":
            q = ["--baud", "921600", "write_flash", "0x0", self.data_file(self.mem_size)]
            sim = ["--digest-rate", "0"]
        else:
            sim = ["--digest-rate", "0", "--flash-file", self.flash_file(tag)]
            q = ["--baud", "921600", "read_flash", "0", str(self.mem_size), os.path.join(self.work, tag + ".read")]
        r = run_device(self.bins, self.work, tag, sim, q, watch=False)
        return ("mem", op), r

    @staticmethod
    def has_target(job):
        op, rom, _, baud, lat = job
        return baud == 921600 and not rom

    def link_and_memory(self):
        """Runs the slow cases many at a time (they mostly sleep), then the cases with a
        target at 921600 baud a few at a time, so a crowded machine skews them less."""
        results = {}
        every = [(j, rep) for rep in range(self.reps) for j in self.link_jobs()]
        # Longest first, so the pool drains evenly; ROM writes go uncompressed.
        every.sort(key=lambda w: -w[0][2] * (3 if w[0][1] else 1) / w[0][3])
        for jobs, work, mem in ((self.jobs, [w for w in every if not self.has_target(w[0])], True),
                                (max(1, min(self.jobs, 3)), [w for w in every if self.has_target(w[0])], False)):
            with ThreadPoolExecutor(max_workers=jobs) as pool:
                futures = [pool.submit(self.run_link, j, rep) for j, rep in work]
                if mem:
                    futures += [pool.submit(self.run_mem, op, rep) for rep in range(self.reps) for op in ("write", "read")]
                for f in futures:
                    key, r = f.result()
                    results.setdefault(key, []).append(r)
        return results

    # -- skipping what is in flash, early and stronger compression
    DIGEST_RATE = 8.0  # vynsim's default, MB/s

    def faster_jobs(self):
        size = self.skip_size
        sectors = size // 4096
        data = open(self.data_file(size), "rb").read()
        flashes = {  # what the flash holds before the write
            "other": with_changes(data, range(sectors)),
            "same": data,
            "one": with_changes(data, [sectors // 2]),
        }
        paths = {}
        for k, v in flashes.items():
            path = os.path.join(self.work, f"skip-{k}.image")
            with open(path, "wb") as f:
                f.write(b"\xff" * ADDR + v)
            paths[k] = path
        cases = {  # name: (flash before, write_flash options)
            "plain": ("other", []),
            "identical": ("same", ["--skip-unchanged"]),
            "one sector": ("one", ["--skip-unchanged"]),
            "every sector": ("other", ["--skip-unchanged"]),
            "best": ("other", ["--compress-level", "best"]),
        }
        jobs = []
        for rate in (self.DIGEST_RATE, self.DIGEST_RATE / 4):
            for name, (flash, opts) in cases.items():
                if name == "best" and rate != self.DIGEST_RATE:
                    continue
                jobs.append((name, rate, paths[flash], tuple(opts)))
        return jobs

    def run_faster(self, job, rep):
        name, rate, flash_src, opts = job
        tag = f"skip-{name.replace(' ', '_')}-{rate}-{rep}"
        flash = os.path.join(self.work, tag + ".flash")
        shutil.copyfile(flash_src, flash)
        sim = ["--pace", "--digest-rate", str(rate), "--flash-file", flash]
        q = ["--baud", "921600", "write_flash", *opts, hex(ADDR), self.data_file(self.skip_size)]
        r = run_device(self.bins, self.work, tag, sim, q)
        events = r.pop("events")
        r.update(wire_analysis(events))
        r.update(write_phase(events, rate))
        with open(flash, "rb") as f:
            f.seek(ADDR)
            if f.read(self.skip_size) != open(self.data_file(self.skip_size), "rb").read():
                raise RuntimeError(f"{tag}: the flash does not hold the image afterwards")
        r["cmd_time"] = r["wall"] - r["sync_end"]
        os.remove(flash)
        return job, r

    def faster_writes(self):
        results = {}
        work = [(j, rep) for rep in range(self.reps) for j in self.faster_jobs()]
        with ThreadPoolExecutor(max_workers=max(1, min(self.jobs, 3))) as pool:
            for f in [pool.submit(self.run_faster, j, rep) for j, rep in work]:
                (name, rate, _, _), r = f.result()
                results.setdefault((name, rate), []).append(r)
        return results

    def report_faster(self, fr, zref):
        size = self.skip_size
        sectors = size // 4096
        for rate in (self.DIGEST_RATE, self.DIGEST_RATE / 4):
            plain = fr.get(("plain", rate))
            if not plain:
                continue
            ref = median([r["write_phase"] for r in plain])
            judged = rate == self.DIGEST_RATE
            sec = f"skip unchanged, digest {rate:g} MB/s" + ("" if judged else " (4 x slower, reported)")
            for name, limit, erased in (("identical", 0.10, 0), ("one sector", 0.15, 1), ("every sector", 1.03, sectors)):
                rs = fr.get((name, rate))
                if not rs:
                    continue
                wp = median([r["write_phase"] for r in rs])
                exact = all(len(r["erased"]) == erased for r in rs)
                self.row(sec, f"write {size >> 10} KiB, {name} / plain write phase", wp / ref,
                         f"<= {limit:.2f}" if judged else "",
                         f"{wp:.3f} s vs {ref:.3f} s, {median([len(r['erased']) for r in rs]):.0f} sectors erased"
                         + ("" if exact else " (NOT as expected)"), (wp / ref <= limit and exact) if judged else None)
            ratio = median([r["cmd_time"] / (r["wire_cmd"] + r["chip_time"]) for r in plain])
            self.row(sec, f"write {size >> 10} KiB stub, cmd / (wire + chip)", ratio, "<= 1.02" if judged else "",
                     f"cmd {median([r['cmd_time'] for r in plain]):.3f} s, wire {median([r['wire_cmd'] for r in plain]):.3f} s, "
                     f"chip {median([r['chip_time'] for r in plain]):.3f} s", ratio <= 1.02 if judged else None)
        best, plain = fr.get(("best", self.DIGEST_RATE)), fr.get(("plain", self.DIGEST_RATE))
        if best and plain:
            b, p9 = median([r["sent_write"] for r in best]), median([r["sent_write"] for r in plain])
            self.row("compress-level best", f"write {size >> 10} KiB, bytes sent best / zlib 9", b / p9, "<= 0.97",
                     f"{b:.0f} B vs {p9:.0f} B framed in the write phase", b / p9 <= 0.97)
            cb, c9 = median([r["cpu"] for r in best]), median([r["cpu"] for r in plain])
            self.row("compress-level best", f"write {size >> 10} KiB, quarvel CPU best / zlib 9", cb / c9, "<= 3",
                     f"{cb * 1000:.0f} ms vs {c9 * 1000:.0f} ms user+sys", cb / c9 <= 3)
        self.notes.append("skip unchanged: write phase = first request that touches the flash to the last reply; "
                          "reset, sync and stub upload are left out (the same for every variant)")

    # -- host-side references, measured after the pool so nothing competes with them
    def zlib_md5_cpu(self, size):
        data = open(self.data_file(size), "rb").read()
        times, csize = [], 0
        for _ in range(max(self.reps, 5) if not self.quick else 1):
            t = time.process_time()
            csize = len(zlib.compress(data, 9))
            hashlib.md5(data).digest()
            times.append(time.process_time() - t)
        return median(times), csize

    def startup(self):
        img = os.path.join(self.work, "small.img")
        subprocess.run([self.bins["quarvel"], "--chip", "vyn71m5", "elf2image", "-o", img,
                        os.path.join(SOURCE, "tests/fixtures/elf/riscv_app.elf")],
                       check=True, stdout=subprocess.DEVNULL)
        cmds = {"true": ["/bin/true"], "version": [self.bins["quarvel"], "version"],
                "image_info": [self.bins["quarvel"], "image_info", img]}
        times = {k: [] for k in cmds}
        null = os.open(os.devnull, os.O_WRONLY)
        for _ in range(1 if self.quick else 21):
            for k, c in cmds.items():
                t = time.perf_counter()
                pid = os.posix_spawn(c[0], c, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
                _, status = os.waitpid(pid, 0)
                times[k].append(time.perf_counter() - t)
                if status:
                    raise RuntimeError(f"{' '.join(c)} failed")
        os.close(null)
        return {k: median(v) for k, v in times.items()}

    def instructions(self, cmd, tag, sim=False):
        """Instructions callgrind counts for `cmd`; with `sim`, run against an unpaced
        simulator whose port goes before the command's own arguments."""
        out = os.path.join(self.work, f"callgrind.{tag}")
        vg = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
        if sim:
            log = os.path.join(self.work, tag + ".jsonl")
            s = subprocess.Popen([self.bins["vynsim"], "--log", log, "--idle-timeout", "120", "--linger", "0.3",
                                  *SIM_FLASH], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                port = s.stdout.readline().decode().strip()
                cmd = [cmd[0], "--port", port, *cmd[1:]]
                subprocess.run([*vg, *cmd], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            finally:
                s.terminate()
                s.wait()
        else:
            subprocess.run([*vg, *cmd], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
        raise RuntimeError("no instruction total in " + out)

    def quarvel_instructions(self, tag="quarvel"):
        """The fixed workload: the compressed write of a fixed file to an unpaced simulator."""
        return self.instructions([self.bins["quarvel"], "--baud", "921600", "write_flash", hex(ADDR),
                                  self.data_file(self.cg_size)], tag, sim=True)

    def callgrind(self):
        """Instructions of the fixed workload against zlib level 9 plus MD5 of the same bytes."""
        if not shutil.which("valgrind"):
            self.notes.append("valgrind not found: no instruction counts")
            return None
        data = self.data_file(self.cg_size)
        q = self.quarvel_instructions()
        py = "import sys,zlib,hashlib;d=open(sys.argv[1],'rb').read()"
        ref = self.instructions([sys.executable, "-c", py + ";zlib.compress(d,9);hashlib.md5(d).digest()", data], "zlib")
        base = self.instructions([sys.executable, "-c", py, data], "python")
        return q, ref - base

    def link_bench(self):
        if not os.path.exists(self.bins["link_bench"]):
            self.notes.append("link_bench not built")
            return {}
        args = [self.bins["link_bench"], "--benchmark_format=json"]
        args += ["--benchmark_min_time=0.01"] if self.quick else [
            "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        res = {}
        for b in json.loads(out)["benchmarks"]:
            if self.quick or b.get("aggregate_name") == "median":
                res[b["run_name"]] = b
        return res

    # ------------------------------------------------------------------ report
    def run(self):
        t_start = time.monotonic()
        for s in set(self.sizes + [self.read_size, self.lat_size, self.mem_size, self.cg_size, self.skip_size]):
            self.data_file(s)
        if self.only == "skip":
            # The skipping, early and stronger compression rows alone (a quicker look at them).
            res, zref, st, cg, lb = {}, {}, {}, None, {}
            fr = self.faster_writes()
        else:
            res = self.link_and_memory()
            fr = self.faster_writes()
            zref = {s: self.zlib_md5_cpu(s) for s in set(self.sizes)}
            st = self.startup()
            cg = self.callgrind()
            lb = self.link_bench()
        self.report(res, zref, st, cg, lb, fr)
        print(f"\n{self.reps} run(s) per figure, medians; {time.monotonic() - t_start:.0f} s in all. "
              f"Logs: {self.work if self.keep else '(removed; --keep DIR keeps them)'}")
        if not self.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def report(self, res, zref, st, cg, lb, fr):
        big = max(self.sizes)
        for (op, rom, size, baud, lat), rs in sorted(((k, v) for k, v in res.items() if k[0] != "mem"),
                                                    key=lambda kv: (kv[0][4], kv[0][0] != "write", kv[0][1], kv[0][2], kv[0][3])):
            if lat:
                continue
            ratio = median([r["cmd_time"] / r["wire_cmd"] for r in rs])
            target = op == "read" or not rom
            target = target and baud == 921600
            who = "ROM" if rom else "stub"
            self.row("link utilisation", f"{op}_flash {size >> 10} KiB {who} {baud}", ratio,
                     "<= 1.05" if target else "", f"cmd {median([r['cmd_time'] for r in rs]):.2f} s, "
                     f"wire {median([r['wire_cmd'] for r in rs]):.2f} s, sync {median([r['sync_end'] for r in rs]):.3f} s",
                     ratio <= 1.05 if target else None)
        for lat in (0, 1, 16):
            key = ("write", False, self.lat_size, 921600, lat)
            rs = res.get(key)
            if not rs:
                continue
            m = median([r["util_measured"] for r in rs])
            p = median([r["util_predicted"] for r in rs])
            self.row("stop-and-wait", f"stub write {self.lat_size >> 10} KiB 921600 latency {lat} ms", m / p,
                     "0.98..1.02", f"utilisation measured {m:.4f}, predicted {p:.4f}, {rs[0]['blocks']} blocks",
                     0.98 <= m / p <= 1.02)
        for size in sorted(set(self.sizes)):
            for rom in (False, True):
                rs = res.get(("write", rom, size, 921600, 0))
                if not rs:
                    continue
                sent = median([r["sent_write_phase"] for r in rs])
                if rom:
                    # The ROM path writes uncompressed 1 KiB blocks: measured against the data itself.
                    self.row("bytes on the wire", f"write {size >> 10} KiB ROM, plain / data size", sent / size, "",
                             f"framed sent {sent:.0f} B, data {size} B")
                    continue
                csize = zref[size][1]
                self.row("bytes on the wire", f"write {size >> 10} KiB stub / zlib-9 size", sent / csize, "<= 1.02",
                         f"framed sent {sent:.0f} B, zlib-9 {csize} B", sent / csize <= 1.02)
        rs = res.get(("write", False, big, 921600, 0))
        if rs:
            cpu = median([r["cpu"] for r in rs])
            ref = zref[big][0]
            self.row("host cost", f"write {big >> 10} KiB stub CPU / zlib-9+MD5", cpu / ref, "<= 1.5",
                     f"quarvel {cpu * 1000:.0f} ms user+sys, reference {ref * 1000:.0f} ms", cpu / ref <= 1.5)
        if cg:
            self.row("host cost", f"instructions, write {self.cg_size >> 10} KiB / zlib-9+MD5", cg[0] / cg[1], "",
                     f"quarvel {cg[0] / 1e6:.1f} M, reference {cg[1] / 1e6:.1f} M (callgrind)")
        for k in ("version", "image_info") if st else ():
            self.row("start-up", f"quarvel {k} / /bin/true", st[k] / st["true"], "< 10 ms",
                     f"{st[k] * 1000:.2f} ms, /bin/true {st['true'] * 1000:.2f} ms", st[k] < 0.010)
        for op, limit in (("write", 64), ("read", 48)):
            rs = res.get(("mem", op))
            if rs:
                peak = median([r["peak_kib"] for r in rs]) / 1024
                self.row("memory", f"peak RSS {op}_flash {self.mem_size >> 20} MiB / data size", peak / (self.mem_size / MiB),
                         f"<= {limit} MiB", f"{peak:.1f} MiB, wall {median([r['wall'] for r in rs]):.2f} s",
                         peak <= limit)
        self.report_faster(fr, zref)
        for name, b in sorted(lb.items()):
            share = b.get("core_s_per_s_3Mbaud")
            if share is not None:
                self.row("link_bench", name.replace("/median", ""), share, "",
                         f"core s per s of 3 Mbaud traffic; {b.get('bytes_per_second', 0) / MiB:.0f} MiB/s")

        w = max(len(r[1]) for r in self.rows)
        section = None
        print(f"{'':2}{'measurement':<{w}}  {'ratio':>8}  {'target':<11}{'':5}raw figures")
        for sec, name, ratio, target, raw, ok in self.rows:
            if sec != section:
                print(f"\n{sec}")
                section = sec
            mark = "" if ok is None or self.quick else ("met" if ok else "MISSED")
            print(f"  {name:<{w}}  {ratio:>8.3f}  {target:<11}{mark:<7}{raw}")
        if self.quick:
            print("\nquick run: one small run of each, a smoke test of the paths; targets are judged only by a full run")
        else:
            met = [r for r in self.rows if r[5] is True]
            missed = [r for r in self.rows if r[5] is False]
            print(f"\ntargets: {len(met)} met, {len(missed)} missed" + ("" if not missed else ": " + "; ".join(r[1] for r in missed)))
        for n in self.notes:
            print("note:", n)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=max(2, min(12, (os.cpu_count() or 4) - 3)))
    ap.add_argument("--keep", help="keep logs and outputs in this folder")
    ap.add_argument("--only", choices=["skip"], help="skip: only the rows of --skip-unchanged and --compress-level")
    args = ap.parse_args()
    if args.runs < 5 and not args.quick:
        ap.error("--runs must be at least 5")
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    Bench(args).run()


if __name__ == "__main__":
    main()
