#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the product's includes follow its layers.

Each folder is one library, and a library may include only its own headers and those of the
libraries below it. The operating system's headers (POSIX, Linux, the C library's own) belong to
platform/ only; OpenSSL's to tls/.
The C++ standard library and the compilers' intrinsics are everyone's.

Prints every include that breaks a rule, and exits 1 when there is one.
"""

import pathlib
import re
import sys

# What each layer may include besides itself: everything below it, directly or not.
BELOW = {
    'base': set(),
    'platform': {'base'},
    'transport': {'platform', 'base'},
    'tls': {'transport', 'platform', 'base'},
    'mail': {'transport', 'platform', 'base'},
    'smtp': {'mail', 'tls', 'transport', 'platform', 'base'},
    'desktop': {'platform', 'base'},
    'report': {'smtp', 'mail', 'tls', 'transport', 'platform', 'base', 'desktop'},
}
SYSTEM_LAYERS = {'platform'}
# The C headers of the C++ standard library (<cstdint>...) have no ".h" and pass; these do and
# are no operating system's.
COMPILER_HEADERS = re.compile(r'^[a-z0-9]*intrin\.h$')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def problems(root):
    for layer, allowed in BELOW.items():
        folder = root / layer
        if not folder.is_dir():
            continue
        for path in sorted(folder.iterdir()):
            if path.suffix not in ('.h', '.cpp', '.in'):
                continue
            rel = path.relative_to(root)
            for number, line in enumerate(path.read_text(encoding='utf-8').splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, name = match.groups()
                where = f'{rel}:{number}: {name}'
                if kind == '"':
                    top = name.split('/', 1)[0]
                    if top in BELOW and top != layer and top not in allowed:
                        yield f'{where}: {layer}/ may not include {top}/ (not below it)'
                elif name.startswith('openssl/'):
                    if layer != 'tls':
                        yield f'{where}: only tls/ talks to OpenSSL'
                elif (name.endswith('.h') or '/' in name) and not COMPILER_HEADERS.match(name):
                    if layer not in SYSTEM_LAYERS:
                        yield f'{where}: a system header outside platform/'


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else '.')
    found = list(problems(root))
    for problem in found:
        print(problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
