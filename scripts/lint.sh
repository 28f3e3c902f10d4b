#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lint: every C++ source in the repository as clang-format lays it out, the layers' includes
# pointing down only (scripts/check_layers.py), the product code (base, platform, transport,
# tls, mail, smtp, desktop, report) free of the clang-tidy findings that .clang-tidy keeps,
# every shell script free of shellcheck's findings and every Python script free of flake8's
# (configured in .flake8), and README.md naming every fuzz target. clang-tidy reads the compile
# commands of a build directory: the first argument, or build/ (configured here when it has
# none yet).
# Needs clang-format, clang-tidy, shellcheck and flake8 (Debian: the packages of those names).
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
  '*.sh' '*.py' '*.1' .ci/run .flake8)

# README's list of fuzz targets names each one of tests/fuzz, so that a new target is not
# missed there.
echo "fuzz targets in README.md"
for f in tests/fuzz/*Fuzz.cpp; do
  name=$(basename "$f" .cpp)
  grep -qF "\`$name\`" README.md || {
    echo "README.md does not name the fuzz target $name" >&2
    status=1
  }
done

# The scripts, by name or, for those without an extension (.ci/run), by their #! line.
shell=()
python=()
while IFS= read -r -d '' f; do
  case "$f" in
    *.sh) shell+=("$f") ;;
    *.py) python+=("$f") ;;
    *)
      [ -f "$f" ] || continue
      first=$(head -n 1 "$f" | tr -d '\0')
      case "$first" in
        '#!'*python*) python+=("$f") ;;
        '#!'*sh*) shell+=("$f") ;;
      esac
      ;;
  esac
done < <(git ls-files -z)

# Every folder includes only its own headers and those of the layers below it.
echo "layers"
python3 scripts/check_layers.py || status=1

echo "shellcheck"
shellcheck "${shell[@]}" || status=1

echo "flake8"
flake8 "${python[@]}" || status=1

echo "clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror || status=1

echo "clang-tidy"
mapfile -t product < <(git ls-files 'base/*.cpp' 'platform/*.cpp' 'transport/*.cpp' 'tls/*.cpp' 'mail/*.cpp' \
  'smtp/*.cpp' 'desktop/*.cpp' 'report/*.cpp')
jobs=$(nproc)
# Compiler warnings are the business of the builds that make them errors; clang's -Wconversion is wider than gcc's.
printf '%s\n' "${product[@]}" |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-Wno-conversion 2>/dev/null ||
  status=1

exit $status
