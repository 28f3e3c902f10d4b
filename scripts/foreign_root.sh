#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the foreign-architecture libraries a cross build links and loads into a private
# directory: foreign_root.sh ARCH DIR. They are Debian's own packages of that
# architecture, taken with apt-get download and unpacked rather than installed, because dpkg
# only installs a library of another architecture at exactly the version of the machine's own,
# and the registry does not carry the security updates for every architecture (s390x's libssl3
# lags the amd64 one). The compilers and the libraries they link with come from the cross
# toolchain packages (g++-ARCH-linux-gnu), which need no foreign architecture at all.
# Needs the architecture known to apt (dpkg --add-architecture ARCH, then apt-get update).
set -euo pipefail

arch=$1
root=$2
# OpenSSL and GoogleTest for the build; libc with its iconv modules (the cross toolchain's libc
# has none, and UTF-16 is one) and the C++ runtime, run as the programs' own; Xlib and
# fontconfig (with what they load) for the error box, which looks for a display and a font.
packages=(libssl3 libssl-dev libgtest-dev libgmock-dev libc6 libstdc++6 libgcc-s1
  libx11-6 libxcb1 libxau6 libxdmcp6 libbsd0 libmd0
  libfontconfig1 libfreetype6 libexpat1 libpng16-16 zlib1g libbrotli1)

# The versions the registry offers now: nothing to do when DIR already holds exactly those.
wanted=$(for p in "${packages[@]}"; do
  echo "$p $(apt-cache show --no-all-versions "$p:$arch" | sed -n 's/^Version: //p')"
done)
if [ -f "$root/.packages" ] && [ "$(cat "$root/.packages")" = "$wanted" ]; then
  exit 0
fi

debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
# apt-get download drops its privileges to the _apt user, who must be able to write there.
chmod 0777 "$debs"
(cd "$debs" && apt-get download -qq "${packages[@]/%/:$arch}")
rm -rf "$root"
mkdir -p "$root"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
echo "$wanted" >"$root/.packages"
