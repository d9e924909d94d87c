"""The rate limiter on the metrics endpoint, from outside."""
import urllib.error
import urllib.request

from harness import Exporter, StubStatServer, wait_for


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


def test_burst_refusal_and_refill():
    # One token every 2 s: the four requests of the burst take far less on any machine, so no
    # refill falls inside it; the refill is then awaited, not timed.
    with StubStatServer(b"<rtmp></rtmp>") as stub:
        args = ["--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=2s"]
        with Exporter(args=args, stat_url=stub.url()) as ex:
            for _ in range(3):
                assert get(ex.url())[0] == 200
            assert stub.count == 3
            status, body, headers = get(ex.url())
            assert (status, body) == (429, b"rate limited")
            assert headers["Content-Type"] == "text/html"
            assert stub.count == 3
            assert get(ex.url("/"))[0] == 200
            assert get(ex.url("/favicon.ico"))[0] == 200
            assert wait_for(lambda: get(ex.url())[0] == 200, 20, 0.2)
            assert stub.count == 4
    log = ex.log()
    assert "ratelimit middleware init\n" in log
    assert "ratelimit middleware init rateLimitInterval: 2s, rateLimitSize: 3\n" in log
    assert "rate limited" not in log


def test_invalid_size_logs_the_error_and_serves_the_page():
    with Exporter(args=["--use_ratelimit", "--rate_limit_size=0"]) as ex:
        assert get(ex.url("/"))[0] == 200
        assert wait_for(lambda: "ratelimit middleware init error: limit must be greater than zero"
                        in ex.log(), 5)
