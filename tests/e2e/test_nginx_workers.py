"""Against a real NGINX-RTMP server with three worker processes: each worker's statistics page
lists only the clients it holds, and nginx_workers has every scrape read and merge them all."""
import os
import re

import pytest

from harness import Exporter, sample, scrape, wait_for
from peers import NginxRtmp, end, have, play, publish

pytestmark = pytest.mark.skipif(
    not (have("nginx", "ffmpeg") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")),
    reason="nginx with the RTMP module and ffmpeg are needed")

STREAMS = [("live", "s1"), ("live", "s2"), ("live", "s3"), ("tv", "t1"), ("tv", "t2"), ("tv", "t3")]
PLAYERS = {("live", "s1"): 2, ("tv", "t2"): 1}
WORKERS = 3


def label(app, stream):
    return f'{{application="{app}",stream="{stream}"}}'


def blocks(page, tag):
    return re.findall(rf"<{tag}>(.*?)</{tag}>", page, re.S)


def publisher_copies(pages):
    """For each (app, stream): the in-bandwidth of the worker whose copy a real client
    publishes (not a relay from another worker, whose address is "unix:...")."""
    out = {}
    for page in pages.values():
        for app in blocks(page, "application"):
            app_name = re.search(r"<name>(.*?)</name>", app).group(1)
            for stream in blocks(app, "stream"):
                name = re.search(r"<name>(.*?)</name>", stream).group(1)
                real = [c for c in blocks(stream, "client")
                        if "<publishing/>" in c and "<address>unix:" not in c]
                if real:
                    out[(app_name, name)] = int(re.search(r"<bw_in>(\d+)", stream).group(1))
    return out


class Setup:
    """Six publishers over two applications, players on two streams; ended by PID."""

    def __init__(self, tmp_path, **nginx_args):
        self.nginx = NginxRtmp(workers=WORKERS, apps=("live", "tv"), **nginx_args)
        self.tmp_path = tmp_path
        self.procs = []

    def __enter__(self):
        self.nginx.start()
        try:
            for app, stream in STREAMS:
                self.procs.append(publish(self.nginx.rtmp_url(stream, app),
                                          self.tmp_path / f"{app}-{stream}.log"))
            assert wait_for(lambda: len(publisher_copies(self.nginx.worker_pages())) == 6,
                            30, 0.3), self.nginx.worker_pages()
            for (app, stream), n in PLAYERS.items():
                self.procs += [play(self.nginx.rtmp_url(stream, app)) for _ in range(n)]
            want = len(STREAMS) + sum(PLAYERS.values())
            assert wait_for(lambda: self.clients() == want, 30, 0.3), self.nginx.worker_pages()
        except BaseException:
            self.__exit__()
            raise
        return self

    def clients(self):
        pages = self.nginx.worker_pages()
        if len(pages) < WORKERS:
            return None
        return sum(c.count("<client>") for c in pages.values())

    def __exit__(self, *exc):
        for p in self.procs:
            end(p)
        self.nginx.stop()


WORKERS_YAML = f"nginx_workers: {WORKERS}\nexporter_metrics: true\n"


def test_every_scrape_lists_every_stream_with_its_clients(tmp_path):
    with Setup(tmp_path) as setup, Exporter(stat_url=setup.nginx.stat_url(),
                                            extra_yaml=WORKERS_YAML) as ex:
        for i in range(20):
            body = scrape(ex)
            assert sample(body, "nginx_rtmp_workers_seen") == WORKERS, (i, body)
            assert sample(body, "nginx_rtmp_up") == 1
            for app, stream in STREAMS:
                want = 1 + PLAYERS.get((app, stream), 0)
                assert sample(body, "nginx_rtmp_clients", label(app, stream)) == want, \
                    (i, app, stream, body)
        assert "Error fetching" not in ex.stdout()


def test_auto_push_counts_each_stream_incoming_bandwidth_once(tmp_path):
    with Setup(tmp_path, auto_push=True) as setup, Exporter(stat_url=setup.nginx.stat_url(),
                                                            extra_yaml=WORKERS_YAML) as ex:
        # The module measures bandwidth over ten-second windows; wait for a measured one.
        assert wait_for(lambda: all(publisher_copies(setup.nginx.worker_pages()).values()),
                        30, 0.5)
        for i in range(5):
            before = publisher_copies(setup.nginx.worker_pages())
            body = scrape(ex)
            after = publisher_copies(setup.nginx.worker_pages())
            for app, stream in STREAMS:
                got = sample(body, "nginx_rtmp_stream_bandwidth_bytes_per_second",
                             f'{{application="{app}",stream="{stream}",type="in"}}')
                # Equal to the publisher's worker's figure of the same window.
                assert got in (before[(app, stream)], after[(app, stream)]), \
                    (i, app, stream, got, before, after)
                want = 1 + PLAYERS.get((app, stream), 0)
                assert sample(body, "nginx_rtmp_clients", label(app, stream)) == want


def test_default_answer_is_one_worker_and_each_change_is_warned_once(tmp_path):
    # Without keep-alive each fetch may land on another worker.
    with Setup(tmp_path, keepalive=False) as setup, Exporter(stat_url=setup.nginx.stat_url()) \
            as ex:
        pages = setup.nginx.worker_pages()
        bodies = [scrape(ex) for _ in range(20)]
        for body in bodies:
            assert "nginx_rtmp_workers_seen" not in body
            listed = set(re.findall(r'^nginx_rtmp_clients\{application="(\w+)",stream="(\w+)"\}',
                                    body, re.M))
            # What one worker's page lists, never a merge.
            assert any(listed == set(publisher_copies({0: p})) for p in pages.values()), body
        # The debug log holds each fetched document; its pids give the changes.
        log = ex.log()
        pids = [int(p) for p in re.findall(r"<pid>(\d+)</pid>", log)]
        assert len(pids) == 20, log[-2000:]
        changes = sum(1 for a, b in zip(pids, pids[1:]) if a != b)
        warned = re.findall(r"came from worker pid (\d+) after worker pid (\d+)", log)
        assert len(warned) == changes, (pids, warned)
        assert [(int(b), int(a)) for b, a in warned] == \
            [(b, a) for a, b in zip(pids, pids[1:]) if a != b]
        assert changes > 0, pids
