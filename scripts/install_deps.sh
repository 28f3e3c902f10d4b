#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that the given uses need and the machine lacks:
#   bash scripts/install_deps.sh USE...
# A use is the demo (demo), the lint (lint), a configure preset of CMakePresets.json (tests,
# scalar, i386-qemu, s390x, asan-ubsan, tsan, fuzz, bench), or the package check (package).
# As root it adds the foreign architectures a use needs and installs what is missing, without
# the packages the wanted ones merely recommend: none of the uses needs one, and they would
# more than double what a fresh machine downloads. Otherwise it names what is missing and fails.
# With nothing missing it does nothing, as any user.
set -euo pipefail

# What building the program needs, in every use.
build="cmake ninja-build g++ libssl-dev"
# What the test suite of a native configuration runs beside the test programs: the TLS test
# server's key (openssl), the end-to-end runs against aiosmtpd in a private network namespace
# (iproute2 raises its loopback), the error box on a virtual display with its dialog programs,
# the fonts and libraries it loads and the tools the tests look at it with, the manual page's
# and the changelog's checks; and ccache, which scripts/test.sh hands every configuration.
tests="$build libgtest-dev libgmock-dev openssl python3 python3-aiosmtpd iproute2 util-linux
  xvfb zenity xdotool imagemagick fonts-noto-cjk libx11-6 libfontconfig1 man-db dpkg-dev
  git ccache"

packages_of() {
  case $1 in
    demo) echo "$build openssl python3 python3-aiosmtpd iproute2 util-linux" ;;
    # The lint reads the compile commands of the tests configuration.
    lint) echo "$tests libbenchmark-dev clang-format clang-tidy shellcheck flake8" ;;
    tests) echo "$tests libbenchmark-dev" ;;
    scalar | asan-ubsan | tsan) echo "$tests" ;;
    fuzz) echo "$build clang libclang-rt-14-dev ccache" ;;
    # Debian's cross compiler and its i386 libraries, installed beside the machine's own; qemu
    # runs the programs (the kernel may not run 32-bit x86 programs itself).
    i386-qemu) echo "$tests g++-i686-linux-gnu qemu-user libc6:i386 libstdc++6:i386 libssl3:i386
      libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libx11-6:i386 libfontconfig1:i386" ;;
    # s390x's libraries are unpacked by scripts/foreign_root.sh, not installed.
    s390x) echo "$tests g++-s390x-linux-gnu qemu-user" ;;
    package) echo "$build dpkg-dev lintian devscripts git" ;;
    # The stage benchmarks, and the end-to-end one against a private Postfix and curl.
    bench) echo "$build libbenchmark-dev python3 iproute2 util-linux postfix sasl2-bin
      libsasl2-modules curl time" ;;
    *)
      echo "install_deps.sh: unknown use $1" >&2
      return 1
      ;;
  esac
}

foreign_of() {
  case $1 in
    i386-qemu) echo i386 ;;
    s390x) echo s390x ;;
  esac
}

[ $# -gt 0 ] || { echo "usage: install_deps.sh USE..." >&2; exit 2; }
wanted=""
foreign=""
for use in "$@"; do
  wanted="$wanted $(packages_of "$use")"
  foreign="$foreign $(foreign_of "$use")"
done
# shellcheck disable=SC2086 # one word per package
wanted=$(printf '%s\n' $wanted | sort -u)

root=no
[ "$(id -u)" = 0 ] && root=yes
update=""
for arch in $foreign; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    if [ $root = no ]; then
      echo "architecture $arch unknown to dpkg (run as root to add it)" >&2
      exit 1
    fi
    dpkg --add-architecture "$arch"
    update=yes
  fi
done
missing=""
for p in $wanted; do
  dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
done
[ -n "$missing$update" ] || exit 0
if [ $root = no ]; then
  echo "missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
echo "installing:$missing"
apt-get update -qq
# shellcheck disable=SC2086 # one word per package
[ -z "$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends $missing
