#!/usr/bin/env bash
# Installs what building and testing marlquist needs on Debian 12. Safe to run again.
#   scripts/deps.sh          build dependencies only
#   scripts/deps.sh --test   also the end-to-end peers (nginx-rtmp, ffmpeg, prometheus, ...) and the
#                            tools of the package and image builds
set -euo pipefail
# libprotobuf and zlib are for the unit tests and fuzz targets only (the references of the protobuf
# encoder and of gzip answers).
build=(g++ cmake ninja-build ccache ca-certificates pkg-config make
  libboost-dev libcurl4-openssl-dev libexpat1-dev libyaml-cpp-dev libprotobuf-dev protobuf-compiler
  zlib1g-dev libdeflate-dev libzstd-dev libssl-dev libcrypt-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev)
test=(nginx libnginx-mod-rtmp ffmpeg prometheus python3 python3-pytest curl zstd gzip
  clang clang-format clang-tidy libclang-rt-14-dev chromium wrk procps sslscan apache2-utils openssl
  debhelper dpkg-dev fakeroot lintian man-db zsh bash-completion systemd adduser
  mmdebstrap podman runc iproute2)
want=("${build[@]}")
[[ "${1:-}" == "--test" ]] && want+=("${test[@]}")
missing=()
for p in "${want[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *'install ok installed'* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_=""; [[ $(id -u) -ne 0 ]] && sudo_="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_ apt-get update -qq
  $sudo_ apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The Debian nginx package starts a system-wide server on port 80; tests run private ones.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
  systemctl stop nginx || true
fi
