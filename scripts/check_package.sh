#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian package as a packager would: builds the release preset's .deb, runs lintian on
# it (-EvIL +pedantic; any E: or W: line fails), runs hardening-check on the packaged program, and
# builds the package once more from a copy of the sources in another directory and compares the
# two byte for byte. Both builds use the same SOURCE_DATE_EPOCH (the caller's, else the last
# commit's time) and neither uses ccache: a hit in the second build would hide a path that leaks
# into the program, and ccache's base_dir makes the compiler see relative paths, which end up in
# the debug information (and through it in the build ID) where a build without ccache has others.
# Needs, besides what the release build needs: dpkg-dev, lintian, devscripts (hardening-check).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export CCACHE_DISABLE=1

# The sources as they are in the work tree (changes not yet committed included), without any
# build directory, copied to $1.
copy_sources() {
  rm -rf "$1"
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - | tar -xf - -C "$1"
}

# Builds the package of the release preset (its workflow: configure, build, package) in the
# source copy $1 and prints the .deb's path.
build_package() {
  local src=$1
  (
    cd "$src"
    cmake --workflow --preset release >build.log 2>&1
  ) || {
    cat "$src/build.log" >&2
    echo "package build in $src failed" >&2
    return 1
  }
  ls "$src"/build-release/davozavev_*.deb
}

status=0
# Both copies are taken before either build, so that both builds see the same sources. The first
# package stays in the work tree, to be looked at after the check; the second source tree lies in
# another directory, of another length.
work=$(mktemp -d /tmp/davozavev-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
first_src=$PWD/build-package/src
second_src=$work/second-source-directory/src
copy_sources "$first_src"
copy_sources "$second_src"
first=$(build_package "$first_src")
echo "package: $first"

echo "lintian -EvIL +pedantic"
lintian_out=$(lintian -EvIL +pedantic "$first" 2>&1) || true
printf '%s\n' "$lintian_out"
if grep -qE '^[EW]: ' <<<"$lintian_out"; then
  echo "lintian reports errors or warnings" >&2
  status=1
fi

dpkg-deb -x "$first" "$work/root"
program="$work/root/usr/bin/DaVozavev"
echo "hardening-check"
# Every check counts but control-flow protection, which cannot be marked in any program linked
# on Debian 12: its C library's start files (Scrt1.o, crti.o) carry no IBT/SHSTK property, so the
# linker drops it. hardening-check sees _FORTIFY_SOURCE only through the fortified calls in the
# program; the compile commands of the build are checked as well, so that the flag's absence is
# caught even where no call happens to be fortified.
if ! hardening-check --nocfprotection "$program"; then
  status=1
fi
hardening-check -v "$program" | sed -n '/Fortify/,/Read-only/p' | grep -v 'Read-only' || true
if ! grep -q -- '-D_FORTIFY_SOURCE=' "$first_src/build-release/compile_commands.json"; then
  echo "the release build was compiled without _FORTIFY_SOURCE" >&2
  status=1
fi

second=$(build_package "$second_src")
echo "reproducibility (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
sha256sum "$first" "$second"
if ! cmp -s "$first" "$second"; then
  echo "the two packages differ (diffoscope shows where)" >&2
  status=1
fi

echo "package check: $((SECONDS - start)) s"
exit $status
