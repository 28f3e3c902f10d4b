#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lint: every C++ source in the repository as clang-format lays it out, and the product code
# (platform, transport, tls, mail, smtp, report) free of the clang-tidy findings that
# .clang-tidy keeps. clang-tidy reads the compile commands of a build directory: the first
# argument, or build/ (configured here when it has none yet).
# Needs clang-format and clang-tidy (Debian: clang-format clang-tidy).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

status=0
# Every source (C++, CMake, scripts, the manual page) names its licence in its first lines.
echo "licence lines"
while IFS= read -r -d '' f; do
  head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT' || {
    echo "$f: no SPDX-License-Identifier line" >&2
    status=1
  }
done < <(git ls-files -z '*.cpp' '*.h' '*.h.in' '*.cpp.in' '*.cmake' 'CMakeLists.txt' '*/CMakeLists.txt' \
  '*.sh' '*.py' '*.1' .ci/run)

echo "clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror || status=1

echo "clang-tidy"
mapfile -t product < <(git ls-files 'platform/*.cpp' 'transport/*.cpp' 'tls/*.cpp' 'mail/*.cpp' \
  'smtp/*.cpp' 'report/*.cpp')
jobs=$(nproc)
# Compiler warnings are the -Werror build's business; clang's -Wconversion is wider than gcc's.
printf '%s\n' "${product[@]}" |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-Wno-conversion 2>/dev/null ||
  status=1

exit $status
