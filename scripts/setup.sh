#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev
  libarchive-dev zlib1g-dev libssh-dev libutf8proc-dev libfmt-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  wabt openssh-server openssh-client curl tmux bash ruby-semverse iproute2
  clang libclang-rt-14-dev python3 python3-cryptography
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js (with npm) may come from elsewhere than Debian; only ask Debian when it is absent.
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

here=$(cd "$(dirname "$0")" && pwd)
for hook in "$here"/setup.d/*.sh; do
  [ -e "$hook" ] || continue
  bash "$hook"
done
