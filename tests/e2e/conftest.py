"""Shared by the end-to-end tests: the helpers' import path, and one temporary directory per
run that holds every file the tests and their peers write. A run that passes removes it; a
failed run keeps it, with the logs, for a look."""
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

_run_dir = None


@pytest.hookimpl(tryfirst=True)  # before pytest reads --basetemp for tmp_path
def pytest_configure(config):
    global _run_dir
    _run_dir = tempfile.mkdtemp(prefix="mq-e2e-run-")
    tempfile.tempdir = _run_dir
    if config.option.basetemp is None:
        config.option.basetemp = os.path.join(_run_dir, "tmp_path")


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0:
        shutil.rmtree(_run_dir, ignore_errors=True)


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if exitstatus != 0:
        terminalreporter.write_line(f"test files kept in {_run_dir}")
