"""Many connections at once: a slowloris beside a wrk load, and malformed requests beside good
ones. Nothing may fail, stall, or leak a thread or a descriptor."""
import re
import resource
import socket
import subprocess
import threading
import time
import urllib.request

import pytest

from harness import FIXTURES, Exporter, StubStatServer, raw_request, wait_for
from peers import NginxRtmp, have
from procfs import cpu_seconds, open_fds, threads

DOC = (FIXTURES / "nginx-rtmp" / "stat-02-three-streams-two-apps-two-players.xml").read_bytes()
GOOD = b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
# The 50 ms p99 goal holds on a quiet machine only, so the figure is printed, not asserted; a
# stall (a scrape waiting on another, a lock held across a fetch) is caught by comparing the
# throughput with a baseline taken in the same run.
# A shared runner's share of the CPU varies between the two measurements; a stall costs far more.
MIN_THROUGHPUT_RATIO = 0.25
# Threads that run requests at most.
MAX_WORKERS = 16
# Only a request stuck behind a stall takes this long, on any machine.
WRK_TIMEOUT_S = 30


class Slowloris:
    """n connections that send a request head one header byte a second and never finish it.
    Bounded by `seconds` and ended by close()."""

    def __init__(self, port, n, seconds):
        self.port, self.n, self.seconds = port, n, seconds
        self.socks = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        for _ in range(self.n):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: a\r\nX-Slow: ")
            self.socks.append(s)
        self.thread.start()
        return self

    def _run(self):
        end = time.monotonic() + self.seconds
        while time.monotonic() < end and not self.done.wait(1.0):
            for s in self.socks:
                try:
                    s.sendall(b"a")
                except OSError:
                    pass

    def close(self):
        self.done.set()
        self.thread.join(5)
        for s in self.socks:
            s.close()


def latency_ms(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]


def run_wrk(url, seconds):
    run = subprocess.run(["wrk", "-t2", "-c64", f"-d{seconds}s", f"--timeout={WRK_TIMEOUT_S}s",
                          "--latency", url],
                         capture_output=True, text=True, timeout=seconds + WRK_TIMEOUT_S + 30)
    out = run.stdout
    p99_line = re.search(r"^\s+99%\s+(\S+)\s*$", out, re.M)  # wrk pads seconds with a space
    assert p99_line, (run.returncode, out, run.stderr)
    p99 = latency_ms(p99_line.group(1))
    total = int(re.search(r"^\s+(\d+) requests in", out, re.M).group(1))
    socket_errors = re.search(r"Socket errors: (.*)$", out, re.M)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return out, p99, total, socket_errors.group(1) if socket_errors else None, \
        int(non2xx.group(1)) if non2xx else 0


def idle_figures(pid):
    return threads(pid), open_fds(pid)


