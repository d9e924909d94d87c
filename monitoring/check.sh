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
         "nginx_rtmp_clients", "nginx_rtmp_stream_bandwidth_bytes_per_second",
         # exporter_metrics: true
         "nginx_rtmp_up",
         # stream_details: true
         "nginx_rtmp_stream_received_bytes_total", "nginx_rtmp_stream_sent_bytes_total",
         "nginx_rtmp_stream_publishers", "nginx_rtmp_stream_players",
         "nginx_rtmp_stream_uptime_seconds", "nginx_rtmp_stream_info",
         "nginx_rtmp_stream_video_width_pixels", "nginx_rtmp_stream_video_height_pixels",
         "nginx_rtmp_stream_video_frame_rate", "nginx_rtmp_stream_audio_channels",
         "nginx_rtmp_stream_audio_sample_rate_hertz"}
for p in d["panels"]:
    for t in p["targets"]:
        for name in re.findall(r"\b(?:nginx_rtmp_\w+|exporter_status)\b", t["expr"]):
            assert name in known, (p["title"], name)
print("dashboard: %d panels OK" % len(d["panels"]))
PY
