"""Hostile statistics documents: the scrape answers, and once it is over the process gives back
what the document made it take, so that memory after the next normal scrapes is what it was
before."""
import os
import re
import time
import urllib.request

import pytest

from harness import Exporter, error_lines, wait_for
from procfs import hwm_kb, rss_kb, sanitized
from stub_upstream import StubUpstream

# What may stay behind after any document: allocator caches, the pools' small objects.
RSS_SLACK_KB = 16 * 1024

MB = 1_000_000


def scrape_streamed(ex, timeout=60):
    """Status, size and the last 64 KiB of the answer, read in pieces so that a huge answer is
    not held here, and the seconds until its head arrived (the head is sent once the fetch,
    decode and encode are done)."""
    started = time.monotonic()
    size, tail = 0, b""
    with urllib.request.urlopen(ex.url(), timeout=timeout) as r:
        to_head = time.monotonic() - started
        while True:
            piece = r.read(1 << 20)
            if not piece:
                break
            size += len(piece)
            tail = (tail + piece)[-65536:]
        return r.status, size, tail.decode(errors="replace"), to_head


def run(mode, want_error, normal_scrapes=3):
    """One good scrape, one of `mode`, then good ones; returns RSS before, peak and after (kB),
    the seconds until the hostile scrape's head, and whether RSS means anything here."""
    hostile = lambda n: mode if n == 1 else "good"
    with StubUpstream(behaviour=hostile, limit=60) as stub, \
            Exporter(stat_url=stub.url(), log_level="info") as ex:
        pid = ex.proc.pid
        status, _, tail, _ = scrape_streamed(ex)
        assert status == 200 and "nginx_rtmp_uptime_seconds 7" in tail, tail
        before = rss_kb(pid)
        status, size, hostile_tail, elapsed = scrape_streamed(ex)
        peak = hwm_kb(pid)
        lines = error_lines(ex)
        for _ in range(normal_scrapes):
            _, _, tail, _ = scrape_streamed(ex)
            assert "nginx_rtmp_uptime_seconds 7" in tail, tail
        # The hostile answer's connection thread may still be ending on a busy machine, holding
        # its buffers: give it time (a bound only against "never").
        if not sanitized(pid):
            wait_for(lambda: rss_kb(pid) <= before + RSS_SLACK_KB, 15, step=0.1)
        after = rss_kb(pid)
        print(f"\n{mode}: answer of {size} bytes began after {elapsed:.1f} s, {lines}\n"
              f"VmRSS before {before} kB, VmHWM {peak} kB, VmRSS after {after} kB")
        assert status == 200
        if want_error:
            assert len(lines) == 1 and re.search(want_error, lines[0]), lines
            assert "exporter_status 1" in hostile_tail, hostile_tail
        else:
            assert lines == [], lines
            assert "nginx_rtmp_uptime_seconds 9" in hostile_tail, hostile_tail
        return before, peak, after, elapsed, not sanitized(pid)


DEEPER = r"failed to unmarshal XML from \S+: line 1: elements nested deeper than 256$"
TOO_BIG = (r"failed to unmarshal XML from \S+: line 1: markup needs more than 8 MiB of parser "
           r"memory$")

CASES = [
    ("nesting:30000000", DEEPER),
    ("longtag:30000000", TOO_BIG),
    ("longname:8000000", None),
    ("streams:100000", None),
]
HEAVY = [
    ("nesting:300000000", DEEPER),
    ("longtag:100000000", TOO_BIG),
    ("longname:100000000", None),
    ("streams:1000000", None),
]


def check(mode, want_error):
    before, _, after, _, rss_meaningful = run(mode, want_error)
    if rss_meaningful:
        assert after <= before + RSS_SLACK_KB, (before, after)
    # A refused document was refused by its bound, not by the fetch's time limit: `run` matched
    # the error line, which names the bound.


@pytest.mark.parametrize("mode,want_error", CASES)
def test_memory_returns_after_a_hostile_document(mode, want_error):
    check(mode, want_error)


@pytest.mark.skipif(not os.environ.get("MQ_HEAVY"), reason="one-off measurement: set MQ_HEAVY=1")
@pytest.mark.parametrize("mode,want_error", HEAVY)
def test_memory_returns_after_a_huge_hostile_document(mode, want_error):
    check(mode, want_error)
