#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine (run as root),
# and fetches the tree-sitter grammar sources into third_party/ (ignored by git).
# Safe to run again: it does nothing when everything is already present.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  g++ clang cmake ninja-build pkg-config ccache git ca-certificates openssl
  libclang-rt-14-dev
  libmodsecurity-dev modsecurity-crs
  libtree-sitter-dev libgumbo-dev libutf8proc-dev libre2-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost1.81-dev libtbb-dev
  libmaxminddb-dev libmaxmind-db-writer-perl
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libcurl4-openssl-dev libarchive-dev libssl-dev zlib1g-dev libbrotli-dev libbpf-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsystemd-dev
  bpftool iproute2 nginx php8.2-fpm curl wrk linux-perf
  systemd
  python3
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches the grammar sources; a machine with a Node.js of its own already has it.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # nginx and php-fpm are started by the tests that need them, never as system services.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ "$made_policy" = 1 ]; then rm -f "$policy"; fi
fi

# tree-sitter grammars: pinned releases whose generated parsers the Debian runtime
# (ABI 13-14) accepts; each tarball is checked against its published sha1.
grammars=(
  "tree-sitter-bash 0.23.3 c5f49f7ae70d719fe08af96059ccb83383eb3fc2"
  "tree-sitter-javascript 0.23.1 4e49fa3ad5f996b3ac5cf4f78d6c5dd876788faf"
)
dest="$here/third_party"
mkdir -p "$dest"
for g in "${grammars[@]}"; do
  read -r name version sum <<<"$g"
  stamp="$dest/$name/.version"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version $sum" ]; then
    continue
  fi
  echo "setup: fetching $name@$version"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent --ignore-scripts "$name@$version" >/dev/null)
  tarball=$(ls "$tmp"/*.tgz)
  got=$(sha1sum "$tarball" | cut -d' ' -f1)
  if [ "$got" != "$sum" ]; then
    echo "setup: $name@$version checksum mismatch: got $got, want $sum" >&2
    rm -rf "$tmp"
    exit 1
  fi
  rm -rf "${dest:?}/$name"
  mkdir -p "$dest/$name"
  tar -xzf "$tarball" -C "$tmp"
  cp -r "$tmp/package/src" "$dest/$name/src"
  cp "$tmp/package/LICENSE" "$dest/$name/" 2>/dev/null || true
  echo "$version $sum" >"$stamp"
  rm -rf "$tmp"
done
