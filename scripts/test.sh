#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing (when run as root), then builds and runs every test in three
# configurations of CMakePresets.json (tests; asan-ubsan; tsan), runs each fuzz target for
# a bounded time (fuzz) and checks the Debian package (package). The tests run in a private
# network namespace with only loopback and a local name server that knows no names, so that
# nothing can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

packages="cmake ninja-build g++ clang clang-format clang-tidy libclang-rt-14-dev libgtest-dev
  libgmock-dev libbenchmark-dev libssl-dev libssl3 openssl python3 python3-aiosmtpd iproute2 util-linux man-db
  xvfb zenity xdotool fonts-noto-cjk imagemagick dpkg-dev lintian devscripts git"
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
  else
    echo "missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
jobs=$(nproc)

# Runs a command with no network but loopback. Name lookups go to scripts/nxdomain_dns.py on
# 127.0.0.1 (through a private /etc/resolv.conf), which answers every name "not found".
isolated() {
  if [ "$(id -u)" = 0 ] && unshare -n -m true 2>/dev/null; then
    unshare -n -m bash -euo pipefail -c '
      ip link set lo up
      conf=$(mktemp)
      echo "nameserver 127.0.0.1" >"$conf"
      mount --bind "$conf" /etc/resolv.conf
      dns=$(python3 scripts/nxdomain_dns.py)
      trap "kill $dns; rm -f $conf" EXIT
      DAVOZAVEV_LOCAL_RESOLVER=1 "$@"' isolated "$@"
  else
    echo "warning: not root or no namespaces: the tests run with the machine's network" >&2
    "$@"
  fi
}

# Every configuration runs even when an earlier one failed; the script fails at the end. Each one
# says how long it took, so that the cost of a configuration is visible in CI's log.
failed=()
times=()
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@" || failed+=("$name")
  times+=("$name $((SECONDS - start)) s")
  echo "== $name: $((SECONDS - start)) s"
}
# The lint first: the format of every source, and clang-tidy over the product code (with the
# compile commands of the tests configuration).
if [ -z "${DAVOZAVEV_PRESETS:-}" ]; then
  lint() { cmake --preset tests "${launcher[@]}" >/dev/null && bash scripts/lint.sh build; }
  timed lint lint
fi
# DAVOZAVEV_PRESETS picks some of them (for instance "tsan fuzz"); CI runs all of them. "package"
# is the Debian package check (lintian, hardening-check, two builds that must be identical).
build_and_test() {
  cmake --preset "$1" "${launcher[@]}" && cmake --build --preset "$1" -j "$jobs" &&
    isolated ctest --preset "$1" -j "$jobs"
}
for preset in ${DAVOZAVEV_PRESETS:-tests scalar asan-ubsan tsan fuzz package}; do
  if [ "$preset" = package ]; then
    timed package bash scripts/check_package.sh
  else
    timed "$preset" build_and_test "$preset"
  fi
done
echo "time per configuration (wall clock, ${jobs} jobs):"
printf '  %s\n' "${times[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed configurations: ${failed[*]}" >&2
  exit 1
fi
