"""The statistics server misbehaves: every scrape still answers in time, prints one right error
line, keeps memory flat, and never waits on another scrape's fetch."""
import os
import re
import threading
import time

import pytest

from harness import FETCH_ERROR, Exporter, error_lines, scrape, wait_for
from procfs import anon_rss_kb, hwm_kb, rss_kb
from stub_upstream import StubUpstream

TIMED_OUT = r"Operation timed out after 10\d\d\d milliseconds with "
# Memory a fault may leave behind (allocator caches, a pooled handle), in kB.
RSS_SLACK_KB = 8 * 1024
# Whether a fetch was cut at its 10 s limit is read from libcurl's own figure in the error line
# (TIMED_OUT), and whether a scrape waited on another from the order of events: no upper bound on
# a client-side time, which a busy machine stretches.


def samples(body):
    return [l for l in body.splitlines() if l and not l.startswith("#")]


def expect_fault(ex, body, pattern, url):
    assert samples(body) == ["exporter_status 1"], body
    lines = error_lines(ex)
    assert len(lines) == 1, ex.stdout()
    want = FETCH_ERROR + pattern.replace("URL", re.escape(url))
    assert re.fullmatch(want, lines[0]), (lines[0], want)


def expect_good(ex, body):
    assert "nginx_rtmp_uptime_seconds 7" in samples(body), body
    assert error_lines(ex) == [], ex.stdout()


def warm_rss(ex):
    """RSS after one good scrape, so pools and caches already exist."""
    body = scrape(ex, timeout=20)
    assert "nginx_rtmp_uptime_seconds 7" in samples(body)
    return rss_kb(ex.proc.pid)


FAST = [
    ("refuse", r"failed to fetch stat data from URL: Failed to connect to 127\.0\.0\.1 port \d+ "
               r"after \d+ ms: Couldn't connect to server", None),
    ("redirect_loop", r"failed to fetch stat data from URL: Maximum \(9\) redirects followed", 10),
    ("redirects:10", r"failed to fetch stat data from URL: Maximum \(9\) redirects followed", 10),
    ("redirects:11", r"failed to fetch stat data from URL: Maximum \(9\) redirects followed", 10),
    ("laughs", r'failed to unmarshal XML from URL: line \d+: reference to entity "lol9" is not '
               r"allowed", 1),
    ("garbage", r"failed to unmarshal XML from URL: line \d+: not well-formed \(invalid token\)", 1),
    ("truncated", r"failed to unmarshal XML from URL: line 1: unexpected end of input: .+", 1),
    ("cut", r"failed to read response body from URL: transfer closed with 976 bytes remaining to "
            r"read", 1),
]


@pytest.mark.parametrize("mode,pattern,requests", FAST, ids=[c[0] for c in FAST])
def test_fast_fault_fails_the_fetch_alone(mode, pattern, requests):
    with StubUpstream(mode) as stub, Exporter(stat_url=stub.url(), log_level="info") as ex:
        body = scrape(ex, timeout=20)
        expect_fault(ex, body, pattern, stub.url())  # its own cause, not the time limit
        if requests is not None:
            assert len(stub.paths) == requests, stub.paths
        before = rss_kb(ex.proc.pid)
        for _ in range(20):
            scrape(ex, timeout=20)
        assert rss_kb(ex.proc.pid) <= before + RSS_SLACK_KB
        assert len(error_lines(ex)) == 21


def test_nine_redirects_are_followed():
    with StubUpstream("redirects:9") as stub, Exporter(stat_url=stub.url(), log_level="info") as ex:
        body = scrape(ex, timeout=20)
        expect_good(ex, body)
        assert len(stub.paths) == 10, stub.paths


SLOW = [
    ("hang", r"failed to fetch stat data from URL: " + TIMED_OUT + r"0 bytes received"),
    ("drip", r"failed to read response body from URL: " + TIMED_OUT + r"\d+ out of 64 bytes "
             r"received"),
    ("delay:9", None),
    ("delay:10.5", r"failed to fetch stat data from URL: " + TIMED_OUT + r"0 bytes received"),
    ("delay:11", r"failed to fetch stat data from URL: " + TIMED_OUT + r"0 bytes received"),
]


