"""The secured endpoint from outside: TLS, client certificates and basic auth configured by an
exporter-toolkit web configuration file, against curl, Python's ssl, sslscan and Prometheus."""
import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from harness import FIXTURES, Exporter, StubStatServer, port_open, raw_request, wait_for
from peers import Prometheus, have
from tls_pki import Pki, bcrypt_hash

pytestmark = pytest.mark.skipif(not have("openssl", "curl", "htpasswd"),
                                reason="needs openssl, curl and htpasswd")

DOC = (FIXTURES / "nginx-rtmp" / "stat-01-one-stream-one-publisher.xml").read_bytes()
STREAM_GAUGE = "nginx_rtmp_stream_bandwidth_bytes_per_second"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    p = Pki(tmp_path_factory.mktemp("pki"))
    p.issue("server", "IP:127.0.0.1,DNS:localhost", rsa=True)
    p.issue("server2", "IP:127.0.0.1,DNS:localhost")
    p.issue("scraper", "DNS:scraper.test,email:ops@scraper.test")
    p.issue("intruder", "DNS:intruder.test")
    p.issue("foreign", "DNS:scraper.test", ca="other-ca")
    p.password_hash = bcrypt_hash("s3cret")
    return p


def exporter(web_yaml, args=(), stat_url=None):
    ex = Exporter(args=args, stat_url=stat_url)
    web = ex.dir / "web.yml"
    web.write_text(web_yaml)
    ex.config_path.write_text(ex.config_path.read_text() + f"web_config_file: {web}\n")
    ex.web = web
    return ex


def replace(path, text):
    """Writes a file whole, under a new inode, as configuration tools do."""
    tmp = path.with_suffix(".new")
    tmp.write_text(text)
    os.replace(tmp, path)


def tls_yaml(pki, extra=""):
    return (f"tls_server_config:\n  cert_file: {pki.path('server.pem')}\n"
            f"  key_file: {pki.path('server.key')}\n" + extra)


def users_yaml(pki, password_hash=None):
    return f"basic_auth_users:\n  scraper: '{password_hash or pki.password_hash}'\n"


def curl(url, *args):
    """Returns curl's exit status, the HTTP status (0 when none) and the answer with its head."""
    p = subprocess.run(["curl", "-sS", "-i", "--max-time", "20", "-w", "\n%{http_code}",
                        *args, url], capture_output=True, timeout=40)
    out = p.stdout.decode("utf-8", "replace")
    text, _, code = out.rpartition("\n")
    return p.returncode, int(code or 0), text


def https(ex, path="/metrics"):
    return f"https://127.0.0.1:{ex.port}{path}"


