"""The container image that scripts/image.sh builds (`make image`), run against a statistics page
on loopback, scraped and stopped: with podman, once with the image's defaults in a network of its
own and once with a mounted configuration and web configuration as the README shows, and its root
under chroot, which needs no container runtime.

Needs root and the built image (the build fetches packages, so the tests never build it); they
skip, saying why, otherwise. Where podman cannot run containers on this machine the podman tests
skip with podman's own words, and only when the same root runs under chroot."""
import base64
import json
import os
import resource
import shutil
import subprocess
import sys
import urllib.error
import urllib.request
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from harness import free_port, port_open, sample, wait_for  # noqa: E402
from stub_upstream import StubUpstream  # noqa: E402
from tls_pki import bcrypt_hash  # noqa: E402

WORK = HERE.parents[1] / "build" / "image"
IMAGE_ROOT = WORK / "root"
# The image's ENTRYPOINT and CMD, and its user.
COMMAND = ["/usr/bin/marlquist", "--config=/etc/halvorn/marlquist.yaml"]
UID = 65534
LOG = "var/log/marlquist/marlquist.log"
STOPPED = "Exit exporter server completed"
LOG_FAILED = "Failed to write to log"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root: podman, chroot and network namespaces"),
    pytest.mark.skipif(not IMAGE_ROOT.is_dir(),
                       reason=f"no image built in {WORK}: run `make image` first"),
]


# ---- The answers every run of the image is checked on: one check per path. A further
# endpoint is one more function and one more entry in ENDPOINTS.
def check_metrics(status, body):
    assert status == 200, body
    assert sample(body, "nginx_rtmp_uptime_seconds") == 7, body
    assert sample(body, "nginx_rtmp_accepted_connections_total") == 3, body


def check_healthy(status, body):
    assert (status, body) == (200, "Healthy\n"), body


ENDPOINTS = {"/metrics": check_metrics, "/-/healthy": check_healthy}


def check_answers(answers):
    for path, check in ENDPOINTS.items():
        assert path in answers, answers
        check(*answers[path])


# ---- Helpers


def probe(prefix, args, timeout=180):
    """Runs image_probe.py behind `prefix` (nsenter or unshare) and returns its report."""
    cmd = [*prefix, sys.executable, str(HERE / "image_probe.py")]
    for path in ENDPOINTS:
        cmd += ["--path", path]
    p = subprocess.run([*cmd, *args], capture_output=True, text=True, timeout=timeout)
    assert p.returncode == 0, f"{cmd}: {p.stderr}"
    report = json.loads(p.stdout)
    assert "error" not in report, report
    return report


