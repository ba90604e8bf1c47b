#!/usr/bin/env bash
# Installs the Windows cross toolchain and Wine, and builds the C and C++ libraries the Windows
# programs link as static libraries from Debian's own source packages, into a prefix keyed by the
# source versions, the toolchain and this recipe. A second run reuses the prefix; it prints the
# prefix on stdout. The packages build in two rounds, each round's packages side by side (the
# configure steps run one test program at a time, so one package alone leaves a core idle); each
# round holds the shared build lock, so other builds interleave between rounds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
host=x86_64-w64-mingw32
lock=${ZARN_BUILD_LOCK:-/tmp/zarn-build.lock}

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

packages=(
  g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev cmake ninja-build pkg-config
  nlohmann-json3-dev libexpected-dev libtomlplusplus-dev
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Sources come from the same suites as the machine's own binary packages.
src_list=/etc/apt/sources.list.d/zarn-deb-src.sources
need_update=
if [ ! -f "$src_list" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >/tmp/zarn-deb-src.$$
  else
    grep -h '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' >/tmp/zarn-deb-src.$$
    src_list=/etc/apt/sources.list.d/zarn-deb-src.list
  fi
  "${sudo_cmd[@]}" install -m 0644 /tmp/zarn-deb-src.$$ "$src_list"
  rm -f /tmp/zarn-deb-src.$$
  need_update=1
fi
if ((${#missing[@]})) || [ -n "$need_update" ]; then
  echo "setup-windows: installing ${missing[*]:-source lists}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
fi

sources=(openssl curl libarchive libssh yaml-cpp utf8proc fmtlib googletest)
headers_only=(nlohmann-json3-dev libexpected-dev libtomlplusplus-dev)

cache=${XDG_CACHE_HOME:-$HOME/.cache}/zarn-windows-deps
mkdir -p "$cache/src"

# Fetch each source once into the cache: the newest version apt lists whose files the mirror
# still serves (a suite's index can name a version its pool no longer has). The fetched .dsc
# names are part of the key.
declare -A dsc
keytext=
for s in "${sources[@]}"; do
  srcdir="$cache/src/$s"
  mkdir -p "$srcdir"
  versions=$(apt-cache showsrc --only-source "$s" | awk '/^Version:/ {print $2}' |
    sort -u | sort -r -V)
  got=
  for v in $versions; do
    d="${s}_${v#*:}.dsc"
    if [ -f "$srcdir/$d" ] || (cd "$srcdir" && apt-get source --download-only -qq "$s=$v" >/dev/null 2>&1); then
      got=$d
      break
    fi
  done
  if [ -z "$got" ]; then
    echo "setup-windows: could not fetch the source of $s" >&2
    exit 1
  fi
  dsc[$s]=$got
  keytext+="$got"$'\n'
done
for p in "${headers_only[@]}" libz-mingw-w64-dev gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
    mingw-w64-x86-64-dev; do
  keytext+="$p $(dpkg-query -W -f='${Version}' "$p")"$'\n'
done
keytext+="$($host-g++-posix --version | head -1)"$'\n'
keytext+="$(sha256sum "$0" | cut -d' ' -f1)"$'\n'
key=$(printf '%s' "$keytext" | sha256sum | cut -c1-16)
prefix="$cache/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
mkdir -p "$prefix"
# One builder per prefix: a second run waits for the first and then finds the prefix complete.
exec 9>"$prefix.lock"
if ! flock -n 9; then
  echo "setup-windows: waiting for another run building $prefix" >&2
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
printf '%s' "$keytext" >"$prefix/.key"
jobs=$(nproc)

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
cmake_common=(
  -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER=$host-windres
  -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
  -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include
)

# unpack NAME: unpack the fetched source with Debian's patches applied into $work.
unpack() {
  local s=$1 srcdir="$cache/src/$1" d=${dsc[$1]}
  rm -rf "$work"
  mkdir -p "$prefix/.work"
  dpkg-source --no-check -x "$srcdir/$d" "$work" >/dev/null
}

cmake_build() { # cmake_build DIR [cmake options...]
  local dir=$1
  shift
  nice cmake -S "$dir" -B "$dir/_build" "${cmake_common[@]}" "$@"
  nice cmake --build "$dir/_build" -j "$jobs"
  nice cmake --install "$dir/_build"
}

# The engine interface stays in: the SSH library calls it whether or not it is used.
build_openssl() {
  (cd "$work" && env -u AR -u RANLIB CC=gcc-posix nice ./Configure mingw64 no-shared no-tests \
    no-module --prefix="$prefix" --libdir=lib --cross-compile-prefix=$host- \
    --openssldir="C:/Program Files/Common Files/SSL" &&
    nice make -j "$jobs" build_libs && nice make install_dev)
}
build_curl() {
  cmake_build "$work" -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON \
    -DOPENSSL_ROOT_DIR="$prefix" -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF -DENABLE_UNICODE=ON \
    -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none
}
# Debian's zlib is built without ZLIB_WINAPI; the check for it would have to run a program.
build_libarchive() {
  cmake_build "$work" -DENABLE_ZLIB=ON -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
    -DENABLE_CNG=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_ICONV=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_TEST=OFF -DENABLE_WERROR=OFF \
    -DPOSIX_REGEX_LIB=NONE -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT=
  # Only the static archive, under the name consumers look for.
  rm -f "$prefix/lib/libarchive.dll.a" "$prefix/bin/libarchive.dll"
  mv "$prefix/lib/libarchive_static.a" "$prefix/lib/libarchive.a"
}
build_libssh() {
  cmake_build "$work" -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON -DWITH_ZLIB=ON \
    -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF \
    -DWITH_NACL=OFF -DWITH_PCAP=OFF
}
build_yaml-cpp() {
  cmake_build "$work" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
}
build_utf8proc() {
  cmake_build "$work" -DUTF8PROC_ENABLE_TESTING=OFF
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libutf8proc
Description: UTF8 processing
Version: ${dsc[utf8proc]}
Libs: -L\${libdir} -lutf8proc
Cflags: -I\${includedir} -DUTF8PROC_STATIC
EOF
}
build_fmtlib() {
  cmake_build "$work" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}
build_googletest() {
  cmake_build "$work" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

# build_one NAME: one package, logged to its own file; marks it done.
build_one() {
  local s=$1 start work="$prefix/.work/$1"
  [ -f "$prefix/.done-$s" ] && return 0
  echo "setup-windows: building $s (${dsc[$s]}) for $host" >&2
  start=$(date +%s)
  unpack "$s"
  if ! (set -euo pipefail; build_"$s") >"$prefix/build-$s.log" 2>&1; then
    echo "setup-windows: building $s failed; see $prefix/build-$s.log" >&2
    tail -n 30 "$prefix/build-$s.log" >&2
    return 1
  fi
  rm -rf "$work"
  echo "$s $(($(date +%s) - start))s" >>"$prefix/timings"
  touch "$prefix/.done-$s"
}
# build_chain NAME...: packages one after the other.
build_chain() {
  local s
  for s in "$@"; do build_one "$s" || return 1; done
}
# round CHAIN...: each argument a space-separated chain; the chains run side by side under the
# build lock.
round() {
  local chain pids=() status=0 p
  exec 8>"$lock"
  flock 8
  for chain in "$@"; do
    # shellcheck disable=SC2086
    build_chain $chain &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  flock -u 8
  exec 8>&-
  return "$status"
}

# curl and libssh link OpenSSL, so they wait for the first round.
round "openssl" "libarchive" "yaml-cpp utf8proc fmtlib googletest"
round "curl" "libssh"
for s in "${sources[@]}"; do
  [ -f "$prefix/.done-$s" ] || { echo "setup-windows: $s was not built" >&2; exit 1; }
done

# Header-only libraries: the machine's own headers and a package file each, inside the prefix,
# so the cross build never searches the native include folders.
mkdir -p "$prefix/include" "$prefix/lib/cmake"
cp -r /usr/include/nlohmann /usr/include/toml++ "$prefix/include/"
mkdir -p "$prefix/include/tl" && cp /usr/include/tl/expected.hpp "$prefix/include/tl/"
for pkg in nlohmann_json:nlohmann_json tl-expected:expected tomlplusplus:tomlplusplus; do
  name=${pkg%%:*} target=${pkg#*:}
  ns=$name
  [ "$name" = tl-expected ] && ns=tl
  mkdir -p "$prefix/lib/cmake/$name"
  file="$prefix/lib/cmake/$name/$name-config.cmake"
  [ "$name" != tl-expected ] && file="$prefix/lib/cmake/$name/${name}Config.cmake"
  cat >"$file" <<EOF
if(NOT TARGET $ns::$target)
  add_library($ns::$target INTERFACE IMPORTED)
  set_target_properties($ns::$target PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
EOF
done
rm -rf "$prefix/.work"
touch "$prefix/.complete"
echo "$prefix"
