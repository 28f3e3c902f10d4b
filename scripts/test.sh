#!/usr/bin/env bash
# Installs what is missing (when run as root), then builds and runs every test twice: once as
# shipped and once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

packages="cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libssl3
  openssl python3 python3-aiosmtpd iproute2 util-linux man-db
  xvfb zenity xdotool fonts-noto-cjk imagemagick"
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

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DDAVOZAVEV_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAVOZAVEV_BENCH=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-san -DCMAKE_BUILD_TYPE=Debug -DDAVOZAVEV_SANITIZE=ON
