"""The shipped Prometheus rules, their unit tests and the dashboard."""
import shutil
import subprocess

import pytest

from harness import ROOT


@pytest.mark.skipif(not shutil.which("promtool"), reason="promtool not installed")
def test_rules_and_dashboard_check():
    r = subprocess.run([str(ROOT / "monitoring" / "check.sh")], capture_output=True, timeout=120)
    assert r.returncode == 0, (r.stdout + r.stderr).decode()
