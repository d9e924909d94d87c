"""The opt-in figures (exporter_metrics, stream_details) against a real NGINX-RTMP server with
ffmpeg publishing a known source and one player, then with the server stopped. The scene runs
once; each behaviour is one case of the table below, checked against what the scene saw."""
import os
import re
import shutil
import subprocess
import time

import pytest

from harness import Exporter, sample, scrape, wait_for
from peers import NginxRtmp, end, have, play, publish
from procfs import cpu_seconds

pytestmark = pytest.mark.skipif(
    not (have("nginx", "ffmpeg") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")),
    reason="nginx with the RTMP module and ffmpeg are needed")

SWITCHES = "exporter_metrics: true\nstream_details: true\n"
NEW_FAMILIES = re.compile(
    r"(nginx_rtmp_(up|scrape_duration_seconds|scrape_errors_total|application_clients|"
    r"stream_(received_bytes_total|sent_bytes_total|uptime_seconds|publishers|players|"
    r"dropped_frames|av_sync_seconds|info|video_\w+|audio_\w+))|marlquist_build_info|process_\w+)"
    r"[ {]")
CAM = '{application="live",stream="cam"}'
ERRORS = '{{cause="{}"}}'


def new_families_only(body):
    """The HELP, TYPE and sample lines of the new families."""
    return "".join(line + "\n" for line in body.splitlines()
                   if NEW_FAMILIES.match(re.sub(r"^# (HELP|TYPE) ", "", line)))


def dropped_in(stat):
    """Frames dropped, summed over every client on NGINX's own page (one stream here)."""
    return sum(int(n) for n in re.findall(r"<dropped>(-?\d+)</dropped>", stat))


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    """What the exporter answered while the source played, and after the server stopped, with
    the figures read around those answers."""
    seen = {}
    with NginxRtmp() as nginx:
        publisher = publish(nginx.rtmp_url("cam"), tmp_path_factory.mktemp("pub") / "pub.log",
                            size="320x240", rate=25, sample_rate=44100, channels=2)
        player = None
        try:
            assert wait_for(lambda: "<width>" in nginx.stat(), 20, 0.2), nginx.stat()
            player = play(nginx.rtmp_url("cam"))
            seen["launched"] = time.time()
            with Exporter(stat_url=nginx.stat_url(), log_level="info", extra_yaml=SWITCHES) as ex:
                def one_player():
                    body = scrape(ex)
                    return body if sample(body, "nginx_rtmp_stream_players", CAM) == 1 else None
                body = wait_for(one_player, 20, 0.3)
                assert body, scrape(ex)
                seen["live"] = body

                # The dropped count and the process's CPU time only grow, so what the exporter
                # reports lies between the figures read just before and just after its answer.
                # Speed is for the benchmarks: the scrape duration is likewise checked against
                # the request's own span (both clocks are the monotonic one).
                dropped_before, cpu_before = dropped_in(nginx.stat()), cpu_seconds(ex.proc.pid)
                began = time.monotonic()
                seen["timed"] = scrape(ex)
                seen["span"] = time.monotonic() - began
                seen["dropped"] = (dropped_before, dropped_in(nginx.stat()))
                seen["cpu"] = (cpu_before, cpu_seconds(ex.proc.pid))

                received = sample(body, "nginx_rtmp_stream_received_bytes_total", CAM)
                sent = sample(body, "nginx_rtmp_stream_sent_bytes_total", CAM)

                def both_grew():
                    b = scrape(ex)
                    return b if (sample(b, "nginx_rtmp_stream_received_bytes_total", CAM)
                                 > received and
                                 sample(b, "nginx_rtmp_stream_sent_bytes_total", CAM) > sent) \
                        else None
                # NGINX-RTMP refreshes its byte counts about once a second.
                seen["later"] = wait_for(both_grew, 10, 0.3)

                end(publisher)
                end(player)
                player = None
                nginx.stop()
                seen["stopped"] = scrape(ex)
                seen["stopped_again"] = scrape(ex)
                seen["stopped_at"] = time.time()
                seen["stdout"] = ex.stdout()
        finally:
            end(publisher)
            end(player)
    return seen


def promtool_accepts(body):
    if not shutil.which("promtool"):
        pytest.skip("promtool is needed")
    new = new_families_only(body)
    r = subprocess.run(["promtool", "check", "metrics"], input=new.encode(),
                       capture_output=True, timeout=30)
    return r.returncode == 0 and not r.stdout and not r.stderr


def request_errors(body):
    return sample(body, "nginx_rtmp_scrape_errors_total", ERRORS.format("request"))


MEDIA = [("nginx_rtmp_stream_video_width_pixels", 320),
         ("nginx_rtmp_stream_video_height_pixels", 240),
         ("nginx_rtmp_stream_video_frame_rate", 25),
         ("nginx_rtmp_stream_audio_channels", 2),
         ("nginx_rtmp_stream_audio_sample_rate_hertz", 44100)]

# (name, check of what the scene saw); each check returns whether the behaviour held.
CASES = [
    # While the source plays.
    ("up", lambda s: sample(s["live"], "nginx_rtmp_up") == 1),
    ("one publisher", lambda s: sample(s["live"], "nginx_rtmp_stream_publishers", CAM) == 1),
    ("application clients",
     lambda s: sample(s["live"], "nginx_rtmp_application_clients", '{application="live"}') == 2),
] + [
    (name, lambda s, name=name, want=want: sample(s["live"], name, CAM) == want)
    for name, want in MEDIA
] + [
    ("stream info", lambda s: re.search(
        r'^nginx_rtmp_stream_info\{application="live",audio_codec="AAC",audio_profile="[^"]*",'
        r'stream="cam",video_codec="H264",video_profile="[^"]*"\} 1$', s["live"], re.M)),
    ("stream uptime", lambda s: sample(s["live"], "nginx_rtmp_stream_uptime_seconds", CAM) > 0),
    ("av sync under a minute",
     lambda s: sample(s["live"], "nginx_rtmp_stream_av_sync_seconds", CAM) < 60),
    ("dropped frames as NGINX counts them",
     lambda s: s["dropped"][0] <= sample(s["timed"], "nginx_rtmp_stream_dropped_frames", CAM)
     <= s["dropped"][1]),
    ("scrape duration within the request",
     lambda s: 0 < sample(s["timed"], "nginx_rtmp_scrape_duration_seconds") <= s["span"]),
    ("build info", lambda s: re.search(
        r'^marlquist_build_info\{revision="[^"]+",version="1\.0\.0"\} 1$', s["live"], re.M)),
    ("byte counts grow", lambda s: s["later"] is not None),
    ("promtool accepts the new families", lambda s: promtool_accepts(s["later"])),
    # After the server stopped.
    ("down", lambda s: sample(s["stopped"], "nginx_rtmp_up") == 0),
    ("request errors counted", lambda s: request_errors(s["stopped"]) >= 1),
    ("one request error a scrape",
     lambda s: request_errors(s["stopped_again"]) == request_errors(s["stopped"]) + 1),
] + [
    (f"no {cause} errors",
     lambda s, cause=cause: sample(s["stopped_again"], "nginx_rtmp_scrape_errors_total",
                                   ERRORS.format(cause)) == 0)
    for cause in ["status", "body", "decode"]
] + [
    ("stream gone", lambda s: 'stream="cam"' not in s["stopped_again"]),
    ("exporter status", lambda s: sample(s["stopped_again"], "exporter_status") == 1),
    ("resident memory",
     lambda s: sample(s["stopped_again"], "process_resident_memory_bytes") > 0),
    ("open descriptors", lambda s: sample(s["stopped_again"], "process_open_fds") >= 3),
    # Between the launch and the last scrape; the boot time it is counted from is whole seconds.
    ("start time", lambda s: s["launched"] - 1 <= sample(
        s["stopped_again"], "process_start_time_seconds") <= s["stopped_at"] + 1),
    ("cpu time as the kernel counts it",
     lambda s: s["cpu"][0] <= sample(s["timed"], "process_cpu_seconds_total") <= s["cpu"][1]),
    ("fetch error printed", lambda s: "Error fetching NGINX-RTMP status" in s["stdout"]),
]


@pytest.mark.parametrize("check", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_opt_in_figures(scene, check):
    assert check(scene), {k: v for k, v in scene.items() if k != "stdout"}
