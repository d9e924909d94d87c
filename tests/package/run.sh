#!/usr/bin/env bash
# Builds the Debian package from the committed tree, checks it with lintian, installs it on this
# machine, checks what it installed, starts the installed binary with the shipped configuration
# against a stub statistics page, then purges it and checks that nothing is left.
# Needs root (dpkg -i). Every process it starts is ended by PID.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work="$root/build/pkg"
rm -rf "$work"; mkdir -p "$work/src"
fail() { echo "package test: $*" >&2; exit 1; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

echo "== build"
(cd "$root" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$work/src"
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || { tail -50 "$work/build.log"; fail "dpkg-buildpackage failed"; }
deb=$(ls "$work"/marlquist_*.deb)

echo "== lintian"
lintian --fail-on error,warning --suppress-tags-from-file "$root/tests/package/lintian-ignore" "$deb" \
  || fail "lintian findings"

echo "== install"
dpkg -i "$deb" >/dev/null
for f in /usr/bin/marlquist /usr/share/man/man1/marlquist.1.gz /etc/halvorn/marlquist.yaml \
         /etc/default/marlquist /usr/share/bash-completion/completions/marlquist \
         /usr/share/zsh/vendor-completions/_marlquist /lib/systemd/system/marlquist.service \
         /usr/share/doc/marlquist/examples/web-config.yml; do
  [[ -e $f ]] || fail "missing $f"
done
# Output is captured before matching: under pipefail, `producer | grep -q` fails at random when
# grep exits on the first match and the producer dies of SIGPIPE.
conffiles=$(dpkg-query --showformat='${Conffiles}\n' --show marlquist)
[[ $conffiles == */etc/halvorn/marlquist.yaml* ]] || fail "configuration is not a conffile"
grep -q '^ARGS=""$' /etc/default/marlquist || fail "no ARGS line"
getent passwd marlquist >/dev/null || fail "no system user"
page=$(man -l /usr/share/man/man1/marlquist.1.gz 2>/dev/null | col -b) || fail "man failed"
[[ $page == *--stat_url* ]] || fail "man page does not render"
systemd-analyze verify /lib/systemd/system/marlquist.service || fail "unit does not verify"
systemd-analyze security --offline=true /lib/systemd/system/marlquist.service 2>/dev/null | tail -n 1

echo "== completion"
got=$(bash -c 'source /usr/share/bash-completion/bash_completion 2>/dev/null || true
  source /usr/share/bash-completion/completions/marlquist
  fn=$(complete -p marlquist | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
  COMP_WORDS=(marlquist --con); COMP_CWORD=1; COMP_LINE="marlquist --con"; COMP_POINT=${#COMP_LINE}
  $fn marlquist --con marlquist; printf "%s\n" "${COMPREPLY[@]}"')
[[ $got == *--config* ]] || fail "bash completes --con to: $got"
got=$(timeout 20 zsh -f -c '
  zmodload zsh/zpty
  zpty z zsh -f -i
  zpty -w z "PS1=\"> \"; fpath=(/usr/share/zsh/vendor-completions \$fpath); autoload -U compinit; compinit -u"
  zpty -w z "marlquist --con"$'"'"'\t'"'"'
  # Poll for the completion rather than sleep a fixed time: compinit is slow on a busy machine.
  out=""
  for i in {1..60}; do
    while zpty -r -t z line; do out+=$line; done
    [[ $out == *--config* ]] && break
    sleep 0.25
  done
  zpty -d z
  print -r -- $out')
[[ $got == *--config* ]] || fail "zsh completes --con to: $got"

echo "== run the installed service binary"
stat_port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
python3 - "$stat_port" <<'PY' & pids+=($!)
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<rtmp><uptime>7</uptime></rtmp>"
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
for _ in $(seq 50); do curl -fs "http://127.0.0.1:$stat_port/stat" >/dev/null 2>&1 && break; sleep 0.1; done
setpriv --reuid=marlquist --regid=marlquist --clear-groups /usr/bin/marlquist --stat_url "http://127.0.0.1:$stat_port/stat" \
  >"$work/run.out" 2>"$work/run.err" & svc=$!; pids+=($svc)
port=$(sed -n 's/^port: *//p' /etc/halvorn/marlquist.yaml)
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$port/metrics" >"$work/metrics" 2>/dev/null && grep -q '^nginx_rtmp_' "$work/metrics" && break
  sleep 0.1
done
grep -q '^nginx_rtmp_uptime_seconds 7$' "$work/metrics" || fail "installed binary does not serve: $(cat "$work/run.err")"
kill -TERM $svc; wait $svc || fail "service binary exit status $?"
grep -q 'Exit exporter server completed' /var/log/marlquist/marlquist.log || fail "nothing logged to /var/log/marlquist"

echo "== remove and purge"
dpkg -r marlquist >/dev/null
[[ -e /etc/halvorn/marlquist.yaml ]] || fail "remove deleted the operator's configuration"
dpkg -P marlquist >/dev/null
for f in /usr/bin/marlquist /etc/halvorn/marlquist.yaml /etc/default/marlquist /var/log/marlquist; do
  [[ ! -e $f ]] || fail "left after purge: $f"
done
getent passwd marlquist >/dev/null && fail "system user left after purge"
echo "package test: OK"
