"""Where every line of a run lands, and rotation under a scrape load."""
import re
import threading
import urllib.request

from harness import Exporter, StubStatServer

LINE = re.compile(r"^\[(ERROR|WARNING|INFO|DEBUG)\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)"
                  r"  \[/[^\]]+:\d+\]:  ")


def test_start_to_stop_sequence():
    with StubStatServer(b"<rtmp></rtmp>") as stub:
        ex = Exporter(stat_url=stub.url(), log_level="info").start()
        with urllib.request.urlopen(ex.url(), timeout=5) as r:
            r.read()
        assert ex.stop() == 0
    stderr = ex.stderr().splitlines()
    assert stderr == ['level=info msg="marlquist version: 1.0.0\\n"',
                      f'level=info msg="Loaded config file from: {ex.config_path}"',
                      'level=info msg="CommonConfig file loaded"']
    lines = ex.log().splitlines()
    assert all(LINE.match(l) for l in lines), lines
    messages = [l.split("]:  ", 1)[1] for l in lines]
    assert messages == [
        f"Server is running on 127.0.0.1:{ex.port}",
        "Using command-line parameters to override configuration parameters",
        "marlquist sucessfully setup. SetUp running.",
        "Runing  marlquist",
        "statURL must use HTTPS",
        "service received signal: terminated",
        "Stopping Server",
        "Shutting down server...",
        "Server gracefully stopped",
        "Exit exporter server completed",
    ], messages
    assert lines[4].startswith("[WARNING] ")


def test_tiny_max_size_rotates_cleanly_under_load():
    doc = b"<rtmp><uptime>1</uptime></rtmp>"
    with StubStatServer(doc) as stub:
        ex = Exporter(stat_url=stub.url(), max_size="200").start()

        def scrape(n):
            for _ in range(n):
                with urllib.request.urlopen(ex.url(), timeout=10) as r:
                    r.read()
        threads = [threading.Thread(target=scrape, args=(25,)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert ex.stop() == 0
    files = sorted(p.name for p in ex.log_path.parent.iterdir())
    assert files == ["marlquist.log"] + [f"marlquist.log.{i}" for i in range(1, 5)], files
    for name in files:
        text = (ex.log_path.parent / name).read_text()
        assert text.endswith("\n"), name
        for line in text.splitlines():
            assert LINE.match(line) or line.startswith("<rtmp>") or line == "", (name, line)
    assert "Failed to write to log" not in ex.stderr()
