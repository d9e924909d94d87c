#!/usr/bin/env bash
# Soak run: scrapes marlquist at 20 scrapes/s for DURATION seconds while it reads a real
# NGINX-RTMP server with test streams (ffmpeg) and rotates its log at a tiny max_size, sampling
# RSS, threads and open files every few seconds. Prints the samples and the first and last
# figures after warm-up; exits 1 when they are not flat within 10%.
#   bench/soak.sh DURATION [BINARY]
set -euo pipefail
duration=${1:?usage: bench/soak.sh DURATION [BINARY]}
bin=${2:-${MARLQUIST_BIN:-build/release/marlquist}}
cd "$(dirname "$0")/.."
exec /usr/bin/python3 - "$duration" "$(readlink -f "$bin")" <<'PY'
import os, shutil, sys, tempfile, threading, time, urllib.request
from pathlib import Path
sys.path.insert(0, str(Path("tests/e2e").resolve()))
from harness import Exporter, wait_for
from peers import NginxRtmp, end, play, publish
from procfs import open_fds, rss_kb, threads

duration, binary = float(sys.argv[1]), sys.argv[2]
os.environ["MARLQUIST_BIN"] = binary
rate, every = 20.0, max(2.0, min(10.0, duration / 30))
failures = 0
stop = threading.Event()


def scraper(ex):
    global failures
    period, due = 1.0 / rate, time.monotonic()
    while not stop.is_set():
        try:
            with urllib.request.urlopen(ex.url(), timeout=15) as r:
                r.read()
        except OSError:
            failures += 1
        due += period
        stop.wait(max(0.0, due - time.monotonic()))


tmp = Path(tempfile.mkdtemp(prefix="mq-soak-"))
tempfile.tempdir = str(tmp)  # the peers' and the exporter's files go in here too
with NginxRtmp() as nginx:
    procs = [publish(nginx.rtmp_url(f"cam{i}"), tmp / f"pub{i}.log") for i in range(2)]
    try:
        wait_for(lambda: nginx.stat().count("<publishing/>") >= 2, 20, 0.2)
        procs.append(play(nginx.rtmp_url("cam0")))
        with Exporter(stat_url=nginx.stat_url(), log_level="debug", max_size="2KB") as ex:
            pid = ex.proc.pid
            worker = threading.Thread(target=scraper, args=(ex,), daemon=True)
            worker.start()
            samples, started = [], time.monotonic()
            print(f"{'t/s':>6} {'rss/KiB':>9} {'threads':>8} {'fds':>5}", flush=True)
            while time.monotonic() - started < duration:
                time.sleep(min(every, max(0.0, duration - (time.monotonic() - started))))
                row = (time.monotonic() - started, rss_kb(pid), threads(pid), open_fds(pid))
                samples.append(row)
                print(f"{row[0]:6.0f} {row[1]:9d} {row[2]:8d} {row[3]:5d}", flush=True)
            stop.set()
            worker.join(20)
    finally:
        for p in procs:
            end(p)

warm = [s for s in samples if s[0] >= min(duration * 0.2, 60)] or samples
first, last = warm[0], warm[-1]
names = ["rss/KiB", "threads", "fds"]
ok = failures == 0
for i, name in enumerate(names, start=1):
    change = (last[i] - first[i]) / first[i] if first[i] else 0.0
    flat = abs(change) <= 0.10 or abs(last[i] - first[i]) <= 2
    ok &= flat
    print(f"{name:8} start {first[i]:>8} end {last[i]:>8} change {change:+.1%} {'flat' if flat else 'NOT FLAT'}")
print(f"scrape failures: {failures}; log files: {len(list(ex.log_path.parent.iterdir()))}")
if ok:
    shutil.rmtree(tmp, ignore_errors=True)
else:
    print(f"files kept in {tmp}")
sys.exit(0 if ok else 1)
PY
