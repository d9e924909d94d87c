"""/probe for several NGINX-RTMP servers from one exporter, scraped by a real Prometheus with
the configuration README gives, and the health endpoints."""
import base64
import os
import re
import subprocess
import threading
import urllib.error
import urllib.request

import pytest

from harness import ROOT, Exporter, StubStatServer, free_port, sample, wait_for
from peers import NginxRtmp, Prometheus, end, have, publish
from stub_upstream import StubUpstream
from tls_pki import bcrypt_hash

needs_nginx = pytest.mark.skipif(
    not (have("nginx", "ffmpeg") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")),
    reason="nginx with the RTMP module and ffmpeg are needed")
needs_prometheus = pytest.mark.skipif(not have("prometheus"), reason="prometheus is needed")


def get(url, headers=None, method="GET", timeout=15):
    """(status, body) of one request; error statuses included."""
    req = urllib.request.Request(url, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def readme_block(marker):
    """The fenced block that follows `<!-- marker -->` in README.md."""
    text = (ROOT / "README.md").read_text()
    m = re.search(r"<!-- " + re.escape(marker) + r" -->\n```yaml\n(.*?)```", text, re.S)
    assert m, marker
    return m.group(1)


def probe_config(targets, extra=""):
    lines = ["exporter_metrics: true", "probe_targets:"]
    for name, fields in targets.items():
        lines.append(f"  {name}:")
        lines += [f"    {line}" for line in fields]
    return extra + "\n".join(lines) + "\n"


@needs_nginx
@needs_prometheus
def test_prometheus_scrapes_each_target_under_its_own_instance(tmp_path):
    htpasswd = subprocess.run(["openssl", "passwd", "-apr1", "s3cret"], capture_output=True,
                              check=True, text=True).stdout.strip()
    (tmp_path / "htpasswd").write_text(f"prometheus:{htpasswd}\n")
    (tmp_path / "password").write_text("s3cret\n")
    open_edge = NginxRtmp()
    locked_edge = NginxRtmp()
    locked_edge.server_extra = (
        f"location /locked-stat {{ rtmp_stat all; auth_basic edge; "
        f"auth_basic_user_file {tmp_path / 'htpasswd'}; }}")
    closed = StubUpstream("refuse")
    publishers = []
    with open_edge, locked_edge:
        try:
            publishers.append(publish(open_edge.rtmp_url("cam-a"), tmp_path / "a.log"))
            publishers.append(publish(locked_edge.rtmp_url("cam-b"), tmp_path / "b.log"))
            assert wait_for(lambda: "<name>cam-a</name>" in open_edge.stat(), 20, 0.2)
            assert wait_for(lambda: "<name>cam-b</name>" in locked_edge.stat(), 20, 0.2)
            locked_url = f"http://127.0.0.1:{locked_edge.http_port}/locked-stat"
            assert get(locked_url)[0] == 401
            config = probe_config({
                "edge-1": [f"stat_url: {open_edge.stat_url()}"],
                "edge-2": [f"stat_url: {locked_url}",
                           "basic_auth:",
                           "  username: prometheus",
                           f"  password_file: {tmp_path / 'password'}"],
                "edge-dead": [f"stat_url: {closed.url()}"],
            })
            port = free_port()
            with Exporter(port=port, extra_yaml=config) as ex:
                jobs = readme_block("probe-prometheus-config")
                targets = tmp_path / "targets.yml"
                targets.write_text(readme_block("probe-targets-file") +
                                   "- targets: ['edge-dead']\n")
                jobs = jobs.replace("127.0.0.1:9728", f"127.0.0.1:{port}")
                jobs = jobs.replace("/etc/prometheus/nginx-rtmp-targets.yml", str(targets))
                assert jobs.startswith("scrape_configs:\n")
                with Prometheus(port, scrape_configs=jobs[len("scrape_configs:"):]) as prom:
                    def series(expr):
                        return {r["metric"].get("instance"): float(r["value"][1])
                                for r in prom.query(expr)}

                    def all_in():
                        try:  # not ready yet while it starts
                            got = series('nginx_rtmp_up{job="nginx-rtmp"}')
                        except OSError:
                            return None
                        return got if len(got) == 3 else None
                    assert wait_for(all_in, 60, 0.5), prom.logs()
                    assert series('up{job="nginx-rtmp"}') == {
                        "edge-1": 1, "edge-2": 1, "edge-dead": 1}
                    assert all_in() == {"edge-1": 1, "edge-2": 1, "edge-dead": 0}
                    streams = prom.query('nginx_rtmp_clients{job="nginx-rtmp"}')
                    assert {(r["metric"]["instance"], r["metric"]["stream"])
                            for r in streams} == {("edge-1", "cam-a"), ("edge-2", "cam-b")}
                    failures = series(
                        'nginx_rtmp_scrape_errors_total{cause="request",target="edge-dead"}')
                    assert failures["edge-dead"] >= 1
                # The exporter's own families stay on /metrics alone.
                status, body = get(ex.url("/probe?target=edge-1"))
                assert status == 200 and "exporter_status" not in body
                assert sample(body, "nginx_rtmp_clients",
                              '{application="live",stream="cam-a"}') is not None
        finally:
            for p in publishers:
                end(p)


def test_a_hung_target_does_not_hold_a_healthy_one():
    with StubUpstream("hang") as hung, StubUpstream("good") as healthy:
        config = probe_config({"hung": [f"stat_url: {hung.url()}"],
                               "healthy": [f"stat_url: {healthy.url()}"]})
        with Exporter(extra_yaml=config) as ex:
            events = []
            done = threading.Event()

            def probe_hung():
                get(ex.url("/probe?target=hung"), {"X-Prometheus-Scrape-Timeout-Seconds": "30"})
                events.append("hung answered")
                done.set()
            t = threading.Thread(target=probe_hung, daemon=True)
            t.start()
            # The hung server holds the fetch: it has accepted the connection and never answers.
            assert wait_for(lambda: hung.count >= 1, 10)
            status, body = get(ex.url("/probe?target=healthy"))
            events.append("healthy answered")
            assert status == 200 and sample(body, "nginx_rtmp_up") == 1
            assert sample(body, "nginx_rtmp_uptime_seconds") == 7
            assert done.wait(15)
            t.join(5)
            assert events == ["healthy answered", "hung answered"]
            # The hung probe ended at its time limit, as a failed fetch of that target.
            assert "failed to fetch stat data from " + hung.url() in ex.stdout()


def test_refused_probe_targets_stop_the_start():
    cases = [
        ("probe_targets:\n  edge-1: {insecure: true}\n",
         'probe target "edge-1" on line 4: stat_url is missing'),
        ("probe_targets:\n  edge-1:\n    stat_url: http://127.0.0.1:1/stat\n    basic_auth:\n"
         "      username: u\n      password_file: /nonexistent/pw\n",
         'probe target "edge-1" on line 4: password_file: open /nonexistent/pw'),
        ("metricsPath: /probe\nprobe_targets: {}\n", 'metricsPath "/probe" is also the path'),
        ("metricsPath: /-/ready\nhealth_endpoints: true\n",
         'metricsPath "/-/ready" is also the path'),
    ]
    for text, message in cases:
        port = free_port()
        ex = Exporter(port=port, config=f"address: 127.0.0.1\nport: {port}\n" + text)
        ex.start(wait=False)
        code = ex.wait(10)
        ex.stop()
        assert code == 1, text
        # The last line on standard error is the refusal itself.
        assert ex.stderr().splitlines()[-1].startswith(message), ex.stderr()


def test_health_endpoints(tmp_path):
    with StubStatServer(b"<rtmp><uptime>5</uptime></rtmp>") as up:
        with Exporter(stat_url=up.url(), extra_yaml="health_endpoints: true\n") as ex:
            assert get(ex.url("/-/healthy")) == (200, "Healthy\n")
            assert get(ex.url("/-/ready")) == (200, "Ready\n")
            assert get(ex.url("/-/ready"), method="HEAD") == (200, "")
    down = StubUpstream("refuse")
    with Exporter(stat_url=down.url(), extra_yaml="health_endpoints: true\n") as ex:
        status, body = get(ex.url("/-/ready"))
        assert status == 503
        assert body.startswith(f"Not ready: failed to fetch stat data from {down.url()}: ")
        assert get(ex.url("/-/healthy")) == (200, "Healthy\n")
    with Exporter(stat_url=down.url()) as ex:
        not_found = get(ex.url("/nothing-here"))
        assert not_found[0] == 404
        for path in ["/-/healthy", "/-/ready", "/probe", "/probe?target=x"]:
            assert get(ex.url(path)) == not_found, path


def test_health_and_probe_pass_the_web_configuration(tmp_path):
    web = tmp_path / "web.yml"
    web.write_text(f"basic_auth_users:\n  probe: '{bcrypt_hash('s3cret', cost=4)}'\n")
    with StubStatServer(b"<rtmp><uptime>5</uptime></rtmp>") as up:
        extra = (f"web_config_file: {web}\nhealth_endpoints: true\n" +
                 probe_config({"edge-1": [f"stat_url: {up.url()}"]}))
        with Exporter(stat_url=up.url(), extra_yaml=extra) as ex:
            auth = {"Authorization": "Basic " + base64.b64encode(b"probe:s3cret").decode()}
            for path in ["/-/healthy", "/-/ready", "/probe?target=edge-1"]:
                assert get(ex.url(path))[0] == 401, path
                assert get(ex.url(path), auth)[0] == 200, path
