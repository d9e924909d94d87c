"""Starts the real marlquist binary and the small peers the end-to-end tests talk to.

Everything listens on loopback ports picked free at run time; every process started here is
ended by its PID, and every wait is bounded.
"""
import http.server
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"
# How every line about a failed fetch of the statistics begins, on standard output.
FETCH_ERROR = "Error fetching NGINX-RTMP status: "


def binary():
    path = os.environ.get("MARLQUIST_BIN", str(ROOT / "build" / "release" / "marlquist"))
    return str(Path(path).resolve())


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Exporter:
    """One marlquist process with a temp config (free port, temp log path)."""

    def __init__(self, args=(), config=None, port=None, stat_url=None, log_level="debug",
                 max_size="10MB", extra_yaml="", env=None, preexec=None):
        self.dir = Path(tempfile.mkdtemp(prefix="mq-e2e-"))
        self.port = port or free_port()
        self.log_path = self.dir / "log" / "marlquist.log"
        if config is None:
            config = (f"address: 127.0.0.1\nport: {self.port}\nmetricsPath: /metrics\n"
                      f"log:\n  level: {log_level}\n  log_path: {self.log_path}\n"
                      f"  max_size: {max_size}\n" + extra_yaml)
        self.config_path = self.dir / "marlquist.yaml"
        self.config_path.write_text(config)
        self.args = ["--config", str(self.config_path)]
        if stat_url:
            self.args += ["--stat_url", stat_url]
        self.args += list(args)
        self.env = dict(os.environ, **(env or {}))
        self.preexec = preexec  # run in the child before exec, e.g. to set resource limits
        self.proc = None
        self.stdout_path = self.dir / "stdout"
        self.stderr_path = self.dir / "stderr"

    def start(self, wait=True):
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([binary()] + self.args, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=self.env,
                                     preexec_fn=self.preexec)
        if wait:
            ok = wait_for(lambda: port_open(self.port) or self.proc.poll() is not None, 10)
            assert ok and self.proc.poll() is None, f"exporter did not start: {self.stderr()}"
        return self

    def url(self, path="/metrics"):
        return f"http://127.0.0.1:{self.port}{path}"

    def signal(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, sig)

    def wait(self, timeout=5.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc is None:
            return None
        self.signal(signal.SIGTERM)
        code = self.wait(5)
        if code is None:
            self.proc.kill()
            code = self.proc.wait(5)
        self._out.close()
        self._err.close()
        return code

    def stdout(self):
        return self.stdout_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def log(self):
        try:
            return self.log_path.read_text("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def scrape(ex, timeout=15):
    """The text of one answer on the metrics path, which must be a 200."""
    with urllib.request.urlopen(ex.url(), timeout=timeout) as r:
        assert r.status == 200, r.status
        return r.read().decode()


def sample(body, name, labels=""):
    """The value of the sample `name` with exactly `labels` ('{a="x"}'), or None."""
    m = re.search(r"^" + re.escape(name + labels) + r" (\S+)$", body, re.M)
    return float(m.group(1)) if m else None


def error_lines(ex):
    """The fetch error lines the exporter printed so far."""
    return [l for l in ex.stdout().splitlines() if l.startswith(FETCH_ERROR)]


def raw_request(port, data, timeout=5.0, read_all=True):
    """Sends raw bytes and returns what the server answered before closing or the timeout."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
            if not read_all:
                break
        return b"".join(chunks)


class StubStatServer:
    """A loopback HTTP server that answers every GET with a fixed statistics document and
    counts the requests it received and the answers it began to send."""

    def __init__(self, body=b"", status=200, delay=0.0):
        self.body = body
        self.status = status
        self.delay = delay
        self.count = 0
        self.answered = 0
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                stub.count += 1
                if stub.delay:
                    time.sleep(stub.delay)
                stub.answered += 1
                self.send_response(stub.status)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(stub.body)))
                self.end_headers()
                self.wfile.write(stub.body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def url(self, path="/stat"):
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
