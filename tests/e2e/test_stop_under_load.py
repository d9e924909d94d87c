"""Stopping while busy: scrapes stuck on a hung upstream, idle kept-alive connections, and a
second signal during the stop."""
import signal
import socket
import time

import pytest

from harness import Exporter, wait_for
from stub_upstream import StubUpstream

SCRAPE = b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
# Only against a stop that never ends. Whether the stop waited for the hung fetches is read from
# the order of events instead: a fetch that ran to its 10 s limit prints its error before the exit.
HANG_GUARD_S = 30
FETCH_ERROR = "Error fetching NGINX-RTMP status: "


def hung_scrapes(ex, stub, n):
    """Opens n connections whose scrapes all wait on the hung upstream."""
    conns = []
    for _ in range(n):
        c = socket.create_connection(("127.0.0.1", ex.port), timeout=10)
        c.sendall(SCRAPE)
        conns.append(c)
    assert wait_for(lambda: len(stub.paths) >= n, 5), stub.paths
    return conns


def timed_stop(ex, signals=(signal.SIGTERM,), gap=0.2):
    started = time.monotonic()
    for i, sig in enumerate(signals):
        if i:
            time.sleep(gap)
        ex.signal(sig)
    code = ex.wait(HANG_GUARD_S)
    return code, time.monotonic() - started


def assert_fetches_cut_off(ex):
    """The process ended while every hung fetch was still waiting: none reached its time limit."""
    assert FETCH_ERROR not in ex.stdout(), ex.stdout()


def test_ten_hung_scrapes_are_cut_off_at_the_deadline():
    with StubUpstream("hang") as stub:
        ex = Exporter(stat_url=stub.url(), log_level="info").start()
        conns = hung_scrapes(ex, stub, 10)
        code, elapsed = timed_stop(ex)
        for c in conns:
            c.close()
        ex.stop()
    print(f"\nstop with 10 hung scrapes: {elapsed:.3f} s")
    assert code == 0
    assert_fetches_cut_off(ex)
    warn = [l for l in ex.log().splitlines() if l.endswith("]:  Server shutdown timed out")]
    assert len(warn) == 1 and warn[0].startswith("[WARNING] "), ex.log()
    assert "Exit exporter server completed" in ex.log()


def test_idle_keep_alive_connections_do_not_delay_the_stop():
    with StubUpstream("good") as stub:
        ex = Exporter(stat_url=stub.url(), log_level="info").start()
        conns = []
        for _ in range(20):
            c = socket.create_connection(("127.0.0.1", ex.port), timeout=5)
            c.sendall(SCRAPE)
            data = b""
            while b"exporter_status 1\n" not in data:
                chunk = c.recv(65536)
                assert chunk, data
                data += chunk
            conns.append(c)
        code, elapsed = timed_stop(ex)
        # Each idle connection is closed by the server, not left hanging.
        for c in conns:
            c.settimeout(2)
            assert c.recv(1) == b""
            c.close()
        ex.stop()
    print(f"\nstop with 20 idle keep-alive connections: {elapsed:.3f} s")
    assert code == 0
    # Idle connections still open at the deadline would have made the stop time out.
    assert "Server gracefully stopped" in ex.log(), ex.log()
    assert "Server shutdown timed out" not in ex.log(), ex.log()


@pytest.mark.parametrize("second", [signal.SIGTERM, signal.SIGINT])
def test_second_signal_while_stopping_is_ignored(second):
    with StubUpstream("hang") as stub:
        ex = Exporter(stat_url=stub.url(), log_level="info").start()
        conns = hung_scrapes(ex, stub, 3)
        code, _ = timed_stop(ex, (signal.SIGTERM, second, second))
        for c in conns:
            c.close()
        ex.stop()
    assert code == 0, ex.stderr()
    assert_fetches_cut_off(ex)
    log = ex.log()
    assert log.count("service received signal:") == 1, log
    assert "Server shutdown timed out" in log and "Exit exporter server completed" in log
