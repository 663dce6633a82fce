#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers and the
# benchmarks use. Does nothing when all of them are present.
set -euo pipefail

packages=(
  cmake make g++-multilib
  googletest libgtest-dev:i386
  sox sndfile-programs libsndfile1-dev:i386
  icecast2 curl
  libssl-dev:i386 openssl ca-certificates
  clang libclang-rt-14-dev
  valgrind libc6-dbg:i386
  python3 pkgconf-bin man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}" >&2
$SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