@pytest.mark.parametrize("mode,pattern", SLOW, ids=[c[0] for c in SLOW])
def test_slow_upstream_is_cut_at_ten_seconds_for_each_scrape(mode, pattern):
    """Three scrapes at once on a slow upstream: each ends on its own limit, none waits for
    another, each prints its own line."""
    with StubUpstream(mode) as stub, Exporter(stat_url=stub.url(), log_level="info") as ex:
        # Taken before any fetch, so anonymous memory only: these fetches also open libcurl.
        before = anon_rss_kb(ex.proc.pid)
        results = [None] * 3

        def one(i):
            results[i] = scrape(ex, timeout=20)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        # All three fetches are in flight together before any scrape ends: none waits for another.
        assert wait_for(lambda: len(stub.paths) >= 3, 8), stub.paths
        assert results == [None] * 3, results
        for t in threads:
            t.join(30)
        assert all(r is not None for r in results), results
        for body in results:
            # The answers' contents and the log show the wait; no clock is read.
            if pattern is None:
                assert "nginx_rtmp_uptime_seconds 7" in samples(body), body
            else:
                assert samples(body) == ["exporter_status 1"], body
        lines = error_lines(ex)
        if pattern is None:
            assert lines == [], lines
        else:
            assert len(lines) == 3, ex.stdout()
            want = FETCH_ERROR + pattern.replace("URL", re.escape(stub.url()))
            assert all(re.fullmatch(want, l) for l in lines), (lines, want)
        assert anon_rss_kb(ex.proc.pid) <= before + RSS_SLACK_KB


def test_hung_fetch_does_not_hold_up_other_scrapes():
    # The first connection to the upstream hangs; every later one is answered at once.
    with StubUpstream(behaviour=lambda n: "hang" if n == 0 else "good") as stub, \
            Exporter(stat_url=stub.url(), log_level="info") as ex:
        slow = {}
        t = threading.Thread(target=lambda: slow.setdefault("r", scrape(ex, timeout=20)))
        t.start()
        assert wait_for(lambda: len(stub.paths) >= 1, 5)
        for _ in range(5):
            body = scrape(ex, timeout=20)
            assert "nginx_rtmp_uptime_seconds 7" in samples(body)
        # All five were answered while the hung fetch was still waiting for its limit.
        assert "r" not in slow
        t.join(30)
        body = slow["r"]
        # libcurl's own cut-off figure in the message shows the fetch waited for its limit.
        expect_fault(ex, body, r"failed to fetch stat data from URL: " + TIMED_OUT +
                     r"0 bytes received", stub.url())


GIB = 1_000_000_000


def test_one_gigabyte_body_is_decoded_as_it_streams():
    """1 GB of well-formed filler: without debug logging the body is never held, so the peak
    stays near the idle figure."""
    with StubUpstream(behaviour=lambda n: "good" if n == 0 else f"huge:{GIB}", limit=30) as stub, \
            Exporter(stat_url=stub.url(), log_level="info") as ex:
        pid = ex.proc.pid
        before = warm_rss(ex)
        began = time.monotonic()
        body = scrape(ex, timeout=30)
        elapsed = time.monotonic() - began
        peak = hwm_kb(pid)
        print(f"\n1 GB body: {elapsed:.1f} s, {stub.sent} bytes sent, VmRSS before {before} kB, "
              f"VmHWM {peak} kB, VmRSS after {rss_kb(pid)} kB")
        if error_lines(ex):  # a slow (sanitized) build may not get through a gigabyte in time
            expect_fault(ex, body, r"failed to read response body from URL: " + TIMED_OUT +
                         r"\d+ out of 1000000000 bytes received", stub.url())
        else:
            assert "nginx_rtmp_uptime_seconds 9" in samples(body), body
        assert peak <= before + 64 * 1024
        assert rss_kb(pid) <= before + RSS_SLACK_KB


@pytest.mark.skipif(not os.environ.get("MQ_HEAVY"), reason="one-off measurement: set MQ_HEAVY=1")
@pytest.mark.parametrize("size", [100_000_000, GIB])
def test_body_held_for_the_debug_line(size):
    """At debug level the whole body is kept for its log line: the peak grows with the body
    (about four times it: the body, the message, the formatted line) and the memory is given
    back afterwards. Writing that line also runs past the fetch's time limit."""
    with StubUpstream(behaviour=lambda n: "good" if n == 0 else f"huge:{size}", limit=30) as stub, \
            Exporter(stat_url=stub.url(), log_level="debug") as ex:
        pid = ex.proc.pid
        before = warm_rss(ex)
        began = time.monotonic()
        scrape(ex, timeout=30)
        elapsed = time.monotonic() - began
        peak = hwm_kb(pid)
        after = wait_for(lambda: rss_kb(pid) <= before + RSS_SLACK_KB and rss_kb(pid), 5)
        print(f"\n{size} byte body at debug: {elapsed:.1f} s, VmRSS before {before} kB, "
              f"VmHWM {peak} kB, VmRSS after {rss_kb(pid)} kB, stdout {error_lines(ex)[:1]}")
        assert after, rss_kb(pid)
