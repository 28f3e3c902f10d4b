#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing (when run as root), then builds and runs every test in six
# configurations of CMakePresets.json (tests; scalar, with the portable text kernels only;
# i386 and s390x, cross-built and run under qemu-user; asan-ubsan; tsan), runs each fuzz target
# for a bounded time (fuzz) and checks the Debian package (package). The tests run in a private
# network namespace with only loopback and a local name server that knows no names, so that
# nothing can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

packages="cmake ninja-build g++ clang clang-format clang-tidy libclang-rt-14-dev libgtest-dev
  libgmock-dev libbenchmark-dev libssl-dev libssl3 openssl python3 python3-aiosmtpd iproute2 util-linux man-db
  xvfb zenity xdotool fonts-noto-cjk imagemagick dpkg-dev lintian devscripts git
  shellcheck flake8 ccache"
presets=${DAVOZAVEV_PRESETS:-tests scalar i386 s390x asan-ubsan tsan fuzz package}
# The foreign configurations: Debian's cross compilers, and qemu-user to run their programs
# (the kernel may not run 32-bit x86 programs itself). i386's libraries are installed beside the
# machine's own; s390x's are unpacked by scripts/foreign_root.sh, since they may lag the
# machine's own versions, which dpkg does not allow for an installed library.
foreign=""
case " $presets " in *" i386 "*)
  foreign="$foreign i386"
  packages="$packages g++-i686-linux-gnu qemu-user libc6:i386 libstdc++6:i386 libssl3:i386
    libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libx11-6:i386 libfontconfig1:i386" ;;
esac
case " $presets " in *" s390x "*)
  foreign="$foreign s390x"
  packages="$packages g++-s390x-linux-gnu qemu-user" ;;
esac
update=""
for arch in $foreign; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    if [ "$(id -u)" != 0 ]; then
      echo "architecture $arch unknown to dpkg (run as root to add it)" >&2
      exit 1
    fi
    dpkg --add-architecture "$arch"
    update=yes
  fi
done
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ] || [ -n "$update" ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    # shellcheck disable=SC2086 # one word per package
    [ -z "$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
  else
    echo "missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
fi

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

# Runs a command with no network but loopback. Name lookups go to scripts/nxdomain_dns.py on
# 127.0.0.1 (through a private /etc/resolv.conf), which answers every name "not found".
isolated() {
  if [ "$(id -u)" = 0 ] && unshare -n -m true 2>/dev/null; then
    # shellcheck disable=SC2016 # expanded by the inner shell, inside the namespace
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
# The lint first: the format of every source, clang-tidy over the product code (with the
# compile commands of the tests configuration), shellcheck and flake8 over the scripts.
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
case " $presets " in *" s390x "*) bash scripts/foreign_root.sh s390x "$PWD/build-s390x-root" ;; esac
for preset in $presets; do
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