def settled_figures(pid, timeout=15.0):
    """Threads and descriptors once they have stayed the same for 0.3 s (connection threads
    end just after their answer is out)."""
    last, since = idle_figures(pid), time.monotonic()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        time.sleep(0.05)
        now = idle_figures(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.3:
            break
    return last


@pytest.mark.skipif(not (have("wrk", "nginx")), reason="needs wrk and nginx")
def test_slowloris_beside_wrk_load():
    with NginxRtmp() as nginx:
        (nginx.dir / "doc" / "stat.xml").write_bytes(DOC)
        url = f"http://127.0.0.1:{nginx.http_port}/doc/stat.xml"
        with Exporter(stat_url=url, log_level="info") as ex:
            pid = ex.proc.pid
            # Fill the fetcher's pool of idle handles first, so its kept connections count as
            # idle figures.
            run_wrk(ex.url(), 1)
            idle = settled_figures(pid)
            base_out, base_p99, base_total, base_errors, _ = run_wrk(ex.url(), 5)
            assert base_errors is None, base_out
            slow = Slowloris(ex.port, 200, 120).start()
            try:
                assert wait_for(lambda: open_fds(pid) >= idle[1] + 200, 30), open_fds(pid)
                # Waiting connections cost no thread: only the workers (16 at most) come and go.
                assert threads(pid) <= idle[0] + MAX_WORKERS, (threads(pid), idle)
                out, p99, total, socket_errors, non2xx = run_wrk(ex.url(), 10)
                busy = idle_figures(pid)
            finally:
                slow.close()
            ratio = (total / 10) / (base_total / 5)
            print(f"\n{out}\np99 {p99:.2f} ms over {total} requests (alone: {base_p99:.2f} ms "
                  f"over {base_total} in 5 s), throughput ratio {ratio:.2f}; idle threads/fds "
                  f"{idle}, with the slowloris {busy}")
            assert socket_errors is None, out
            assert non2xx == 0, out
            assert ratio >= MIN_THROUGHPUT_RATIO, (ratio, base_out, out)
            assert wait_for(lambda: idle_figures(pid) == idle, 30), (idle_figures(pid), idle)
            assert "Error fetching" not in ex.stdout()


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def split_answers(data):
    """Splits the bytes of answers sent back to back into (status line, headers, body)."""
    out = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = dict(l.split(b": ", 1) for l in lines[1:])
        length = int(headers.get(b"Content-Length", len(rest)))
        out.append((lines[0].decode(), headers, rest[:length]))
        data = rest[length:]
    return out


def error_answer(line, body):
    """A standard error answer: plain text, the connection closed after it."""
    return (line, {b"Content-Type": b"text/plain; charset=utf-8", b"Connection": b"close"}, body)


BAD = error_answer("HTTP/1.1 400 Bad Request", b"400 Bad Request")
MALFORMED = [
    ("bad request line", b"GET/metrics\r\nHost: a\r\n\r\n", [BAD]),
    ("bad header", b"GET /metrics HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", [BAD]),
    ("gzip transfer coding",
     b"POST /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc",
     [error_answer("HTTP/1.1 501 Not Implemented", b"Unsupported transfer encoding")]),
    ("2 MiB of headers",
     b"GET /metrics HTTP/1.1\r\nHost: a\r\n" +
     b"".join(b"X-Pad-%d: %s\r\n" % (i, b"p" * 1000) for i in range(2048)) + b"\r\n",
     [error_answer("HTTP/1.1 431 Request Header Fields Too Large",
                   b"431 Request Header Fields Too Large")]),
    # The bytes past the body are read as the next request, which is not one.
    ("body longer than its Content-Length",
     b"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcdefgh\r\n\r\n",
     [200, BAD]),
    # A transfer coding in HTTP/1.0 leaves the framing in doubt: the request is answered, then
    # the connection closes, so the bytes after the body are never served.
    ("HTTP/1.0 chunked body, then a pipelined request",
     b"POST /metrics HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3\r\nabc\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n",
     ["HTTP/1.0 200 OK"]),
]


@pytest.mark.parametrize("name,request_bytes,answers", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_request_gets_its_standard_answer(name, request_bytes, answers):
    with StubStatServer(DOC) as stub, Exporter(stat_url=stub.url(), log_level="info") as ex:
        pid = ex.proc.pid
        assert status_of(raw_request(ex.port, GOOD.replace(b"\r\n\r\n", b"\r\nConnection: "
                                                           b"close\r\n\r\n"))) == 200
        idle = settled_figures(pid)
        keep = socket.create_connection(("127.0.0.1", ex.port), timeout=5)
        keep.sendall(GOOD)
        assert status_of(keep.recv(65536)) == 200

        got = split_answers(raw_request(ex.port, request_bytes, timeout=5))
        assert len(got) == len(answers), got
        for (line, headers, body), want in zip(got, answers):
            if not isinstance(want, tuple):  # served: 200, or the status line to expect
                want_line = "HTTP/1.1 200 OK" if want == 200 else want
                assert line == want_line and b"exporter_status 1" in body, (line, body)
                continue
            want_line, want_headers, want_body = want
            assert (line, body) == (want_line, want_body)
            assert all(headers.get(k) == v for k, v in want_headers.items()), headers

        # The kept-alive neighbour and new connections are served as before.
        keep.sendall(GOOD)
        assert status_of(keep.recv(65536)) == 200
        keep.close()
        assert status_of(raw_request(ex.port, b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close"
                                              b"\r\n\r\n")) == 200
        assert wait_for(lambda: idle_figures(pid) == idle, 30), (idle_figures(pid), idle)


def nofile_limit(soft, hard):
    """A preexec function that sets the child's descriptor limits."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def scrape_ok(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            return r.status == 200 and b"exporter_status 1" in r.read()
    except OSError:
        return False


def open_idle(port, n):
    socks = []
    for _ in range(n):
        socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    return socks


IDLE = 1100
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)


@pytest.mark.skipif(_hard != resource.RLIM_INFINITY and _hard < IDLE + 200,
                    reason="the hard descriptor limit leaves no room for the idle connections")
def test_scrape_served_beside_1100_idle_connections_under_a_soft_limit_of_1024():
    # The soft limit of a packaged service without LimitNOFILE; the exporter raises it itself.
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(_soft, min(_hard, IDLE + 500)), _hard))
    socks = []
    try:
        with StubStatServer(DOC) as stub, \
                Exporter(stat_url=stub.url(), log_level="info",
                         preexec=nofile_limit(1024, _hard)) as ex:
            pid = ex.proc.pid
            assert scrape_ok(ex.port)
            idle = settled_figures(pid)
            socks = open_idle(ex.port, IDLE)
            assert wait_for(lambda: open_fds(pid) >= idle[1] + IDLE, 30), (open_fds(pid), idle)
            assert scrape_ok(ex.port)
            for s in socks:
                s.close()
            socks = []
            assert wait_for(lambda: idle_figures(pid) == idle, 30), (idle_figures(pid), idle)
    finally:
        for s in socks:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (_soft, _hard))


def test_connection_cap_keeps_scrapes_served_below_the_descriptor_limit():
    # With a limit of 64 descriptors the cap is 32 connections: idle connections beyond it close
    # the oldest ones, the process never runs out of descriptors, and scrapes are served while
    # they are held, with one log line for the cap.
    with StubStatServer(DOC) as stub, \
            Exporter(stat_url=stub.url(), log_level="info", preexec=nofile_limit(64, 64)) as ex:
        pid = ex.proc.pid
        assert scrape_ok(ex.port)
        socks = open_idle(ex.port, 100)
        try:
            assert wait_for(lambda: "Connection cap of 32 reached" in ex.log(), 10), ex.log()
            cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
            assert scrape_ok(ex.port)
            time.sleep(2)
            used = cpu_seconds(pid) - cpu_before
            held = time.monotonic() - wall_before
            assert open_fds(pid) < 64
            # The first connections were closed by the server; the last are held.
            socks[0].settimeout(5)
            assert socks[0].recv(1) == b""
        finally:
            for s in socks:
                s.close()
        # A loop retrying at once would take a large share of a core while they are held.
        assert used < 0.1 * held, (used, held)
        assert ex.log().count("Connection cap of 32 reached") == 1, ex.log()
        assert "Too many open files" not in ex.log(), ex.log()
        assert ex.proc.poll() is None
