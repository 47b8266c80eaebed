#!/usr/bin/env bash
# Checks the Debian package as a user installs it: lintian, AppStream and desktop-entry
# validation, install with apt, the installed command line and serve face, the desktop
# integration files, and removal leaving nothing of ours behind.
# Usage: tests/package/package_test.sh path/to/velmora_<version>_<arch>.deb
# Prints "ok - <check>" or "not ok - <check>" per check; exits 1 when any failed.
set -uo pipefail
deb=$(realpath "$1")
fails=0
ok() { echo "ok - $1"; }
bad() { echo "not ok - $1"; fails=$((fails + 1)); }
check() {  # check NAME COMMAND...: passes when the command exits 0
  local name=$1; shift
  if "$@"; then ok "$name"; else bad "$name"; fi
}
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package file itself
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >"$work/lintian.txt" 2>&1
rc=$?
sed 's/^/  lintian: /' "$work/lintian.txt"
[ $rc -eq 0 ] && ok "lintian reports no errors" || bad "lintian reports no errors"
dpkg-deb -x "$deb" "$work/x"
check "appstreamcli validate" appstreamcli validate --no-net "$work/x/usr/share/metainfo/io.velmora.Velmora.metainfo.xml"
check "desktop-file-validate" desktop-file-validate "$work/x/usr/share/applications/io.velmora.Velmora.desktop"

# --- install
$SUDO dpkg -r velmora >/dev/null 2>&1 || true
if ! $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/apt.txt" 2>&1; then
  cat "$work/apt.txt"
  bad "apt-get install"
  echo "package: $fails failed"
  exit 1
fi
ok "apt-get install"
dpkg -L velmora >"$work/files.txt"
check "program in /usr/bin" test -x /usr/bin/velmora
check "desktop entry where menus look" grep -q '^MimeType=x-scheme-handler/ssh;' /usr/share/applications/io.velmora.Velmora.desktop
for icon in scalable/apps/velmora.svg 48x48/apps/velmora.png 128x128/apps/velmora.png 256x256/apps/velmora.png; do
  check "icon $icon" test -s "/usr/share/icons/hicolor/$icon"
done
check "man page" test -s /usr/share/man/man1/velmora.1.gz

# --- command line of the installed program
home=$work/home; mkdir -p "$home"
run() { env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work" VELMORA_DATA_DIR="$work/data" "$@"; }
out=$(run velmora --version); rc=$?
[ $rc -eq 0 ] && [[ $out == Velmora\ * ]] && ok "--version" || bad "--version ($rc: $out)"
out=$(run velmora --help 2>/dev/null); rc=$?
[ $rc -eq 0 ] && [[ $out == usage:* ]] && ok "--help to standard output" || bad "--help ($rc)"
err=$(run velmora --bogus 2>&1 >/dev/null); rc=$?
[ $rc -eq 2 ] && [[ $err == *usage:* ]] && ok "unknown option: usage on standard error, status 2" || bad "unknown option ($rc: $err)"
nl=$'\n'
for link in "ssh://" "ssh://-oProxyCommand=x" "ssh://$(head -c 10240 /dev/zero | tr '\0' a)" "ssh://u@host${nl}rm -rf ~"; do
  err=$(run timeout 10 velmora "$link" 2>&1 >/dev/null); rc=$?
  [ $rc -eq 2 ] && [[ $err == *"ssh 链接无效"* ]] && ok "malformed link refused: ${link:0:30}" ||
    bad "malformed link refused: ${link:0:30} ($rc: ${err:0:200})"
done

# --- the serve face from /usr/bin answers a bridge call
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=package-test-token
run VELMORA_SERVE_TOKEN=$token velmora --serve --listen "127.0.0.1:$port" >"$work/serve.txt" 2>&1 &
server=$!
for _ in $(seq 1 300); do grep -q 'serving at' "$work/serve.txt" && break; sleep 0.1; done
call() {
  curl -s --max-time 10 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "$1" "http://127.0.0.1:$port/bridge/call"
}
res=$(call '{"name":"SettingsBind.GetAppInfo","args":[]}')
[[ $res == '{"ok":true'* ]] && ok "serve face answers a bridge call" || bad "serve face answers a bridge call ($res)"
# A second start with a link hands it to the running instance and ends.
out=$(run timeout 10 velmora ssh://velmora-test@127.0.0.1:2222 2>&1); rc=$?
res=$(call '{"name":"Runtime.TakeOpenLinks","args":[]}')
[ $rc -eq 0 ] && [[ $res == *'"host":"127.0.0.1"'*'"port":2222'* ]] &&
  ok "second start hands its link to the running instance" ||
  bad "second start hands its link to the running instance ($rc: $out / $res)"
kill "$server"; wait "$server" 2>/dev/null; server=""

# --- removal leaves nothing of ours behind (the user's data folder is theirs)
if $SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q velmora >"$work/apt.txt" 2>&1; then
  ok "apt-get remove"
else
  cat "$work/apt.txt"; bad "apt-get remove"
fi
left=""
while read -r f; do
  [ -f "$f" ] || [ -L "$f" ] && left+="$f "
done <"$work/files.txt"
[ -e /usr/lib/velmora ] && left+="/usr/lib/velmora "
[ -z "$left" ] && ok "nothing left after removal" || bad "nothing left after removal: $left"

echo "package: $fails failed"
[ $fails -eq 0 ]
