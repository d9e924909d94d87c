"""Against a real NGINX-RTMP server with ffmpeg publishing and playing test streams."""
import os

import pytest

from harness import Exporter, sample, scrape, wait_for
from peers import NginxRtmp, end, have, play, publish

pytestmark = pytest.mark.skipif(
    not (have("nginx", "ffmpeg") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")),
    reason="nginx with the RTMP module and ffmpeg are needed")

SERVER_WIDE = ["nginx_rtmp_uptime_seconds", "nginx_rtmp_accepted_connections_total",
               "nginx_rtmp_bandwidth_in_bytes_per_second", "nginx_rtmp_bytes_in_total",
               "nginx_rtmp_bandwidth_out_bytes_per_second", "nginx_rtmp_bytes_out_total"]


def test_live_streams_are_exposed_and_disappear_when_publishing_stops(tmp_path):
    with NginxRtmp() as nginx:
        publisher = publish(nginx.rtmp_url("cam1"), tmp_path / "pub.log")
        player = None
        try:
            assert wait_for(lambda: "<name>cam1</name>" in nginx.stat(), 20, 0.2), nginx.stat()
            player = play(nginx.rtmp_url("cam1"))
            with Exporter(stat_url=nginx.stat_url()) as ex:
                labels = '{application="live",stream="cam1"}'

                def two_clients():
                    body = scrape(ex)
                    return body if sample(body, "nginx_rtmp_clients", labels) == 2 else None
                body = wait_for(two_clients, 20, 0.3)
                assert body, scrape(ex)
                for kind in ["in", "out", "audio", "video"]:
                    value = sample(body, "nginx_rtmp_stream_bandwidth_bytes_per_second",
                                   f'{{application="live",stream="cam1",type="{kind}"}}')
                    assert value is not None, kind
                for name in SERVER_WIDE:
                    assert sample(body, name) is not None, name
                assert sample(body, "nginx_rtmp_uptime_seconds") >= 0
                assert "Error fetching" not in ex.stdout()

                end(publisher)
                end(player)
                player = None
                assert wait_for(lambda: 'stream="cam1"' not in scrape(ex), 20, 0.3)
                body = scrape(ex)
                assert sample(body, "nginx_rtmp_uptime_seconds") is not None
                assert sample(body, "exporter_status") == 1
        finally:
            end(publisher)
            end(player)
