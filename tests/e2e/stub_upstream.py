"""A raw-socket loopback statistics server that misbehaves on purpose.

Each request is answered by one behaviour, picked by `behaviour(n)` where n counts requests
from 0 over all connections, so a test can make the first fetch hang while later ones are
answered. Every connection thread is bounded in time by `limit` seconds and by
the stub's stop event; every socket is closed when the stub stops.
"""
import socket
import threading
import time

GOOD_DOC = b"<rtmp><uptime>7</uptime><naccepted>3</naccepted></rtmp>"


def response_head(status=200, length=None, extra=b""):
    reason = {200: b"OK", 301: b"Moved Permanently", 302: b"Found"}.get(status, b"Other")
    head = b"HTTP/1.1 %d %s\r\nContent-Type: text/xml\r\n" % (status, reason)
    if length is not None:
        head += b"Content-Length: %d\r\n" % length
    return head + extra + b"\r\n"


class StubUpstream:
    """Modes (names used by the tests):
    refuse        nothing listens (the port is bound and closed again)
    hang          accepts, reads the request, never answers
    drip          answers the head of a 64-byte body, then one byte per second
    delay:S       answers the good document after S seconds
    redirect_loop every path redirects to itself
    redirects:N   /stat redirects through N hops before the good document
    huge:BYTES    a well-formed document of BYTES bytes made on the fly (filler in a skipped element)
    nesting:BYTES <rtmp> and then "<a>" never closed, BYTES bytes in all
    longname:BYTES  one active stream whose name is BYTES bytes long
    longtag:BYTES an element whose name is BYTES bytes long
    streams:N     a document of N active streams, length unknown (the connection closes)
    laughs        a billion-laughs document
    garbage       random bytes with a 200 status
    truncated     a document that ends mid-element (complete Content-Length)
    cut           a Content-Length larger than what is sent, then the connection closes
    good          the good document at once
    """

    def __init__(self, mode="good", behaviour=None, limit=15.0):
        self.mode = mode
        self.behaviour = behaviour or (lambda n: self.mode)
        self.limit = limit
        self.count = 0  # connections accepted
        self.paths = []
        self.sent = 0
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._conns = []
        self._threads = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        if mode == "refuse":
            self.sock.close()
            self.sock = None
        else:
            self.sock.listen(128)
            self.sock.settimeout(0.2)

    def url(self, path="/stat"):
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        if self.sock is not None:
            t = threading.Thread(target=self._accept_loop, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(5)
        if self.sock is not None:
            self.sock.close()

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.count += 1
                self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _wait(self, seconds):
        """Sleeps unless the stub stops; True when the whole time passed."""
        return not self.stopping.wait(seconds)

    def _read_head(self, conn):
        data = b""
        end = time.monotonic() + self.limit
        conn.settimeout(0.5)
        while b"\r\n\r\n" not in data and time.monotonic() < end and not self.stopping.is_set():
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return None
            data += chunk
        if b"\r\n\r\n" not in data:
            return None
        return data.split(b" ", 2)[1].decode()

    def _serve(self, conn):
        try:
            # Several requests may arrive on one kept-alive connection.
            while not self.stopping.is_set():
                path = self._read_head(conn)
                if path is None:
                    return
                with self._lock:
                    mode = self.behaviour(len(self.paths))
                    self.paths.append(path)
                conn.settimeout(self.limit)
                if not self._answer(conn, mode, path):
                    return
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _send(self, conn, data):
        conn.sendall(data)
        self.sent += len(data)

    def _answer(self, conn, mode, path):
        """Acts out one answer; False when the connection is to be closed."""
        name, _, arg = mode.partition(":")
        if name == "good":
            self._send(conn, response_head(200, len(GOOD_DOC)) + GOOD_DOC)
            return True
        if name == "hang":
            self._wait(self.limit)
            return False
        if name == "delay":
            if not self._wait(float(arg)):
                return False
            self._send(conn, response_head(200, len(GOOD_DOC)) + GOOD_DOC)
            return True
        if name == "drip":
            body = b"<rtmp>" + b" " * 51 + b"</rtmp>"
            self._send(conn, response_head(200, len(body)))
            for i in range(len(body)):
                if not self._wait(1.0):
                    return False
                self._send(conn, body[i:i + 1])
            return True
        if name == "redirect_loop":
            self._send(conn, response_head(302, 0, b"Location: " + path.encode() + b"\r\n"))
            return True
        if name == "redirects":
            hops = int(arg)
            step = int(path.rsplit("/", 1)[1]) if path.startswith("/hop/") else 0
            if step < hops:
                where = b"/hop/%d" % (step + 1)
                self._send(conn, response_head(302, 0, b"Location: " + where + b"\r\n"))
            else:
                self._send(conn, response_head(200, len(GOOD_DOC)) + GOOD_DOC)
            return True
        if name == "huge":
            self._send_huge(conn, int(arg))
            return True
        if name == "nesting":
            self._send_nesting(conn, int(arg))
            return True
        if name == "longtag":
            head, tail = b"<rtmp><", b"/></rtmp>"
            total = len(head) + int(arg) + len(tail)
            self._send(conn, response_head(200, total))
            self._send_pieces(conn, head, total, b"n", tail)
            return True
        if name == "longname":
            self._send_long_name(conn, int(arg))
            return True
        if name == "streams":
            self._send_streams(conn, int(arg))
            return False
        if name == "laughs":
            body = laughs_document()
        elif name == "garbage":
            body = bytes((i * 7919 + 13) % 256 for i in range(4096))
        elif name == "truncated":
            body = b"<rtmp><uptime>5</uptime><server><application><name>li"
        elif name == "cut":
            self._send(conn, response_head(200, 1000) + b"<rtmp><uptime>5</uptime>")
            return False
        else:
            raise ValueError(mode)
        self._send(conn, response_head(200, len(body)) + body)
        return True

    def _send_huge(self, conn, size):
        head = b"<rtmp><uptime>9</uptime><filler>"
        tail = b"</filler></rtmp>"
        self._send(conn, response_head(200, size) + head)
        left = size - len(head) - len(tail)
        chunk = (b"<x>" + b"a" * 1017 + b"</x>") * 1024  # 1 MiB of well-formed filler
        while left > 0 and not self.stopping.is_set():
            piece = chunk if left >= len(chunk) else b"b" * left
            self._send(conn, piece)
            left -= len(piece)
        self._send(conn, tail)

    def _send_pieces(self, conn, head, size, filler, tail=b""):
        """head, then `filler` repeated up to `size` bytes in all (cut to fit), then tail."""
        self._send(conn, head)
        left = size - len(head) - len(tail)
        chunk = filler * max(1, (1 << 20) // len(filler))
        while left > 0 and not self.stopping.is_set():
            piece = chunk[:left]
            self._send(conn, piece)
            left -= len(piece)
        self._send(conn, tail)

    def _send_nesting(self, conn, size):
        self._send(conn, response_head(200, size))
        self._send_pieces(conn, b"<rtmp>", size, b"<a>")

    def _send_long_name(self, conn, size):
        head = (b"<rtmp><uptime>9</uptime><server><application><name>app</name><live>"
                b"<stream><name>")
        tail = b"</name><active/></stream></live></application></server></rtmp>"
        total = len(head) + size + len(tail)
        self._send(conn, response_head(200, total))
        self._send_pieces(conn, head, total, b"n", tail)

    def _send_streams(self, conn, count):
        self._send(conn, b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n"
                   b"<rtmp><uptime>9</uptime><server><application><name>app</name><live>")
        batch = 10_000
        for start in range(0, count, batch):
            if self.stopping.is_set():
                return
            self._send(conn, b"".join(
                b"<stream><name>s%d</name><bw_in>1</bw_in><bw_out>2</bw_out><bw_audio>3"
                b"</bw_audio><bw_video>4</bw_video><client/><active/></stream>" % i
                for i in range(start, min(count, start + batch))))
        self._send(conn, b"</live></application></server></rtmp>")


def laughs_document(levels=10):
    decls = [b'<!ENTITY lol0 "lol">']
    for i in range(1, levels):
        refs = b"".join(b"&lol%d;" % (i - 1) for _ in range(10))
        decls.append(b'<!ENTITY lol%d "%s">' % (i, refs))
    return (b'<?xml version="1.0"?>\n<!DOCTYPE rtmp [\n' + b"\n".join(decls) + b"\n]>\n"
            b"<rtmp><uptime>1</uptime><nginx_version>&lol%d;</nginx_version></rtmp>" % (levels - 1))
