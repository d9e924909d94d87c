#!/usr/bin/env bash
# Demo: a private NGINX with the RTMP module, one ffmpeg test stream, and marlquist scraping it.
# Ctrl-C ends everything this script started.
set -euo pipefail
bin=${1:-build/release/marlquist}
bin=$(readlink -f "$bin")
dir=$(mktemp -d /tmp/marlquist-demo.XXXXXX)
rtmp_port=${RTMP_PORT:-19350}
stat_port=${STAT_PORT:-18080}
port=${PORT:-9728}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo
  echo "demo stopped; files left in $dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$dir/logs" "$dir/tmp"
cat > "$dir/nginx.conf" <<NGINX
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 256; }
rtmp { server { listen 127.0.0.1:$rtmp_port; application live { live on; } } }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body; proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi; uwsgi_temp_path $dir/tmp/uwsgi; scgi_temp_path $dir/tmp/scgi;
  server { listen 127.0.0.1:$stat_port; location /stat { rtmp_stat all; } }
}
NGINX
nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" & pids+=($!)
sleep 0.5
ffmpeg -nostdin -hide_banner -loglevel error -re \
  -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440:sample_rate=22050 \
  -c:v libx264 -preset ultrafast -tune zerolatency -g 10 -c:a aac -b:a 32k \
  -f flv "rtmp://127.0.0.1:$rtmp_port/live/demo" >"$dir/ffmpeg.log" 2>&1 & pids+=($!)

cat > "$dir/marlquist.yaml" <<YAML
address: 127.0.0.1
port: $port
metricsPath: /metrics
log:
  level: info
  log_path: $dir/marlquist.log
  max_size: 10MB
YAML
"$bin" --config "$dir/marlquist.yaml" --stat_url "http://127.0.0.1:$stat_port/stat" & pids+=($!)
sleep 0.5
echo
echo "marlquist is running: open http://127.0.0.1:$port/ (metrics at http://127.0.0.1:$port/metrics)"
echo "log: $dir/marlquist.log — press Ctrl-C to stop"
wait "${pids[2]}"
