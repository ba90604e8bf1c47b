#!/usr/bin/env bash
# Sets up and builds, starts the local in-memory Zarn Server on 127.0.0.1 with a demo
# organisation and a freshly generated key, and the local community site with a few
# cookbooks, writes a profile for both in a throw-away home, and tours the zarn program
# against them. Both stop when the script ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
ZARN_BUILD_DIR="$root/build" bash "$root/scripts/build.sh"
bin="$root/build/bin"
zarn="$bin/zarn"

work=$(mktemp -d)
server_pid=
site_pid=
cleanup() {
  for pid in $server_pid $site_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The Policyfile engine runs the ruby.wasm release that set-up fetched (before HOME moves).
export ZARN_RUBY_WASM_DIR="${ZARN_SETUP_CACHE:-$HOME/.cache/zarn-setup}/ruby-wasm-2.10.1"
export HOME="$work/home"
mkdir -p "$HOME/.zarn"
chmod 700 "$HOME/.zarn"

# A fresh key for the demo client; the server learns only its public half.
(umask 077 && openssl genrsa -out "$HOME/.zarn/demo-admin.pem" 2048 2>/dev/null)
openssl rsa -in "$HOME/.zarn/demo-admin.pem" -pubout -out "$work/demo-admin.pub" 2>/dev/null

"$bin/zarn-test-server" --port-file "$work/port" --org demo --client "demo-admin=$work/demo-admin.pub" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "demo: the local server did not start" >&2; exit 1; }
port=$(cat "$work/port")
server_url="http://127.0.0.1:$port/organizations/demo"

# The community site serves the fixture cookbooks (and filler ones to page through), and
# knows the demo key so that a share is accepted.
"$bin/zarn-test-vendry" --port-file "$work/site-port" --fixtures "$root/testing/vendry-site/fixtures" \
  --filler 120 --user "demo-admin=$work/demo-admin.pub" >"$work/site.log" 2>&1 &
site_pid=$!
for _ in $(seq 100); do
  [ -s "$work/site-port" ] && break
  kill -0 "$site_pid" 2>/dev/null || { cat "$work/site.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/site-port" ] || { echo "demo: the local community site did not start" >&2; exit 1; }
vendry_url="http://127.0.0.1:$(cat "$work/site-port")"

cat >"$HOME/.zarn/credentials" <<EOF
[default]
  client_key = "~/.zarn/demo-admin.pem"
  client_name = "demo-admin"
  zarn_server_url = "$server_url"
  vendry_site = "$vendry_url"
EOF
chmod 600 "$HOME/.zarn/credentials"

step() { printf '\n\033[1m$ %s\033[0m\n' "${*/#$bin\//}"; "$@"; }
echo "Local Zarn Server: $server_url (profile \"default\" in $HOME/.zarn/credentials)"
echo "Local community site: $vendry_url (the profile's vendry_site)"
step "$zarn" version
step "$zarn" --help
step "$zarn" role create base -d "Every node"
step "$zarn" role create web -d "Web servers"
step "$zarn" role list
step "$zarn" role show web
step "$zarn" environment create production -d "Production systems"
step "$zarn" environment list
step "$zarn" node create web01 -E production --run-list 'role[base], nginx'
step "$zarn" node create db01 --run-list 'role[base]'
step "$zarn" node list
step "$zarn" node run-list add web01 ntp
step "$zarn" node show web01
step "$zarn" node run-list list web01
step "$zarn" node tag add web01 frontend
step "$zarn" node status
step "$zarn" --format json node show db01
step "$zarn" search node 'name:web*'
step "$zarn" group create ops
step "$zarn" client create ci-runner --key-file "$HOME/ci-runner.pem"
step "$zarn" group member add ops ci-runner --type client
mkdir -p "$HOME/cookbooks/hello/recipes" "$HOME/cookbooks/hello/templates/default"
printf "name 'hello'\nversion '0.1.0'\ndepends 'base', '~> 1.0'\n" >"$HOME/cookbooks/hello/metadata.rb"
printf "file '/etc/motd' do\n  content 'hello'\nend\n" >"$HOME/cookbooks/hello/recipes/default.rb"
printf "Welcome to <%%= node.name %%>\n" >"$HOME/cookbooks/hello/templates/default/motd.erb"
printf "*.swp\n" >"$HOME/cookbooks/hello/huloignore"
step "$zarn" cookbook upload hello --cookbook-path "$HOME/cookbooks"
step "$zarn" cookbook list
step "$zarn" cookbook show hello
step "$zarn" cookbook download hello -d "$HOME"
printf 'db-password\n' > "$HOME/secret"
printf '{"id": "mysql", "password": "hunter2"}\n' > "$HOME/mysql.json"
step "$zarn" databag create passwords
step "$zarn" databag secret create passwords mysql --file "$HOME/mysql.json" --secret-file "$HOME/secret"
step "$zarn" databag item show passwords mysql
step "$zarn" databag secret show passwords mysql --secret-file "$HOME/secret"

# The main job: a Policyfile with three path cookbooks (one with a computed version in its
# metadata.rb) evaluated in the embedded Ruby, resolved into a lock, and exported as a bundle.
cp -R "$root/examples/policyfile" "$HOME/policy"
cd "$HOME/policy"
step cat Policyfile.rb
step "$zarn" policy install
step cat Policyfile.lock.json
step "$zarn" policy export --archive
step tar -tzf web.tar.gz

# Deploy it: the first push uploads the cookbooks, the second finds them all on the server.
step "$zarn" policy push dev
step "$zarn" policy show web
step "$zarn" policy-group show dev
step "$zarn" policy push dev
# A new revision for production, then what differs between the groups.
printf "default['web']['workers'] = 8\n" >>Policyfile.rb
step "$zarn" policy install
step "$zarn" policy push production
step "$zarn" policy diff web dev production
step "$zarn" policy-group delete dev
step "$zarn" policy clean --dry-run

# The community site: browse it, fetch a tarball, install a cookbook onto the Zarn Server,
# and share one of ours.
cd "$HOME"
step "$zarn" vendry list --limit 5
step "$zarn" vendry list --order recently_updated --limit 4 --verbose
step "$zarn" vendry search package
step "$zarn" vendry show nginx
step "$zarn" vendry show nginx 2.0.0
step "$zarn" vendry download nginx
step tar -tzf nginx-2.0.0.tar.gz
step "$zarn" vendry download nginx || true  # refused: the file is already there
step "$zarn" vendry download nginx --force
step "$zarn" vendry install apt
step "$zarn" cookbook list
step "$zarn" vendry share hello --dry-run --cookbook-path "$HOME/cookbooks"
step "$zarn" vendry share hello Utilities --cookbook-path "$HOME/cookbooks"
step "$zarn" vendry show hello
