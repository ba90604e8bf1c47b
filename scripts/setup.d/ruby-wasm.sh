#!/usr/bin/env bash
# Fetches the ruby.wasm 2.10.1 release (CRuby 3.4, wasm32-wasip1) once into the set-up cache and
# checks both digests. Tests find it through ZARN_TEST_RUBY_WASM_DIR or this default place.
set -euo pipefail

version=2.10.1
package="@ruby/3.4-wasm-wasi@${version}"
tarball_sha=2e709bd9eddefe1c5d63e9fc0391a35cce4754e936d8a2f24b8582f6d5c2ea88
module_sha=4b814fc9d13505ea5b4c1f3bd3a7cc7ccca137f551196b9b21f0a7caf9cc5878

cache=${ZARN_SETUP_CACHE:-$HOME/.cache/zarn-setup}
dest="$cache/ruby-wasm-${version}"
module="$dest/package/dist/ruby+stdlib.wasm"

sha() { sha256sum "$1" | cut -d' ' -f1; }

if [ -f "$module" ] && [ "$(sha "$module")" = "$module_sha" ]; then
  exit 0
fi

mkdir -p "$cache"
tarball="$cache/ruby-3.4-wasm-wasi-${version}.tgz"
if [ ! -f "$tarball" ] || [ "$(sha "$tarball")" != "$tarball_sha" ]; then
  echo "setup: fetching $package" >&2
  work=$(mktemp -d "$cache/npm-pack-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$package" >/dev/null)
  got=$(ls "$work"/*.tgz)
  if [ "$(sha "$got")" != "$tarball_sha" ]; then
    echo "setup: $package tarball digest mismatch: got $(sha "$got"), want $tarball_sha" >&2
    exit 1
  fi
  mv "$got" "$tarball.partial" && mv "$tarball.partial" "$tarball"
fi

staging=$(mktemp -d "$cache/ruby-wasm-staging-XXXXXX")
tar -xzf "$tarball" -C "$staging"
if [ "$(sha "$staging/package/dist/ruby+stdlib.wasm")" != "$module_sha" ]; then
  rm -rf "$staging"
  echo "setup: ruby+stdlib.wasm digest mismatch" >&2
  exit 1
fi
rm -rf "$dest"
mv "$staging" "$dest"
echo "setup: ruby.wasm $version ready in $dest" >&2
