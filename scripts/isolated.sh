#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with no network but a loopback of its own:
#   bash scripts/isolated.sh [--best-effort] COMMAND [ARG...]
# The command runs in a private network namespace, so nothing it does can reach another machine
# and every port is free (a test's mail server takes 465 beside another run's). Name lookups go,
# through a private /etc/resolv.conf, to scripts/nxdomain_dns.py on 127.0.0.1, which answers
# every name "not found" at once, where the machine's resolver would be unreachable and make each
# lookup wait for its time-out; DAVOZAVEV_LOCAL_RESOLVER=1 tells the tests so. Calls may nest:
# each one makes a namespace of its own.
# Needs root, unshare (util-linux), ip (iproute2) and python3. Without them it fails, or with
# --best-effort warns and runs the command with the machine's network.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)

best_effort=no
if [ "${1:-}" = --best-effort ]; then
  best_effort=yes
  shift
fi
[ $# -gt 0 ] || { echo "usage: isolated.sh [--best-effort] COMMAND [ARG...]" >&2; exit 2; }

if [ "$(id -u)" != 0 ] || ! unshare -n -m true 2>/dev/null; then
  if [ $best_effort = yes ]; then
    echo "warning: not root or no namespaces: running with the machine's network" >&2
    exec "$@"
  fi
  echo "isolated.sh: a private network namespace needs root (and unshare)" >&2
  exit 1
fi
# shellcheck disable=SC2016 # expanded by the inner shell, inside the namespace
exec unshare -n -m bash -euo pipefail -c '
  scripts=$1
  shift
  ip link set lo up
  conf=$(mktemp)
  echo "nameserver 127.0.0.1" >"$conf"
  mount --bind "$conf" /etc/resolv.conf
  dns=$(python3 "$scripts/nxdomain_dns.py")
  trap "kill $dns; rm -f $conf" EXIT
  DAVOZAVEV_LOCAL_RESOLVER=1 "$@"' isolated "$scripts" "$@"