def uid_of(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Uid:"):
            return int(line.split()[1])
    return None


def get(port, path, auth=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    if auth:
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=15) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Podman:
    """Containers of the built image, removed at the end. The flags are those these machines
    need: runc where installed (crun refuses a hybrid cgroup layout), cgroupfs, and limits no
    higher than the hard ones (podman's defaults are above them without CAP_SYS_RESOURCE)."""

    def __init__(self):
        self.image = (WORK / "image-name").read_text().strip()
        self.base = ["podman"] + (["--runtime", "runc"] if shutil.which("runc") else [])
        self.base += ["--cgroup-manager=cgroupfs"]
        self.limits = []
        for name, res in (("nofile", resource.RLIMIT_NOFILE), ("nproc", resource.RLIMIT_NPROC)):
            hard = resource.getrlimit(res)[1]
            n = 1024 if hard == resource.RLIM_INFINITY else min(hard, 1024)
            self.limits += ["--ulimit", f"{name}={n}:{n}"]
        self.ids = []

    def __call__(self, *args, timeout=120, check=True):
        p = subprocess.run([*self.base, *args], capture_output=True, text=True, timeout=timeout)
        if check:
            assert p.returncode == 0, f"podman {' '.join(args)}: {p.stderr}"
        return p

    def start(self, run_args, image_args=()):
        """Starts a container and returns its id and the PID of its process."""
        # Named before it runs: a container whose start failed is left behind, created.
        cid = f"marlquist-test-{uuid.uuid4().hex[:12]}"
        self.ids.append(cid)
        cmd = ["run", "-d", "--name", cid, *self.limits, *run_args, self.image, *image_args]
        p = self(*cmd, check=False)
        if p.returncode != 0:
            self.explain_failure(cmd, p.stderr.strip())
        pid = int(self("inspect", "-f", "{{.State.Pid}}", cid).stdout)
        assert pid > 0, self("logs", cid).stderr
        return cid, pid

    def explain_failure(self, cmd, err):
        """Skips when podman cannot run containers here while the image's root runs under
        chroot; fails when the root does not run either."""
        alone = subprocess.run(["chroot", str(IMAGE_ROOT), COMMAND[0], "--help"],
                               capture_output=True, text=True, timeout=60)
        if alone.returncode == 0:
            pytest.skip(f"podman cannot run containers on this machine "
                        f"(`{' '.join(self.base + cmd)}`): {err}")
        pytest.fail(f"podman: {err}\nthe root under chroot: {alone.stderr}")

    def stop(self, cid):
        """Stops with SIGTERM (SIGKILL after 30 s) and returns the exit status and what the
        container wrote to standard output and error."""
        self("stop", "--time", "30", cid)
        code = int(self("inspect", "-f", "{{.State.ExitCode}}", cid).stdout)
        logs = self("logs", cid)
        return code, logs.stdout + logs.stderr

    def read_file(self, cid, path, dest):
        self("cp", f"{cid}:/{path}", str(dest))
        return dest.read_text()

    def close(self):
        for cid in self.ids:
            self("rm", "-f", cid, check=False)


@pytest.fixture
def podman():
    if not shutil.which("podman"):
        pytest.skip("podman is not installed (scripts/deps.sh --test installs it)")
    pm = Podman()
    if pm("image", "exists", pm.image, check=False).returncode != 0:
        pytest.skip(f"image {pm.image} is not in podman's storage: run `make image` first")
    yield pm
    pm.close()


# ---- Tests


def test_podman_runs_the_image_with_its_defaults(podman, tmp_path):
    # No network but its own loopback: the probe serves the default statistics URL in the
    # container's namespace and scrapes the default port there.
    cid, pid = podman.start(["--network=none"])
    report = probe(["nsenter", f"--net=/proc/{pid}/ns/net", "--"], [])
    uid = uid_of(pid)
    code, output = podman.stop(cid)
    check_answers(report["answers"])
    assert uid == UID
    assert code == 0, output
    assert LOG_FAILED not in output
    # The log directory is writable by the image's user, and the stop was orderly.
    assert STOPPED in podman.read_file(cid, LOG, tmp_path / "log")


def test_podman_runs_the_readme_command(podman, tmp_path):
    # A mounted configuration and web configuration and --stat_url after the image name, which
    # replaces the default arguments: the configuration is still read from its default path.
    port = free_port()
    config = tmp_path / "marlquist.yaml"
    config.write_text(f"address: 127.0.0.1\nport: {port}\nhealth_endpoints: true\n"
                      f"log:\n  level: info\n"
                      "web_config_file: /etc/halvorn/web-config.yml\n")
    web = tmp_path / "web-config.yml"
    web.write_text(f"basic_auth_users:\n  scraper: '{bcrypt_hash('s3cret', cost=4)}'\n")
    for f in (config, web):
        f.chmod(0o644)
    with StubUpstream("good") as stub:
        cid, pid = podman.start(
            ["--network=host", "-v", f"{config}:/etc/halvorn/marlquist.yaml:ro",
             "-v", f"{web}:/etc/halvorn/web-config.yml:ro"], [f"--stat_url={stub.url()}"])
        assert wait_for(lambda: port_open(port), timeout=30), podman("logs", cid).stderr
        refused = get(port, "/metrics")
        answers = {path: get(port, path, auth="scraper:s3cret") for path in ENDPOINTS}
        code, output = podman.stop(cid)
    assert refused[0] == 401, refused
    check_answers(answers)
    assert code == 0, output
    # No log_path in the mounted file: the default path is writable by the image's user too.
    assert LOG_FAILED not in output


def test_image_root_runs_under_chroot(tmp_path):
    # The same root without a container runtime: a network namespace of its own, the image's
    # user, command and default arguments. A copy, so that the log lands in this test's folder.
    root = tmp_path / "root"
    subprocess.run(["cp", "-a", str(IMAGE_ROOT), str(root)], check=True, timeout=120)
    report = probe(["unshare", "--net", "--"],
                   ["--lo", "--", "chroot", f"--userspec={UID}:{UID}", f"--groups={UID}", str(root),
                    *COMMAND])
    check_answers(report["answers"])
    assert report["uid"] == UID, report
    assert report["exit"] == 0, report
    assert LOG_FAILED not in report["output"]
    assert STOPPED in (root / LOG).read_text()
