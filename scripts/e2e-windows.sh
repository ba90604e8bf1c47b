#!/usr/bin/env bash
# The Windows program under Wine against the local Zarn Server running natively on 127.0.0.1:
# node, role, cookbook upload and download (identical bytes), an encrypted data bag item, and a
# Policyfile lock that must match the native program's byte for byte. Expects the Windows build
# (scripts/build-windows.sh); builds the native server and program it compares with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wbuild=${ZARN_WINDOWS_BUILD_DIR:-$root/build-windows}
nbuild=${ZARN_BUILD_DIR:-$root/build}
lock=${ZARN_BUILD_LOCK:-/tmp/zarn-build.lock}

if [ ! -f "$nbuild/build.ninja" ]; then
  flock "$lock" cmake -S "$root" -B "$nbuild" -G Ninja >/dev/null
fi
flock "$lock" nice cmake --build "$nbuild" --target zarn zarn-test-server >/dev/null
bash "$root/scripts/setup.d/ruby-wasm.sh"
ruby_wasm="${ZARN_SETUP_CACHE:-$HOME/.cache/zarn-setup}/ruby-wasm-2.10.1"

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

openssl genrsa -out "$work/admin.pem" 2048 2>/dev/null
openssl rsa -in "$work/admin.pem" -pubout -out "$work/admin.pub" 2>/dev/null
"$nbuild/bin/zarn-test-server" --port-file "$work/port" --org demo --client "admin=$work/admin.pub" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
[ -s "$work/port" ] || { cat "$work/server.log" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/port")/organizations/demo"

# Wine sees the Unix file system as drive Z:. The Windows side's profile, key, cookbooks and
# download folder have names outside ASCII, which must reach the disk unchanged.
win() { printf 'Z:%s' "$1" | tr / '\\'; }
wdir="$work/réglages 日本"
mkdir -p "$wdir"
cp "$work/admin.pem" "$wdir/clé.pem"
for side in native windows; do
  key="$work/admin.pem"
  creds="$work/credentials-$side"
  if [ "$side" = windows ]; then
    key=$(win "$wdir/clé.pem" | sed 's/\\/\\\\/g')
    creds="$wdir/credentials"
  fi
  cat >"$creds" <<EOT
[default]
  client_key = "$key"
  client_name = "admin"
  zarn_server_url = "$url"
EOT
done
native() { "$nbuild/bin/zarn" --config "$work/credentials-native" "$@"; }
wzarn() {
  ZARN_RUBY_WASM_DIR=$(win "$ruby_wasm") WINEDEBUG=-all \
    bash "$root/cmake/wine-exec.sh" "$wbuild/bin/zarn.exe" --config "$(win "$wdir/credentials")" "$@"
}
# check WHAT COMMAND-TEXT: runs the text in this shell (pipes and functions included).
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1" >&2; failed=1; fi
}
failed=0

check "version reports windows/amd64" 'wzarn version | grep -q "windows/amd64"'
check "role create" 'wzarn role create web -d "Web servers" >/dev/null && native role list | grep -qx web'
native node create web01 >/dev/null
check "node list" 'wzarn node list | grep -qx web01'

books="$wdir/livres δ"
out="$wdir/sortie é"
mkdir -p "$books/hello/recipes" "$books/hello/files/日本" "$out"
printf "name 'hello'\nversion '0.1.0'\n" >"$books/hello/metadata.rb"
printf "file '/etc/motd' do\n  content 'hello'\nend\n" >"$books/hello/recipes/default.rb"
printf "log 'été'\n" >"$books/hello/recipes/été.rb"
printf 'nihon\n' >"$books/hello/files/日本/日本.txt"
head -c 100000 /dev/urandom >"$books/hello/recipes/blob.bin"
check "cookbook upload" 'wzarn cookbook upload hello --cookbook-path "$(win "$books")" >/dev/null'
check "the server holds the names outside ASCII" 'native cookbook show hello 0.1.0 | grep -q "日本/日本.txt"'
check "cookbook download" 'wzarn cookbook download hello -d "$(win "$out")" >/dev/null'
check "downloaded bytes are the uploaded ones" 'diff -r "$books/hello" "$out/hello-0.1.0"'

printf 'db-password\n' >"$work/secret"
printf '{"id": "mysql", "password": "hunter2"}\n' >"$work/mysql.json"
native databag create passwords >/dev/null
native databag secret create passwords mysql --file "$work/mysql.json" --secret-file "$work/secret" >/dev/null
check "databag secret show" 'wzarn databag secret show passwords mysql --secret-file "$(win "$work/secret")" | grep -q hunter2'

cp -R "$root/examples/policyfile" "$work/policy-native"
cp -R "$root/examples/policyfile" "$work/policy-windows"
(cd "$work/policy-native" && ZARN_RUBY_WASM_DIR="$ruby_wasm" native policy install >/dev/null)
check "policy install" '(cd "$work/policy-windows" && wzarn policy install >/dev/null)'
check "the lock is the native one, byte for byte" 'cmp "$work/policy-native/Policyfile.lock.json" "$work/policy-windows/Policyfile.lock.json"'

exit "$failed"
