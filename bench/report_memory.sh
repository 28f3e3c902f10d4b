#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak memory of the program from the report file to the built message body, for the report
# shapes that stress it. Runs the recording build of the program (the real entry and loading)
# with DAVOZAVEV_BUILD_BODY set, so that the text goes into a message body as MailSend puts it
# there, without a server. Needs /usr/bin/time (Debian package "time") and python3.
#
#   cmake --build build --target DaVozavev_recording && bash bench/report_memory.sh [build]
set -euo pipefail
build=${1:-build}
binary=$build/tests/DaVozavev_recording
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
mib = 1 << 20
line = b"The quick brown fox jumps over the lazy dog 0123456789 abcdef"
jp = "バグ報告の本文です。日本語のテキストが続きます。".encode()
shapes = {
    "ascii64_crlf": (line + b"\r\n") * (64 * mib // (len(line) + 2)),
    "ascii64_lf": (line + b"\n") * (64 * mib // (len(line) + 1)),
    "empty16_crlf": b"\r\n" * (8 * mib),
    "empty16_lf": b"\n" * (16 * mib),
    "oneline16": b"x" * (16 * mib),
    "japanese16": b"\xef\xbb\xbf" + (jp + b"\r\n") * (16 * mib // (len(jp) + 2)),
}
for name, data in shapes.items():
    open(f"{d}/{name}.txt", "wb").write(data)
PY
printf '%-14s %8s %10s %12s %8s %10s\n' shape MiB "peak MiB" "2.5x+16 MiB" ratio "user s"
for f in ascii64_crlf ascii64_lf empty16_crlf empty16_lf oneline16 japanese16; do
  size=$(stat -c %s "$dir/$f.txt")
  read -r rss user < <({ LC_ALL=C DAVOZAVEV_BUILD_BODY=1 /usr/bin/time -f '%M %U' \
    "$binary" iqoeibzha1596 "$dir/$f.txt"; } 2>&1 | tail -1)
  awk -v f="$f" -v s="$size" -v r="$rss" -v u="$user" 'BEGIN {
    m = s / 1048576; printf "%-14s %8.1f %10.1f %12.1f %7.2fx %10.2f\n", f, m, r / 1024, 2.5 * m + 16, r / 1024 / m, u }'
done
