"""Real peers for end-to-end tests: a private NGINX with its RTMP module, ffmpeg publishers and
players, and a Prometheus server. Each runs from a temp dir on free loopback ports and is ended
by its PID."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

from harness import free_port, port_open, wait_for

RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


def have(*programs):
    return all(shutil.which(p) for p in programs)


def _end(proc, timeout=5):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)


class NginxRtmp:
    # Directives added to the HTTP server block (e.g. a location behind auth_basic).
    server_extra = ""

    def __init__(self, workers=0, auto_push=False, apps=("live",), keepalive=True):
        """`workers` > 0 runs a master with that many worker processes, the statistics listener
        with `reuseport` so that the kernel spreads fresh connections over them; `auto_push`
        has each publisher's worker relay its streams to the other workers."""
        self.dir = Path(tempfile.mkdtemp(prefix="mq-nginx-"))
        self.rtmp_port = free_port()
        self.http_port = free_port()
        self.workers = workers
        self.auto_push = auto_push
        self.apps = apps
        self.keepalive = keepalive  # False: the statistics server closes after each answer
        self.proc = None

    def stat_url(self):
        return f"http://127.0.0.1:{self.http_port}/stat"

    def rtmp_url(self, stream, app="live"):
        return f"rtmp://127.0.0.1:{self.rtmp_port}/{app}/{stream}"

    def start(self):
        d = self.dir
        for sub in ["logs", "tmp"]:
            (d / sub).mkdir(exist_ok=True)
        if self.workers:
            process = f"master_process on;\nworker_processes {self.workers};"
            if os.geteuid() == 0:
                # Workers would run as nobody, who may not enter the socket dir.
                process += "\nuser root;"
            reuseport = " reuseport"
        else:
            process, reuseport = "master_process off;", ""
        push = ""
        if self.auto_push:
            (d / "sock").mkdir(exist_ok=True)
            push = f"rtmp_auto_push on;\nrtmp_socket_dir {d}/sock;"
        applications = " ".join(f"application {a} {{ live on; }}" for a in self.apps)
        (d / "nginx.conf").write_text(f"""
load_module {RTMP_MODULE};
daemon off;
{process}
{push}
pid {d}/nginx.pid;
error_log {d}/logs/error.log warn;
events {{ worker_connections 256; }}
rtmp {{
  server {{
    listen 127.0.0.1:{self.rtmp_port};
    {applications}
  }}
}}
http {{
  access_log off;
  {"" if self.keepalive else "keepalive_timeout 0;"}
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  server {{
    listen 127.0.0.1:{self.http_port}{reuseport};
    location /stat {{ rtmp_stat all; }}
    location /doc/ {{ alias {d}/doc/; }}
    {self.server_extra}
  }}
}}
""")
        (d / "doc").mkdir(exist_ok=True)
        self.proc = subprocess.Popen(["nginx", "-p", str(d), "-c", str(d / "nginx.conf"),
                                      "-e", str(d / "logs" / "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = wait_for(lambda: port_open(self.http_port) and port_open(self.rtmp_port), 10)
        assert ok, (d / "logs" / "error.log").read_text()
        return self

    def stat(self):
        with urllib.request.urlopen(self.stat_url(), timeout=5) as r:
            return r.read().decode()

    def worker_pages(self, fetches=60):
        """The statistics page of each worker that answered `fetches` fresh connections
        (urllib closes each one), keyed by the document's pid."""
        pages = {}
        for _ in range(fetches):
            body = self.stat()
            start = body.find("<pid>")
            if start >= 0:
                pages[int(body[start + 5:body.find("</pid>", start)])] = body
            if self.workers and len(pages) == self.workers:
                break
        return pages

    def stop(self):
        _end(self.proc)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def publish(url, log_path=None, size="160x120", rate=10, sample_rate=22050, channels=1):
    """A low-cost test stream published with ffmpeg: a test picture and a sine tone."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
           "-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}",
           "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={sample_rate}",
           "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", str(rate),
           "-c:a", "aac", "-b:a", "32k", "-ac", str(channels), "-f", "flv", url]
    out = open(log_path, "wb") if log_path else subprocess.DEVNULL
    return subprocess.Popen(cmd, stdout=out, stderr=out, stdin=subprocess.DEVNULL)


def play(url):
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url,
           "-f", "null", "-"]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)


end = _end


class Prometheus:
    def __init__(self, target_port, extra_args=(), scrape_configs=None):
        """`scrape_configs`, when given, replaces the one plain job (YAML list items)."""
        self.dir = Path(tempfile.mkdtemp(prefix="mq-prom-"))
        self.scrape_configs = scrape_configs
        self.port = free_port()
        self.target_port = target_port
        self.extra_args = list(extra_args)
        self.proc = None

    def start(self):
        jobs = self.scrape_configs or f"""
  - job_name: marlquist
    static_configs:
      - targets: ['127.0.0.1:{self.target_port}']
"""
        (self.dir / "prometheus.yml").write_text(f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:{jobs}""")
        self.log = open(self.dir / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={self.dir / 'prometheus.yml'}",
             f"--storage.tsdb.path={self.dir / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}"] + self.extra_args,
            stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        assert wait_for(lambda: port_open(self.port), 20), self.logs()
        return self

    def logs(self):
        return (self.dir / "prometheus.log").read_text(errors="replace")

    def query(self, expr):
        import json
        import urllib.parse
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.loads(r.read())["data"]["result"]

    def stop(self):
        _end(self.proc)
        self.log.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
