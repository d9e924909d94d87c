#!/usr/bin/env bash
# Checks the Prometheus rules and their unit tests, and that the dashboard is valid JSON that
# only queries metrics marlquist exposes (or the rules record).
set -euo pipefail
cd "$(dirname "$0")"
promtool check rules marlquist.rules.yml
(cd tests && promtool test rules marlquist.rules.test.yml)
python3 - <<'PY'
import json, re
d = json.load(open("grafana-dashboard.json"))
known = {"exporter_status", "nginx_rtmp_uptime_seconds", "nginx_rtmp_accepted_connections_total",
         "nginx_rtmp_bandwidth_in_bytes_per_second", "nginx_rtmp_bytes_in_total",
         "nginx_rtmp_bandwidth_out_bytes_per_second", "nginx_rtmp_bytes_out_total",
         "nginx_rtmp_clients", "nginx_rtmp_stream_bandwidth_bytes_per_second"}
for p in d["panels"]:
    for t in p["targets"]:
        for name in re.findall(r"\b(?:nginx_rtmp_\w+|exporter_status)\b", t["expr"]):
            assert name in known, (p["title"], name)
print("dashboard: %d panels OK" % len(d["panels"]))
PY
