"""The process from outside: start, signals, stop lines, exit statuses, listen failure."""
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from harness import Exporter, StubStatServer, free_port, raw_request, wait_for


@pytest.mark.parametrize("sig,name", [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")])
def test_signal_stops_gracefully(sig, name):
    with StubStatServer(b"<rtmp></rtmp>") as stub:
        ex = Exporter(stat_url=stub.url()).start()
        ex.signal(sig)
        assert ex.wait(5) == 0
        ex.stop()
    assert ex.stdout() == (f"Listening and serving marlquist on [http://127.0.0.1:{ex.port}]\n"
                           "Shutting down server...")
    assert 'level=info msg="marlquist version: 1.0.0\\n"' in ex.stderr()
    log = ex.log()
    order = [f"service received signal: {name}", "Stopping Server", "Shutting down server...",
             "Server gracefully stopped", "Exit exporter server completed"]
    positions = [log.find(":  " + text + "\n") for text in order]
    assert all(p >= 0 for p in positions), log
    assert positions == sorted(positions), log


class BusyProcesses:
    """n processes that spin for at most `seconds`, so the exporter competes for the cores."""

    def __init__(self, n=2, seconds=120):
        code = f"import time\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end: pass"
        self.procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(n)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait(5)


def test_signal_as_soon_as_the_port_accepts_stops_gracefully():
    # Late scheduling of the signal watcher must not let the default action end the process.
    with StubStatServer(b"<rtmp></rtmp>") as stub, BusyProcesses():
        for i in range(30):
            sig, name = [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")][i % 2]
            ex = Exporter(stat_url=stub.url(), log_level="info").start()
            ex.signal(sig)
            code = ex.wait(10)
            ex.stop()
            assert code == 0, (i, code, ex.stderr(), ex.log())
            assert f"service received signal: {name}" in ex.log(), (i, ex.log())


def test_occupied_port_exits_1_with_the_error_alone_on_the_last_line():
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    port = blocker.getsockname()[1]
    try:
        ex = Exporter(port=port).start(wait=False)
        assert ex.wait(5) == 1
        ex.stop()
    finally:
        blocker.close()
    want = f"listen tcp 127.0.0.1:{port}: bind: address already in use"
    assert ex.stderr().splitlines()[-1] == want
    log = ex.log()
    for text in ["ListenAndServe Error: " + want, "Run error: " + want, "Stopping Server",
                 "Server gracefully stopped", "Exit exporter server completed"]:
        assert text in log, log


def _status(answer):
    return int(answer.split(b" ", 2)[1])


def test_router_answers_over_raw_sockets():
    with StubStatServer(b"<rtmp></rtmp>") as stub, Exporter(stat_url=stub.url()) as ex:
        answer = raw_request(ex.port, b"GET //metrics?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert _status(answer) == 301
        assert b"\r\nLocation: /metrics?x=1\r\n" in answer

        answer = raw_request(ex.port, b"GET /nope HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        head, body = answer.split(b"\r\n\r\n", 1)
        assert _status(answer) == 404 and body == b"404 page not found\n"
        assert b"\r\nContent-Type: text/plain; charset=utf-8" in head
        assert b"\r\nX-Content-Type-Options: nosniff" in head
        assert b"\r\nDate: " in head

        for method in [b"GET", b"POST", b"BREW", b"HEAD"]:
            req = method + b" /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"
            answer = raw_request(ex.port, req)
            head, body = answer.split(b"\r\n\r\n", 1)
            assert _status(answer) == 200, answer[:200]
            assert (body == b"") == (method == b"HEAD")
            if method != b"HEAD":
                assert b"exporter_status 1" in body


def test_huge_header_gets_431_while_serving_others():
    with StubStatServer(b"<rtmp></rtmp>") as stub, Exporter(stat_url=stub.url()) as ex:
        big = b"GET /metrics HTTP/1.1\r\nHost: a\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n"
        result = {}
        t = threading.Thread(target=lambda: result.setdefault("a", raw_request(ex.port, big)))
        t.start()
        with urllib.request.urlopen(ex.url("/"), timeout=5) as r:
            assert r.status == 200
        t.join(10)
        assert _status(result["a"]) == 431
        with urllib.request.urlopen(ex.url("/"), timeout=5) as r:
            assert r.status == 200


def test_running_scrape_is_cut_off_at_stop():
    # The upstream answers after 30 s; the stop deadline is 1 s. The process must end before the
    # upstream answers (an order of events, not a time), closing the connection with no answer.
    with StubStatServer(b"<rtmp></rtmp>", delay=30) as stub:
        ex = Exporter(stat_url=stub.url()).start()
        conn = socket.create_connection(("127.0.0.1", ex.port), timeout=10)
        conn.sendall(b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n")
        assert wait_for(lambda: stub.count >= 1, 10)
        ex.signal(signal.SIGTERM)
        code = ex.wait(60)  # only against a stop that never ends
        answered_before_exit = stub.answered
        answer = conn.recv(65536)
        conn.close()
        ex.stop()
    assert code == 0
    assert answered_before_exit == 0
    assert answer == b"", answer
    assert "[WARNING]" in ex.log() and "Server shutdown timed out" in ex.log()
