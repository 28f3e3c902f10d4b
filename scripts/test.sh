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

# Every configuration runs even when an earlier one failed; the script fails at the end.
failed=()
# The lint first: the format of every source, and clang-tidy over the product code (with the
# compile commands of the tests configuration).
if [ -z "${DAVOZAVEV_PRESETS:-}" ]; then
  if cmake --preset tests "${launcher[@]}" >/dev/null && bash scripts/lint.sh build; then
    :
  else
    failed+=(lint)
  fi
fi
# DAVOZAVEV_PRESETS picks some of them (for instance "tsan fuzz"); CI runs all of them. "package"
# is the Debian package check (lintian, hardening-check, two builds that must be identical).
for preset in ${DAVOZAVEV_PRESETS:-tests asan-ubsan tsan fuzz package}; do
  if [ "$preset" = package ]; then
    bash scripts/check_package.sh || failed+=(package)
    continue
  fi
  if cmake --preset "$preset" "${launcher[@]}" && cmake --build --preset "$preset" -j "$jobs" &&
    isolated ctest --preset "$preset" -j "$jobs"; then
    :
  else
    failed+=("$preset")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed configurations: ${failed[*]}" >&2
  exit 1
fi
