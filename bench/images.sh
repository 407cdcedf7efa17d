#!/usr/bin/env bash
# Image command benchmark: elf2image of a 4 MiB ELF and merge_bin of a 16 MiB flash
# image, each timed side by side with `cat` copying the same bytes, with peak memory
# from /usr/bin/time -v. Usage: bench/images.sh [quarvel binary] (default build/quarvel).
# Prints one line per case and ends with status 1 when a case is more than 3 times
# slower than cat or peaks above 4 times its output size.
set -euo pipefail
cd "$(dirname "$0")/.."
QUARVEL=$(realpath "${1:-build/quarvel}")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

python3 bench/make_big_elf.py "$WORK/app.elf" $((4 << 20))
head -c $((32 << 10)) /dev/urandom >"$WORK/boot.bin"
head -c $((6 << 20)) /dev/urandom >"$WORK/app.bin"
head -c $((8 << 20)) /dev/urandom >"$WORK/data.bin"
# Reference outputs, so cat copies exactly the bytes quarvel writes.
"$QUARVEL" --chip vyn71m5 elf2image -o "$WORK/app.img" "$WORK/app.elf" >/dev/null
"$QUARVEL" --chip vyn71m5 merge_bin -o "$WORK/flash.bin" --fill-flash-size 16MB \
  0x0 "$WORK/boot.bin" 0x10000 "$WORK/app.bin" 0x800000 "$WORK/data.bin" >/dev/null

/usr/bin/python3 - "$QUARVEL" "$WORK" <<'PY'
import os, subprocess, sys, time

quarvel, work = sys.argv[1], sys.argv[2]
RUNS = 7
cases = [
    ("elf2image 4 MiB ELF",
     [quarvel, "--chip", "vyn71m5", "elf2image", "-o", f"{work}/out.img", f"{work}/app.elf"],
     f"{work}/app.img"),
    ("merge_bin 16 MiB image",
     [quarvel, "--chip", "vyn71m5", "merge_bin", "-o", f"{work}/out.bin", "--fill-flash-size", "16MB",
      "0x0", f"{work}/boot.bin", "0x10000", f"{work}/app.bin", "0x800000", f"{work}/data.bin"],
     f"{work}/flash.bin"),
]

def best(cmd, stdout=subprocess.DEVNULL):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        subprocess.run(cmd, stdout=stdout, check=True)
        times.append(time.perf_counter() - t)
    return min(times)

def peak_kib(cmd):
    p = subprocess.run(["/usr/bin/time", "-v", *cmd], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, check=True)
    for line in p.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split()[-1])
    raise SystemExit("no peak memory in /usr/bin/time output")

ok = True
print(f"{'case':<24}{'quarvel ms':>11}{'cat ms':>9}{'ratio':>8}{'peak KiB':>10}{'output KiB':>12}{'peak/out':>10}")
for name, cmd, ref in cases:
    out_size = os.path.getsize(ref)
    q = best(cmd)
    cat = best(["sh", "-c", f'cat "{ref}" > "{work}/copy"'])
    peak = peak_kib(cmd)
    ratio, mem = q / cat, peak * 1024 / out_size
    ok &= ratio <= 3 and mem <= 4
    print(f"{name:<24}{q * 1000:>11.1f}{cat * 1000:>9.1f}{ratio:>7.2f}x{peak:>10}{out_size // 1024:>12}"
          f"{mem:>9.2f}x")
print("within limits (3x cat, 4x output size):", "yes" if ok else "NO")
sys.exit(0 if ok else 1)
PY
