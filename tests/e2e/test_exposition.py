"""The metrics endpoint as real scrapers see it: Prometheus itself, promtool, gzip and zstd."""
import shutil
import subprocess
import urllib.error
import urllib.request

import pytest

from harness import Exporter, StubStatServer, wait_for
from peers import Prometheus, have

FIXTURE_DOC = b"""<?xml version="1.0" encoding="utf-8" ?>
<rtmp><uptime>12</uptime><naccepted>3</naccepted><bw_in>100</bw_in><bytes_in>2000</bytes_in>
<bw_out>50</bw_out><bytes_out>1000</bytes_out>
<server><application><name>live</name><live>
<stream><name>s1</name><bw_in>8</bw_in><bw_out>9</bw_out><bw_audio>1</bw_audio><bw_video>7</bw_video>
<client><id>1</id></client><active/></stream>
</live></application></server></rtmp>"""


def fetch(url, headers):
    req = urllib.request.Request(url, headers=headers)
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, dict(r.headers), r.read()


@pytest.fixture
def exporter():
    with StubStatServer(FIXTURE_DOC) as stub, Exporter(stat_url=stub.url()) as ex:
        yield ex


@pytest.mark.skipif(not have("prometheus"), reason="prometheus not installed")
@pytest.mark.parametrize("extra", [[], ["--enable-feature=native-histograms"]],
                         ids=["text", "protobuf"])
def test_real_prometheus_scrapes_us(exporter, extra):
    with Prometheus(exporter.port, extra) as prom:
        def up_and_status():
            try:
                up = prom.query('up{job="marlquist"}')
                st = prom.query("exporter_status")
                clients = prom.query('nginx_rtmp_clients{application="live",stream="s1"}')
            except OSError:
                return False
            return (up and up[0]["value"][1] == "1" and st and st[0]["value"][1] == "1"
                    and clients and clients[0]["value"][1] == "1")
        assert wait_for(up_and_status, 30, 0.5), prom.logs()[-3000:]


@pytest.mark.skipif(not have("promtool"), reason="promtool not installed")
def test_promtool_accepts_the_text_body(exporter):
    _, _, body = fetch(exporter.url(), {})
    r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=30)
    findings = [l for l in (r.stdout + r.stderr).decode().splitlines() if l.strip()]
    # The three counters-by-name are gauges on purpose; nothing else may be reported.
    allowed = ["nginx_rtmp_accepted_connections_total", "nginx_rtmp_bytes_in_total",
               "nginx_rtmp_bytes_out_total"]
    for line in findings:
        assert any(name in line for name in allowed) and "non-counter metrics should not have" in line, findings


def test_gzip_and_zstd_bodies_decode_with_the_standard_tools(exporter):
    _, _, plain = fetch(exporter.url(), {})
    status, headers, body = fetch(exporter.url(), {"Accept-Encoding": "gzip"})
    assert headers["Content-Encoding"] == "gzip"
    out = subprocess.run(["gzip", "-dc"], input=body, capture_output=True, check=True).stdout
    assert b"exporter_status 1" in out
    assert out.split(b"# HELP exporter_status")[0] == plain.split(b"# HELP exporter_status")[0]
    if shutil.which("zstd"):
        status, headers, body = fetch(exporter.url(), {"Accept-Encoding": "zstd;q=0.9, gzip;q=0.8"})
        assert headers["Content-Encoding"] == "zstd"
        out = subprocess.run(["zstd", "-dc"], input=body, capture_output=True, check=True).stdout
        assert b"exporter_status 1" in out


def test_gather_error_answers_500_uncompressed():
    doc = b"<rtmp><server><application><name>a</name><live>" + \
          b"<stream><name>s</name><active/></stream>" * 2 + b"</live></application></server></rtmp>"
    with StubStatServer(doc) as stub, Exporter(stat_url=stub.url()) as ex:
        req = urllib.request.Request(ex.url(), headers={"Accept-Encoding": "gzip"})
        try:
            urllib.request.urlopen(req, timeout=10)
            assert False, "expected 500"
        except urllib.error.HTTPError as e:
            assert e.code == 500
            assert e.headers.get("Content-Encoding") is None
            assert e.headers["Content-Type"] == "text/plain; charset=utf-8"
            body = e.read().decode()
    assert body.startswith("An error has occurred while serving metrics:\n\n5 error(s) occurred:\n* ")
    assert body.count("\n* ") == 5 and body.endswith("\n")
