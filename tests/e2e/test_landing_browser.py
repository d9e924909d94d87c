"""The landing page in a real browser (headless Chromium)."""
import shutil
import subprocess
import tempfile
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from harness import Exporter, free_port

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def chromium(args, timeout=60):
    profile = tempfile.mkdtemp(prefix="mq-chromium-")
    cmd = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
           "--no-first-run", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", f"--user-data-dir={profile}"] + args
    return subprocess.run(cmd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.mark.skipif(CHROMIUM is None, reason="chromium not installed")
def test_landing_page_renders_in_chromium(tmp_path):
    with Exporter() as ex:
        dom = chromium(["--dump-dom", ex.url("/")]).stdout.decode()
        assert "<title>marlquist</title>" in dom
        assert '<a href="/metrics">Metrics</a>' in dom
        assert "Version: 1.0.0" in dom
        shot = tmp_path / "landing.png"
        chromium([f"--screenshot={shot}", "--window-size=1000,700", ex.url("/")])
        assert shot.exists() and shot.stat().st_size > 1000
        with urllib.request.urlopen(ex.url("/favicon.ico"), timeout=5) as r:
            assert r.headers["Content-Type"] == "image/x-icon"
            assert len(r.read()) == 4286


@pytest.mark.skipif(CHROMIUM is None, reason="chromium not installed")
def test_browser_fetches_the_icon(tmp_path):
    # A recording proxy in front of the exporter shows which paths the browser asked for.
    seen = []
    with Exporter() as ex:
        class Proxy(BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.path)
                with urllib.request.urlopen(ex.url(self.path), timeout=5) as r:
                    body = r.read()
                    self.send_response(r.status)
                    self.send_header("Content-Type", r.headers["Content-Type"])
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)

            def log_message(self, *a):
                pass

        proxy = ThreadingHTTPServer(("127.0.0.1", free_port()), Proxy)
        threading.Thread(target=proxy.serve_forever, daemon=True).start()
        try:
            url = f"http://127.0.0.1:{proxy.server_address[1]}/"
            # The icon is fetched after the page; a few loads make a slow start harmless.
            for _ in range(3):
                chromium(["--dump-dom", "--virtual-time-budget=5000", url])
                if "/favicon.ico" in seen:
                    break
        finally:
            proxy.shutdown()
            proxy.server_close()
    assert "/" in seen and "/favicon.ico" in seen, seen
