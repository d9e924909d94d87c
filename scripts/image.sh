#!/usr/bin/env bash
# Builds the container image without a remote base image: a Debian bookworm root that holds only
# the libraries marlquist loads, unpacked by mmdebstrap from the archive this machine's apt reads,
# plus the binary and a configuration that listens on every interface; podman imports it.
#   scripts/image.sh [BINARY|DEB]    default build/release/marlquist
# IMAGE names the image (default marlquist:<version>; marlquist:latest is tagged too). The root
# stays in build/image/root and build/image/rootfs.tar for the image test.
# Needs root (the root holds files owned by root and by the image's user), mmdebstrap, podman
# and dpkg-dev.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src=${1:-$root/build/release/marlquist}
work=$root/build/image
version=$(sed -n 's/^project(marlquist VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
image=${IMAGE:-marlquist:$version}
fail() { echo "image: $*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || fail "needs root: the root holds files owned by root and by user 65534"
for tool in mmdebstrap podman dpkg-shlibdeps strip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh --test installs it)"
done
[[ -f $src ]] || fail "no binary at $src (make build)"
rm -rf "$work"; mkdir -p "$work"
start=$SECONDS

# The binary, stripped, from a built tree or from the Debian package.
if [[ $src == *.deb ]]; then
  dpkg-deb --fsys-tarfile "$src" | tar -xOf - ./usr/bin/marlquist >"$work/marlquist"
else
  strip --strip-unneeded -o "$work/marlquist" "$src"
fi
chmod 0755 "$work/marlquist"

# The packages of the libraries it links, as the Debian package's Depends names them; libcurl4,
# which it opens at the first fetch where the scan cannot see it; the CA certificates for https
# statistics URLs.
deps=$(cd "$root" && dpkg-shlibdeps -O "$work/marlquist" 2>"$work/shlibdeps.err") \
  || { cat "$work/shlibdeps.err" >&2; fail "dpkg-shlibdeps failed"; }
pkgs=$(sed -n 's/^shlibs:Depends=//p' <<<"$deps" | tr ',' '\n' | sed 's/ *(.*//; s/^ *//' | sort -u)
pkgs=$(printf '%s\n' "$pkgs" libcurl4 ca-certificates | paste -sd,)

# The archive this machine's apt reads, pinned to bookworm, its updates and its security suite.
# shellcheck disable=SC2016 # apt's own $(FIELD) placeholders
apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' \
  | grep -E '^deb [^ ]+ bookworm(-updates|-security)? main$' | sort -u >"$work/sources.list" || true
grep -q ' bookworm main$' "$work/sources.list" \
  || fail "this machine's apt sources have no bookworm main, or apt-get update has not run"

# Files dated by the commit, so that two builds of one commit differ only in package updates.
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
revision=$(git -C "$root" rev-parse HEAD)
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)

# extract: packages unpacked, none of their scripts run (the root has no shell to run them).
# Programs, documentation and data the exporter never reads are left out; glibc's converters
# too (UTF-8 and ASCII are built in).
echo "== root ($pkgs)"
mmdebstrap --variant=extract --include="$pkgs" --quiet \
  --dpkgopt='path-exclude=/usr/share/*' --dpkgopt='path-include=/usr/share/ca-certificates/*' \
  --dpkgopt='path-exclude=/usr/bin/*' --dpkgopt='path-exclude=/usr/sbin/*' \
  --dpkgopt='path-exclude=/usr/lib/*/gconv/*' \
  bookworm "$work/root" "$work/sources.list" </dev/null
r=$work/root
# What the scripts of ca-certificates and base-passwd would have made.
mkdir -p "$r/etc/ssl/certs"
cat "$r"/usr/share/ca-certificates/mozilla/*.crt >"$r/etc/ssl/certs/ca-certificates.crt"
printf '%s\n' 'root:x:0:0:root:/root:/usr/sbin/nologin' \
  'nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin' >"$r/etc/passwd"
printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' >"$r/etc/group"
install -D -m 0755 "$work/marlquist" "$r/usr/bin/marlquist"
install -D -m 0644 "$root/packaging/image/marlquist.yaml" "$r/etc/halvorn/marlquist.yaml"
# The user owns /var/log too: a mounted configuration without log_path logs to its default,
# /var/log/exporter.log, and rotates there.
install -d -m 0755 -o 65534 -g 65534 "$r/var/log" "$r/var/log/marlquist"
install -d -m 1777 "$r/tmp"
# Left out: apt's state, and this machine's name and resolver (the runtime supplies its own).
rm -rf "$r"/var/cache/apt "$r"/var/lib/apt "$r"/var/log/apt "$r"/etc/apt "$r"/etc/hostname \
  "$r"/etc/resolv.conf
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime --numeric-owner --format=posix \
  --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime -C "$r" -cf "$work/rootfs.tar" .

echo "== image $image"
previous=$(podman image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)
podman import --quiet \
  --change 'USER 65534:65534' \
  --change 'EXPOSE 9728' \
  --change 'WORKDIR /' \
  --change 'ENTRYPOINT ["/usr/bin/marlquist"]' \
  --change 'CMD ["--config=/etc/halvorn/marlquist.yaml"]' \
  --change 'LABEL org.opencontainers.image.title="marlquist"' \
  --change 'LABEL org.opencontainers.image.description="Prometheus exporter for NGINX servers with the RTMP module"' \
  --change "LABEL org.opencontainers.image.version=\"$version\"" \
  --change "LABEL org.opencontainers.image.revision=\"$revision\"" \
  --change "LABEL org.opencontainers.image.created=\"$created\"" \
  --change 'LABEL org.opencontainers.image.source="https://marlquist.invalid/"' \
  --change 'LABEL org.opencontainers.image.url="https://marlquist.invalid/"' \
  --change 'LABEL org.opencontainers.image.vendor="Marlquist Developers"' \
  --change 'LABEL org.opencontainers.image.licenses="MIT"' \
  "$work/rootfs.tar" "$image" >"$work/image-id"
podman tag "$image" "${image%%:*}:latest"
# The image this one replaced, unless a container or another name still uses it.
if [[ -n $previous && $previous != $(podman image inspect --format '{{.Id}}' "$image") ]]; then
  podman rmi "$previous" >/dev/null 2>&1 || true
fi
echo "$image" >"$work/image-name"

echo "== done in $((SECONDS - start)) s; root $(du -sh --apparent-size "$r" | cut -f1)"
podman image ls --filter "reference=${image%%:*}"
