"""The time limits of waiting connections and the order of authentication and body, from
outside: held connections are closed by the exporter (its FIN, read by the client), never by a
client timer, while scrapes with credentials are answered throughout."""
import base64
import socket
import ssl

import pytest

from harness import FIXTURES, Exporter, StubStatServer
from peers import have
from tls_pki import Pki, bcrypt_hash

pytestmark = pytest.mark.skipif(not have("openssl", "htpasswd"), reason="needs openssl, htpasswd")

DOC = (FIXTURES / "nginx-rtmp" / "stat-01-one-stream-one-publisher.xml").read_bytes()
AUTH = "Authorization: Basic " + base64.b64encode(b"scraper:s3cret").decode()
SCRAPE = f"GET /metrics HTTP/1.1\r\nHost: a\r\n{AUTH}\r\n\r\n".encode()
# Only against a server without limits: far more one-second rounds than the 10 s head limit.
MAX_ROUNDS = 60


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    p = Pki(tmp_path_factory.mktemp("pki"))
    p.issue("server", "IP:127.0.0.1,DNS:localhost")
    p.password_hash = bcrypt_hash("s3cret")
    return p


def secured(pki, stub, tls):
    ex = Exporter(stat_url=stub.url(), log_level="info")
    web = ex.dir / "web.yml"
    text = f"basic_auth_users:\n  scraper: '{pki.password_hash}'\n"
    if tls:
        text = (f"tls_server_config:\n  cert_file: {pki.path('server.pem')}\n"
                f"  key_file: {pki.path('server.key')}\n") + text
    web.write_text(text)
    ex.config_path.write_text(ex.config_path.read_text() + f"web_config_file: {web}\n")
    return ex


def connect(port, tls, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if not tls:
        return s
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(s)


def closed_by_server(s):
    """True once the server has ended the connection: a FIN (or its TLS closing alert) or a
    reset; False while it is still open after a second."""
    s.settimeout(1)
    try:
        return s.recv(4096) == b""
    except (socket.timeout, ssl.SSLWantReadError):
        return False
    except (ConnectionError, ssl.SSLError):
        return True


def scrape(port, tls):
    with connect(port, tls) as s:
        s.sendall(SCRAPE)
        data = b""
        while b"exporter_status" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.split(b" ", 2)[1] if data.startswith(b"HTTP/1.1 ") else data


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_silent_half_and_trickling_connections_are_cut(pki, tls):
    with StubStatServer(DOC) as stub, secured(pki, stub, tls) as ex:
        held = {"silent": [], "half a head": [], "trickling": []}
        for _ in range(10):
            held["silent"].append(connect(ex.port, tls))
            half = connect(ex.port, tls)
            half.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
            held["half a head"].append(half)
            trickle = connect(ex.port, tls)
            trickle.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
            held["trickling"].append(trickle)
        open_ = {id(s) for group in held.values() for s in group}
        statuses = []
        for _ in range(MAX_ROUNDS):
            if not open_:
                break
            statuses.append(scrape(ex.port, tls))
            for s in held["trickling"]:
                if id(s) in open_:
                    try:
                        s.sendall(b"a")
                    except OSError:
                        pass
            for group in held.values():
                for s in group:
                    if id(s) in open_ and closed_by_server(s):
                        open_.discard(id(s))
        for group in held.values():
            for s in group:
                s.close()
        assert not open_, f"{len(open_)} of 30 still open after {MAX_ROUNDS} rounds"
        assert statuses and all(code == b"200" for code in statuses), statuses


@pytest.mark.parametrize("request_bytes", [
    b"POST /metrics HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n",
    b"POST /metrics HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
], ids=["announced", "chunked never ending"])
def test_no_body_is_read_before_authentication(pki, request_bytes):
    with StubStatServer(DOC) as stub, secured(pki, stub, True) as ex:
        with connect(ex.port, True) as s:
            s.sendall(request_bytes)
            answer = b""
            for _ in range(100):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        # The 401 first, no 100 Continue before it, then the server's close (recv gave b"").
        assert answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), answer
        assert b"100 Continue" not in answer
        assert b"\r\nConnection: close\r\n" in answer
        assert scrape(ex.port, True) == b"200"
