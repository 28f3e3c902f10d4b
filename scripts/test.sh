#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Everything CI runs, one step after the other:
#   lint        the format, clang-tidy, shellcheck and flake8 (scripts/lint.sh)
#   tests       every test, as shipped, with the benchmarks built
#   scalar      every test with the portable text kernels only
#   i386-qemu   the unit tests, cross-built for 32-bit x86, under qemu-user
#   s390x       the unit tests, cross-built for big-endian s390x, under qemu-user
#   asan-ubsan  every test under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan        every test under ThreadSanitizer
#   fuzz        each fuzz target for a bounded time
#   package     the Debian package (scripts/check_package.sh)
# DAVOZAVEV_PRESETS picks some of the steps (for instance "tsan fuzz"). The packages the chosen
# steps need are installed first (scripts/install_deps.sh), the tests run with no network but
# loopback (scripts/isolated.sh). Every step runs even when an earlier one failed, and says how
# long it took; the script fails at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

steps=${DAVOZAVEV_PRESETS:-lint tests scalar i386-qemu s390x asan-ubsan tsan fuzz package}
# shellcheck disable=SC2086 # one word per step
bash scripts/install_deps.sh $steps

# The compiler cache serves the scalar configuration every object but the kernels' from the
# tests configuration's build, even on a fresh machine. Paths under the checkout are hashed
# relative to the build directory, and the directory itself not at all, so that the same source
# with the same flags is one entry in every build tree.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi
jobs=$(nproc)

failed=()
times=()
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@" || failed+=("$name")
  times+=("$name $((SECONDS - start)) s")
  echo "== $name: $((SECONDS - start)) s"
}
# clang-tidy reads the compile commands of the tests configuration.
lint() { cmake --preset tests "${launcher[@]}" >/dev/null && bash scripts/lint.sh build; }
# The native configurations' tests mostly wait (for servers, dialogs, their own time bounds): on
# 2 cores the tests configuration's took 248 s of wall time at 2 at a time for 33 s of CPU time,
# and 94 s at 6. They run three per core. Under qemu and libFuzzer the tests use their CPU, and
# run one per core.
build_and_test() {
  local parallel=$((jobs * 3))
  case $1 in i386-qemu | s390x | fuzz) parallel=$jobs ;; esac
  cmake --preset "$1" "${launcher[@]}" && cmake --build --preset "$1" -j "$jobs" &&
    bash scripts/isolated.sh --best-effort ctest --preset "$1" -j "$parallel"
}
# s390x's libraries are Debian's, unpacked beside the build (see scripts/foreign_root.sh).
s390x() { bash scripts/foreign_root.sh s390x "$PWD/build-s390x-root" && build_and_test s390x; }
for step in $steps; do
  case $step in
    lint) timed lint lint ;;
    package) timed package bash scripts/check_package.sh ;;
    s390x) timed s390x s390x ;;
    *) timed "$step" build_and_test "$step" ;;
  esac
done
echo "time per step (wall clock, ${jobs} jobs):"
printf '  %s\n' "${times[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed steps: ${failed[*]}" >&2
  exit 1
fi
