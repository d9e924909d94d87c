"""The whole-process scrape benchmark still runs end to end: a short run on the small document,
checking only that it finishes and prints its table, with the opt-in metrics too (never how
fast anything was)."""
import subprocess
import sys
from pathlib import Path

import pytest

from harness import ROOT, binary
from peers import have

GENERATOR = Path(binary()).parent / "bench" / "bench_decode"

pytestmark = [
    pytest.mark.skipif(not have("nginx", "curl", "wrk"), reason="nginx, curl and wrk are needed"),
    pytest.mark.skipif(not GENERATOR.exists(),
                       reason=f"the document generator {GENERATOR} is not built (MQ_BENCH=OFF?)"),
]


def test_small_document_run_prints_the_table():
    run = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "scrape-bench"), "--sizes", "10", "--scrapes", "5",
         "--wrk-seconds", "1", "--no-go", "--opt-in", "--marlquist", binary(), "--generator", str(GENERATOR)],
        capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert any("10 streams" in line for line in lines), run.stdout
    for label in ["bare fetch median ms", "text median ms", "protobuf median ms", "gzip median ms",
                  "zstd median ms", "wrk -t2 -c8 req/s", "idle RSS MiB", "idle PSS MiB",
                  "peak RSS after wrk MiB", "start to listening line ms", "start CPU ms"]:
        row = next((line for line in lines if line.startswith(label)), None)
        assert row is not None, f"no {label!r} row in:\n{run.stdout}"
        assert row.split()[-1] != "-", f"{label!r} has no figure in:\n{run.stdout}"
    # Every scrape was answered 200 in the asked format, over kept-alive connections.
    assert not [line for line in lines if line.startswith("note:")], run.stdout