def test_tls_and_basic_auth_with_curl(pki):
    web = (tls_yaml(pki) + users_yaml(pki) +
           "http_server_config:\n  headers:\n    X-Frame-Options: deny\n")
    args = ["--use_ratelimit", "--rate_limit_size=2", "--rate_limit_interval=1h"]
    with StubStatServer(DOC) as stub, exporter(web, args, stub.url()) as ex:
        ca = ["--cacert", str(pki.path("ca.pem"))]
        good = ca + ["-u", "scraper:s3cret"]
        assert f"[https://127.0.0.1:{ex.port}]" in ex.stdout()
        # The certificate is verified by the CA, and only by it.
        assert curl(https(ex), "-u", "scraper:s3cret")[0] == 60
        # Refused requests are answered before the rate limit and spend none of its tokens.
        for creds in ([], ["-u", "scraper:wrong"], ["-u", "nobody:s3cret"], ["-u", "scraper:"],
                      ["-H", "Authorization: Bearer abc"]):
            rc, code, text = curl(https(ex), *ca, *creds)
            assert (rc, code) == (0, 401), creds
            assert "\r\nwww-authenticate: basic\r\n" in text.lower()
            assert "x-frame-options: deny" in text.lower()
            assert text.endswith("Unauthorized\n")
        assert stub.count == 0
        for path, want in (("/", 401), ("/favicon.ico", 401), ("/nope", 401)):
            assert curl(https(ex, path), *ca)[1] == want, path
        for path, want in (("/", 200), ("/favicon.ico", 200), ("/nope", 404)):
            assert curl(https(ex, path), *good)[1] == want, path
        rc, code, text = curl(https(ex), *good)
        assert (rc, code) == (0, 200)
        assert STREAM_GAUGE in text and "x-frame-options: deny" in text.lower()
        assert curl(https(ex), *good)[1] == 200
        assert curl(https(ex), *good)[1] == 429
        assert stub.count == 2
        # Plain HTTP to the TLS port gets an answer it can read rather than silence.
        answer = raw_request(ex.port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        assert answer == (b"HTTP/1.0 400 Bad Request\r\n\r\n"
                          b"Client sent an HTTP request to an HTTPS server.\n")


def test_client_certificates(pki):
    web = tls_yaml(pki, f"  client_auth_type: RequireAndVerifyClientCert\n"
                        f"  client_ca_file: {pki.path('ca.pem')}\n"
                        f"  client_allowed_sans: [scraper.test]\n")
    with StubStatServer(DOC) as stub, exporter(web, stat_url=stub.url()) as ex:
        ca = ["--cacert", str(pki.path("ca.pem"))]

        def with_cert(name):
            return ["--cert", str(pki.path(f"{name}.pem")), "--key", str(pki.path(f"{name}.key"))]

        rc, code, text = curl(https(ex), *ca, *with_cert("scraper"))
        assert (rc, code) == (0, 200) and STREAM_GAUGE in text
        # No certificate, one whose names are not allowed, one from another CA: no answer.
        for creds in ([], with_cert("intruder"), with_cert("foreign")):
            rc, code, _ = curl(https(ex), *ca, *creds)
            assert rc != 0 and code == 0, creds
        assert stub.count == 1


def test_prometheus_scrapes_over_https(pki):
    if not have("prometheus"):
        pytest.skip("needs prometheus")
    web = tls_yaml(pki) + users_yaml(pki)
    with StubStatServer(DOC) as stub, exporter(web, stat_url=stub.url()) as ex:
        jobs = ""
        for job, password in (("good", "s3cret"), ("bad", "wrong")):
            jobs += f"""
  - job_name: {job}
    scheme: https
    tls_config:
      ca_file: {pki.path('ca.pem')}
    basic_auth:
      username: scraper
      password: {password}
    static_configs:
      - targets: ['127.0.0.1:{ex.port}']
"""
        with Prometheus(ex.port, scrape_configs=jobs) as prom:
            def query(expr):
                try:  # not ready yet while it starts
                    return prom.query(expr)
                except OSError:
                    return None

            def up(job):
                got = query(f'up{{job="{job}"}}')
                return got[0]["value"][1] if got else None

            assert wait_for(lambda: up("good") == "1" and up("bad") == "0", 60, 0.5), prom.logs()
            assert wait_for(lambda: query(f'{STREAM_GAUGE}{{job="good"}}'), 30, 0.5)
            assert query(f'{STREAM_GAUGE}{{job="bad"}}') == []


def test_tls_scan(pki):
    if not have("sslscan"):
        pytest.skip("needs sslscan")
    with exporter(tls_yaml(pki)) as ex:
        xml_path = ex.dir / "scan.xml"
        subprocess.run(["sslscan", "--no-colour", f"--xml={xml_path}", f"127.0.0.1:{ex.port}"],
                       check=True, timeout=180, stdout=subprocess.DEVNULL)
    test = ET.parse(xml_path).getroot().find("ssltest")
    protocols = {(p.get("type"), p.get("version")): p.get("enabled")
                 for p in test.iter("protocol")}
    assert protocols[("tls", "1.2")] == "1" and protocols[("tls", "1.3")] == "1"
    for old in (("ssl", "2"), ("ssl", "3"), ("tls", "1.0"), ("tls", "1.1")):
        assert protocols.get(old, "0") == "0", old
    ciphers = [(c.get("cipher"), c.get("strength")) for c in test.iter("cipher")]
    assert ciphers
    assert [c for c in ciphers if c[1] not in ("strong", "acceptable")] == []
    assert [c for c in ciphers if "CBC" in c[0] or c[0].endswith("-SHA") or "NULL" in c[0]] == []
    for comp in test.iter("compression"):
        assert comp.get("supported") == "0"
    for reneg in test.iter("renegotiation"):
        assert not (reneg.get("supported") == "1" and reneg.get("secure") != "1")


def served_certificate(port, cafile):
    ctx = ssl.create_default_context(cafile=str(cafile))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        with ctx.wrap_socket(s, server_hostname="127.0.0.1") as t:
            return t.getpeercert(binary_form=True)


def test_rotation_of_certificate_and_users(pki):
    # The certificate files are named relative to the web configuration file's folder.
    web = "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n" + users_yaml(pki)
    ex = exporter(web)
    (ex.dir / "cert.pem").write_bytes(pki.path("server.pem").read_bytes())
    (ex.dir / "key.pem").write_bytes(pki.path("server.key").read_bytes())
    with ex:
        ca = ["--cacert", str(pki.path("ca.pem"))]
        assert served_certificate(ex.port, pki.path("ca.pem")) == pki.der("server")
        replace(ex.dir / "key.pem", pki.path("server2.key").read_text())
        replace(ex.dir / "cert.pem", pki.path("server2.pem").read_text())
        assert wait_for(lambda: served_certificate(ex.port, pki.path("ca.pem")) == pki.der("server2"),
                        20, 0.2)
        assert curl(https(ex), *ca, "-u", "scraper:s3cret")[1] == 200
        replace(ex.web, web.replace(pki.password_hash, bcrypt_hash("n3w", cost=4)))
        assert wait_for(lambda: curl(https(ex), *ca, "-u", "scraper:s3cret")[1] == 401, 20, 0.2)
        assert curl(https(ex), *ca, "-u", "scraper:n3w")[1] == 200


def test_broken_file_at_start_and_while_running(pki):
    for web in ("tls_server_config:\n  cert_file: nope.pem\n  key_file: nope.key\n",
                "basic_auth_users:\n  scraper: plaintext\n", "unknown_key: 1\n"):
        ex = exporter(web).start(wait=False)
        code = ex.wait(30)
        assert code == 1, web
        assert not port_open(ex.port)
        assert "web config" in ex.stderr(), ex.stderr()
        ex.stop()
    with StubStatServer(DOC) as stub, exporter(users_yaml(pki), stat_url=stub.url()) as ex:
        good = ["-u", "scraper:s3cret"]
        url = f"http://127.0.0.1:{ex.port}"
        assert curl(url + "/metrics", *good)[1] == 200
        replace(ex.web, "basic_auth_users: [\n")
        for path in ("/metrics", "/", "/favicon.ico"):
            assert wait_for(lambda: curl(url + path, *good)[1] == 500, 20, 0.2), path
            assert curl(url + path)[1] == 500
        assert stub.count == 1
        assert ex.log().count("Unable to use web config file") == 1
        replace(ex.web, users_yaml(pki))
        assert wait_for(lambda: curl(url + "/metrics", *good)[1] == 200, 20, 0.2)
        assert curl(url + "/metrics")[1] == 401


def open_silent(port, count):
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        conns.append(s)
    return conns


def test_half_open_handshakes(pki):
    with StubStatServer(DOC) as stub, exporter(tls_yaml(pki), stat_url=stub.url()) as ex:
        ca = ["--cacert", str(pki.path("ca.pem"))]
        silent = open_silent(ex.port, 200)
        try:
            for _ in range(3):
                assert curl(https(ex), *ca)[1] == 200
            # Each one is closed by the exporter once its handshake time is over; 30 s is only a
            # guard against a hang.
            end = time.monotonic() + 30
            for conn in silent:
                conn.settimeout(max(0.1, end - time.monotonic()))
                assert conn.recv(1) == b""
        finally:
            for conn in silent:
                conn.close()
        silent = open_silent(ex.port, 200)
        try:
            assert curl(https(ex), *ca)[1] == 200
            ex.signal(signal.SIGTERM)
            assert ex.wait(30) == 0
        finally:
            for conn in silent:
                conn.close()
    # A stop that had to cut connections off at its deadline would say so.
    assert "Server gracefully stopped" in ex.log()
    assert "Server shutdown timed out" not in ex.log()


def test_weakened_protection_is_refused_until_restart(pki):
    with StubStatServer(DOC) as stub, exporter(users_yaml(pki), stat_url=stub.url()) as ex:
        good = ["-u", "scraper:s3cret"]
        url = f"http://127.0.0.1:{ex.port}/metrics"
        assert curl(url, *good)[1] == 200
        # Emptied in place, as `: > web.yml` or a writer that is not atomic leaves it.
        ex.web.write_text("")
        assert wait_for(lambda: curl(url)[1] == 500, 20, 0.2)
        assert curl(url, *good)[1] == 500
        replace(ex.web, "basic_auth_users:\n")
        # The file is looked at when a request comes.
        assert wait_for(lambda: curl(url)[1] == 500 and "removing them needs a restart" in ex.log(),
                        20, 0.2)
        assert ex.log().count("Unable to use web config file") == 2
        assert stub.count == 1
        replace(ex.web, users_yaml(pki))
        assert wait_for(lambda: curl(url, *good)[1] == 200, 20, 0.2)
        assert curl(url)[1] == 401
        assert "Web config file is usable again" in ex.log()


def test_two_authorization_headers_are_refused(pki):
    with StubStatServer(DOC) as stub, exporter(users_yaml(pki), stat_url=stub.url()) as ex:
        auth = b"Authorization: Basic c2NyYXBlcjpzM2NyZXQ=\r\n"  # scraper:s3cret
        one = raw_request(ex.port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + auth +
                          b"Connection: close\r\n\r\n")
        assert one.startswith(b"HTTP/1.1 200 "), one[:100]
        for other in (auth, b"Authorization: Basic bWFsbG9yeTp4\r\n"):
            two = raw_request(ex.port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + auth + other +
                              b"Connection: close\r\n\r\n")
            assert two.startswith(b"HTTP/1.1 400 "), two[:100]
        assert stub.count == 1


def guess(port, results, i):
    """One wrong password on a connection of its own; records the status and Retry-After."""
    try:
        answer = raw_request(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                             b"Authorization: Basic c2NyYXBlcjp3cm9uZw==\r\n\r\n", timeout=60)
        head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        status = int(head[0].split(" ")[1]) if head and head[0].startswith("HTTP/1.1 ") else 0
        results[i] = (status, any(h.lower() == "retry-after: 1" for h in head[1:]))
    except OSError:
        results[i] = (0, False)


def test_guessing_clients_wait_in_a_short_line_and_are_logged_per_address(pki):
    # Cost 12: each run takes long enough that 40 clients sent at once find the line full.
    users = users_yaml(pki, bcrypt_hash("s3cret", cost=12))
    clients = 40
    with StubStatServer(DOC) as stub, exporter(users, stat_url=stub.url()) as ex:
        good = ["-u", "scraper:s3cret"]
        url = f"http://127.0.0.1:{ex.port}/metrics"
        assert curl(url, *good)[1] == 200
        results = [None] * clients
        threads = [threading.Thread(target=guess, args=(ex.port, results, i))
                   for i in range(clients)]
        for t in threads:
            t.start()
        # The cached success needs no bcrypt run: it is answered while the guesses wait.
        assert curl(url, *good)[1] == 200
        for t in threads:
            t.join(120)
        statuses = [r[0] for r in results]
        # The run in progress and the four behind it are checked; the rest are refused at once.
        assert sorted(set(statuses)) == [401, 503], statuses
        assert statuses.count(401) >= 5, statuses
        assert all(retry for status, retry in results if status == 503), results
        assert all(not retry for status, retry in results if status == 401), results
        assert stub.count == 2
        # One line for the address at its first failure; the later ones wait for the next line,
        # due a minute after it.
        lines = [l for l in ex.log().splitlines() if "Failed basic auth logins from" in l]
        assert 1 <= len(lines) < statuses.count(401), lines
        assert lines[0].endswith("Failed basic auth logins from 127.0.0.1: 1 "
                                 "(one line per address per 60s)"), lines
