#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Demo of one real submission, on a fresh machine too: installs the few packages it needs
# (scripts/install_deps.sh demo), builds the program alone for the SMTP host 127.0.0.1 (the demo
# preset, in build-demo/), starts an implicit-TLS 1.0 mail server (aiosmtpd) on 127.0.0.1:465
# inside a private network namespace (scripts/isolated.sh), writes a sample Japanese report, runs
# the program on it and prints the mail as the server received it, subject and body decoded, and
# the run's transcript (DAVOZAVEV_TRACE). Needs root, for the packages and the namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${DAVOZAVEV_DEMO_NETNS:-}" != 1 ]; then
  bash scripts/install_deps.sh demo
  cmake --preset demo >/dev/null
  cmake --build --preset demo
  # A fresh loopback where port 465 is free; everything started inside ends with it.
  exec env DAVOZAVEV_DEMO_NETNS=1 bash scripts/isolated.sh bash "$0"
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

account=$(sed -n 's/^DAVOZAVEV_ACCOUNT:STRING=//p' build-demo/CMakeCache.txt)
/usr/bin/python3 tests/e2e/smtps_server.py --dir "$work/server" --account "$account" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  [ -e "$work/server/ready" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; exit 1; }
  sleep 0.1
done
[ -e "$work/server/ready" ] || { echo "mail server did not start" >&2; exit 1; }

printf 'RoZivedu3 のバグ報告です。\r\n縦書きで改行するとカーソルが消えます。\r\n.で始まる行\r\n' \
  >"$work/report.txt"
echo "== report"
cat "$work/report.txt"
start=$(date +%s%N)
set +e
# An outbox of the demo's own: a report the user's own runs kept must not go to this server.
DAVOZAVEV_TRACE="$work/trace.log" XDG_STATE_HOME="$work/state" \
  "$root/build-demo/DaVozavev" iqoeibzha1596 "$work/report.txt"
status=$?
set -e
echo "== DaVozavev exited with $status after $((($(date +%s%N) - start) / 1000000)) ms (1000 of them its wait)"

mail=$(find "$work/server" -maxdepth 1 -name 'mail-*.eml' 2>/dev/null | sort | head -1 || true)
if [ -z "$mail" ]; then
  echo "no mail arrived; server log:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "== as received by the server"
cat "$mail"
echo "== decoded"
/usr/bin/python3 - "$mail" <<'EOF'
import email, email.policy, sys
with open(sys.argv[1], "rb") as f:
    msg = email.message_from_bytes(f.read(), policy=email.policy.default)
for name in ("From", "To", "Subject", "Date", "Message-ID"):
    print("%s: %s" % (name, msg[name]))
print()
print(msg.get_content(), end="")
EOF
echo
echo "== transcript (DAVOZAVEV_TRACE; the password is never in it)"
cat "$work/trace.log"
