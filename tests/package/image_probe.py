"""Runs inside a network namespace of its own (a container's, entered with nsenter, or a new one
made by unshare): answers the exporter's default statistics URL, http://127.0.0.1:8080/stat, with
a small document, optionally starts a command (the image's root under chroot), gets the given
paths from the exporter's default port on loopback, and prints a JSON report: each path's status
and body, and for a started command its user id, and its exit status after SIGTERM.

    image_probe.py [--lo] --path /metrics [--path ...] [-- COMMAND ...]
"""
import argparse
import http.client
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from stub_upstream import GOOD_DOC  # noqa: E402

EXPORTER_PORT = 9728
STAT_PORT = 8080


class StatHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(GOOD_DOC)))
        self.end_headers()
        self.wfile.write(GOOD_DOC)

    def log_message(self, *args):
        pass


def get(path):
    conn = http.client.HTTPConnection("127.0.0.1", EXPORTER_PORT, timeout=15)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


def first_answer(path, attempts=200):
    """The first answer on `path`, trying while nothing listens yet (at most `attempts` tries,
    50 ms apart)."""
    for _ in range(attempts):
        try:
            return get(path)
        except ConnectionRefusedError:
            time.sleep(0.05)
    return get(path)


def uid_of(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Uid:"):
            return int(line.split()[1])
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lo", action="store_true", help="bring the loopback interface up first")
    ap.add_argument("--path", action="append", default=[])
    ap.add_argument("command", nargs="*")
    args = ap.parse_args()
    if args.lo:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    stat = http.server.ThreadingHTTPServer(("127.0.0.1", STAT_PORT), StatHandler)
    stat.daemon_threads = True
    threading.Thread(target=stat.serve_forever, daemon=True).start()

    report = {"answers": {}}
    proc = None
    if args.command:
        proc = subprocess.Popen(args.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
    try:
        for path in args.path:
            report["answers"][path] = first_answer(path)
        if proc is not None:
            report["uid"] = uid_of(proc.pid)
    except OSError as e:
        report["error"] = f"{type(e).__name__}: {e}"
    finally:
        if proc is not None:
            proc.send_signal(signal.SIGTERM)
            try:
                out, _ = proc.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate(timeout=20)
            report["exit"] = proc.returncode
            report["output"] = out.decode("utf-8", "replace")[-4000:]
        stat.shutdown()
        stat.server_close()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
