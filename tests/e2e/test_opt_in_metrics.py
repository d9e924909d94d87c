"""The opt-in figures (exporter_metrics, stream_details) against a real NGINX-RTMP server with
ffmpeg publishing a known source and one player, then with the server stopped."""
import os
import re
import shutil
import subprocess
import time

import pytest

from harness import Exporter, sample, scrape, wait_for
from peers import NginxRtmp, end, have, play, publish

pytestmark = pytest.mark.skipif(
    not (have("nginx", "ffmpeg") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")),
    reason="nginx with the RTMP module and ffmpeg are needed")

SWITCHES = "exporter_metrics: true\nstream_details: true\n"
NEW_FAMILIES = re.compile(
    r"(nginx_rtmp_(up|scrape_duration_seconds|scrape_errors_total|application_clients|"
    r"stream_(received_bytes_total|sent_bytes_total|uptime_seconds|publishers|players|"
    r"dropped_frames|av_sync_seconds|info|video_\w+|audio_\w+))|marlquist_build_info|process_\w+)"
    r"[ {]")


def new_families_only(body):
    """The HELP, TYPE and sample lines of the new families."""
    return "".join(line + "\n" for line in body.splitlines()
                   if NEW_FAMILIES.match(re.sub(r"^# (HELP|TYPE) ", "", line)))


def test_known_source_then_server_stopped(tmp_path):
    cam = '{application="live",stream="cam"}'
    with NginxRtmp() as nginx:
        publisher = publish(nginx.rtmp_url("cam"), tmp_path / "pub.log", size="320x240", rate=25,
                            sample_rate=44100, channels=2)
        player = None
        try:
            assert wait_for(lambda: "<width>" in nginx.stat(), 20, 0.2), nginx.stat()
            player = play(nginx.rtmp_url("cam"))
            launched = time.time()
            with Exporter(stat_url=nginx.stat_url(), log_level="info", extra_yaml=SWITCHES) as ex:
                def one_player():
                    body = scrape(ex)
                    return body if sample(body, "nginx_rtmp_stream_players", cam) == 1 else None
                body = wait_for(one_player, 20, 0.3)
                assert body, scrape(ex)

                assert sample(body, "nginx_rtmp_up") == 1
                assert sample(body, "nginx_rtmp_stream_publishers", cam) == 1
                assert sample(body, "nginx_rtmp_application_clients", '{application="live"}') == 2
                media = {"nginx_rtmp_stream_video_width_pixels": 320,
                         "nginx_rtmp_stream_video_height_pixels": 240,
                         "nginx_rtmp_stream_video_frame_rate": 25,
                         "nginx_rtmp_stream_audio_channels": 2,
                         "nginx_rtmp_stream_audio_sample_rate_hertz": 44100}
                for name, want in media.items():
                    assert sample(body, name, cam) == want, name
                info = re.search(r'^nginx_rtmp_stream_info\{application="live",audio_codec="AAC",'
                                 r'audio_profile="[^"]*",stream="cam",video_codec="H264",'
                                 r'video_profile="[^"]*"\} 1$', body, re.M)
                assert info, body
                assert sample(body, "nginx_rtmp_stream_uptime_seconds", cam) > 0
                assert 0 <= sample(body, "nginx_rtmp_stream_av_sync_seconds", cam) < 60
                assert sample(body, "nginx_rtmp_stream_dropped_frames", cam) >= 0
                # Speed is for the benchmarks. Here only the order of events: the exporter's
                # fetch and decode happen inside this request, so the figure it reports lies
                # within the request's own span (both clocks are the monotonic one).
                began = time.monotonic()
                timed = scrape(ex)
                span = time.monotonic() - began
                assert 0 < sample(timed, "nginx_rtmp_scrape_duration_seconds") <= span
                assert re.search(r'^marlquist_build_info\{revision="[^"]+",version="1\.0\.0"\} 1$',
                                 body, re.M), body

                received = sample(body, "nginx_rtmp_stream_received_bytes_total", cam)
                sent = sample(body, "nginx_rtmp_stream_sent_bytes_total", cam)
                # NGINX-RTMP refreshes its byte counts about once a second.
                later = wait_for(lambda: (lambda b: b if sample(
                    b, "nginx_rtmp_stream_received_bytes_total", cam) > received and sample(
                    b, "nginx_rtmp_stream_sent_bytes_total", cam) > sent else None)(scrape(ex)),
                    10, 0.3)
                assert later, scrape(ex)

                if shutil.which("promtool"):
                    new = new_families_only(later)
                    r = subprocess.run(["promtool", "check", "metrics"], input=new.encode(),
                                       capture_output=True, timeout=30)
                    assert r.returncode == 0 and not r.stdout and not r.stderr, (r, new)

                end(publisher)
                end(player)
                player = None
                nginx.stop()
                body = scrape(ex)
                assert sample(body, "nginx_rtmp_up") == 0
                errors = '{{cause="{}"}}'
                first = sample(body, "nginx_rtmp_scrape_errors_total", errors.format("request"))
                assert first >= 1
                body = scrape(ex)
                assert sample(body, "nginx_rtmp_scrape_errors_total",
                              errors.format("request")) == first + 1
                for cause in ["status", "body", "decode"]:
                    assert sample(body, "nginx_rtmp_scrape_errors_total",
                                  errors.format(cause)) == 0, cause
                assert 'stream="cam"' not in body
                assert sample(body, "exporter_status") == 1
                assert sample(body, "process_resident_memory_bytes") > 0
                assert sample(body, "process_open_fds") >= 3
                # Between the launch and now; the boot time it is counted from is whole seconds.
                assert launched - 1 <= sample(body, "process_start_time_seconds") <= time.time() + 1
                assert sample(body, "process_cpu_seconds_total") >= 0
                assert "Error fetching NGINX-RTMP status" in ex.stdout()
        finally:
            end(publisher)
            end(player)
