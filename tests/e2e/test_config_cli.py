"""Command line and configuration file, driven from outside."""
import json
import subprocess
import urllib.request
from pathlib import Path

import pytest

from harness import Exporter, StubStatServer, binary, free_port


def run(args, env=None, timeout=10):
    return subprocess.run([binary()] + args, capture_output=True, timeout=timeout, env=env,
                          stdin=subprocess.DEVNULL)


def test_help_short_and_long_are_the_same_and_log_nothing():
    short, long_ = run(["-h"]), run(["--help"])
    assert short.returncode == 0 and long_.returncode == 0
    assert short.stderr == long_.stderr
    text = short.stderr.decode()
    assert text.startswith("usage: marlquist [<flags>]\n\nFlags:\n")
    for flag in ["--help", "--scrape_uri", "--insecure", "--config", "--stat_url",
                 "--rate_limit_interval", "--rate_limit_size", "--use_ratelimit"]:
        assert flag in text
    assert "version" not in text
    assert short.stdout == b""


def test_refused_command_line_logs_nothing_and_exits_1():
    for args, reason in [(["--version"], "unknown long flag '--version'"),
                         (["start"], "unexpected start"),
                         (["--config"], "expected argument for flag '--config'")]:
        r = run(args)
        assert r.returncode == 1
        assert r.stderr.decode() == f"marlquist: error: {reason}, try --help\n"
        assert r.stdout == b""


def test_config_file_moves_port_metrics_path_and_log_path(tmp_path):
    port = free_port()
    log = tmp_path / "deep" / "dir" / "x.log"
    config = (f"port: {port}\naddress: 127.0.0.1\nmetricsPath: /custom\n"
              f"log:\n  level: debug\n  log_path: {log}\n")
    with StubStatServer(b"<rtmp><uptime>5</uptime></rtmp>") as stub:
        with Exporter(config=config, port=port, stat_url=stub.url()) as ex:
            with urllib.request.urlopen(ex.url("/custom"), timeout=5) as r:
                body = r.read().decode()
            assert "nginx_rtmp_uptime_seconds 5" in body
            with urllib.request.urlopen(ex.url("/"), timeout=5) as r:
                assert 'href="/custom"' in r.read().decode()
    assert log.exists() and "Server is running on 127.0.0.1:%d" % port in log.read_text()
    assert f"Loaded config file from: {ex.config_path}" in ex.stderr()


def test_mistyped_key_is_named_with_its_line_on_stderr():
    # The typo leaves the endpoint on plain, open HTTP: the operator must hear of it at start.
    port = free_port()
    config = (f"address: 127.0.0.1\nport: {port}\nmetricsPath: /metrics\n"
              "web_config_fle: /etc/marlquist/web.yml\n")
    with Exporter(config=config, port=port) as ex:
        with urllib.request.urlopen(ex.url("/metrics"), timeout=5) as r:
            assert r.status == 200
    assert ('level=warning msg="Unknown key \\"web_config_fle\\" on line 4 of the config file '
            'is not read"') in ex.stderr().splitlines()


def test_bad_max_size_fails_setup_with_three_error_lines(tmp_path):
    log = tmp_path / "never.log"
    config = f"port: {free_port()}\nlog:\n  log_path: {log}\n  max_size: ten\n"
    ex = Exporter(config=config).start(wait=False)
    assert ex.wait(5) == 1
    ex.stop()
    lines = ex.stderr().splitlines()
    errors = [l for l in lines if l.startswith("level=error")]
    assert len(errors) == 3, lines
    assert errors[0].startswith('level=error msg="Parsing log size failed: ')
    assert errors[1].startswith('level=error msg="SetUp error: ')
    assert errors[2] == errors[1]
    # "ten" has no leading number, so the number parser refuses the empty run.
    assert lines[-1] == 'strconv.ParseFloat: parsing "": invalid syntax'
    assert not log.exists()
    assert ex.stdout() == ""


# A metrics path the router cannot take (none, not rooted, or the page's or the icon's) falls
# back to the default with two log lines; any other path, a tree pattern included, is served.
@pytest.mark.parametrize("path,served", [
    ("", "/metrics"),
    ("/", "/metrics"),
    ("/favicon.ico", "/metrics"),
    ("metrics", "/metrics"),
    ("/metrics/", "/metrics/"),
    ("/stats/", "/stats/"),
])
def test_odd_metrics_paths(tmp_path, path, served):
    port = free_port()
    log = tmp_path / "x.log"
    config = (f"port: {port}\naddress: 127.0.0.1\nmetricsPath: {json.dumps(path)}\n"
              f"log:\n  level: debug\n  log_path: {log}\n")
    with StubStatServer(b"<rtmp><uptime>5</uptime></rtmp>") as stub:
        with Exporter(config=config, port=port, stat_url=stub.url()) as ex:
            with urllib.request.urlopen(ex.url(served), timeout=5) as r:
                assert "nginx_rtmp_uptime_seconds 5" in r.read().decode()
            with urllib.request.urlopen(ex.url("/"), timeout=5) as r:
                assert f'href="{served}"' in r.read().decode()
            with urllib.request.urlopen(ex.url("/favicon.ico"), timeout=5) as r:
                assert r.headers["Content-Type"] == "image/x-icon"
    text = log.read_text()
    refused = f"Invalid metricsPath {json.dumps(path)}: it must begin with / and differ from / " \
              f"and /favicon.ico"
    fallback = "Use default metricsPath: /metrics"
    if served == path:
        assert "Invalid metricsPath" not in text and fallback not in text, text
    else:
        assert refused in text and fallback in text, text
