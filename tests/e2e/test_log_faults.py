"""The log file's ground moves under a running process: its directory is removed, its path
becomes a directory, its disk fills up. Lines are lost only while the cause lasts, each lost
line is reported once on standard error, and logging resumes by itself."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import Exporter, StubStatServer, scrape

HTTPS_WARNING = "]:  statURL must use HTTPS"
FAILED = "Failed to write to log, "


def scrapes(ex, n):
    for _ in range(n):
        scrape(ex)


def warnings(ex):
    """The per-scrape warning lines now in the log file."""
    return ex.log().count(HTTPS_WARNING)


def failures(ex):
    return [l for l in ex.stderr().splitlines() if l.startswith(FAILED)]


@pytest.fixture
def exporter():
    # At warn level every scrape logs exactly one line: the plain-HTTP warning.
    with StubStatServer(b"<rtmp></rtmp>") as stub, \
            Exporter(stat_url=stub.url(), log_level="warn") as ex:
        yield ex


def test_removed_log_directory_is_made_again(exporter):
    ex = exporter
    scrapes(ex, 2)
    assert warnings(ex) == 2
    shutil.rmtree(ex.log_path.parent)
    scrapes(ex, 3)
    # The next line notices that its file is gone and starts a new one where it was.
    assert ex.log_path.exists()
    assert warnings(ex) == 3, ex.log()
    assert failures(ex) == []


def test_log_path_replaced_by_a_directory(exporter):
    ex = exporter
    scrape(ex)
    ex.log_path.unlink()
    ex.log_path.mkdir()
    scrapes(ex, 3)
    lost = failures(ex)
    assert lost == [f"{FAILED}open {ex.log_path}: is a directory"] * 3, ex.stderr()
    ex.log_path.rmdir()
    scrapes(ex, 2)
    assert warnings(ex) == 2, ex.log()
    assert len(failures(ex)) == 3


@pytest.fixture
def small_disk():
    where = Path(tempfile.mkdtemp(prefix="mq-tmpfs-"))
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(where)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        where.rmdir()
        pytest.skip(f"cannot mount a tmpfs here ({mounted.stderr.strip()}); full-disk case "
                    "not run")
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)], capture_output=True, timeout=10)
        where.rmdir()


def fill(disk):
    """Fills the file system to the last byte; returns the filler's path."""
    filler = disk / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        for size in (65536, 4096, 1):
            try:
                while os.write(fd, b"\0" * size) == size:
                    pass
            except OSError:
                pass
    finally:
        os.close(fd)
    return filler


def test_full_disk_loses_lines_only_while_full(small_disk):
    with StubStatServer(b"<rtmp></rtmp>") as stub:
        ex = Exporter(stat_url=stub.url(), log_level="warn")
        ex.log_path = small_disk / "log" / "marlquist.log"
        ex.config_path.write_text(ex.config_path.read_text().replace(
            str(ex.dir / "log" / "marlquist.log"), str(ex.log_path)))
        with ex:
            scrape(ex)
            assert warnings(ex) == 1
            filler = fill(small_disk)
            # The log file's last page may still have room for a few lines; then it is full.
            for n in range(1, 101):
                scrape(ex)
                if failures(ex):
                    break
            scrapes(ex, 3)
            lost = failures(ex)
            assert lost == [f"{FAILED}write {ex.log_path}: no space left on device"] * 4, lost
            kept = warnings(ex)
            assert kept == n, ex.log()
            os.remove(filler)
            scrapes(ex, 2)
            assert warnings(ex) == kept + 2, ex.log()
            assert len(failures(ex)) == 4
            # What was written around the gap is whole lines only.
            assert all(l.startswith("[") for l in ex.log().splitlines()), ex.log()
