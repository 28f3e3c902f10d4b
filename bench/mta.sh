#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A private Postfix instance on loopback for the end-to-end benchmark, set up as the mailer's
# server: implicit TLS from the first byte, TLS 1.0 accepted (security level 0), a self-signed
# certificate made at start, AUTH LOGIN/PLAIN through Cyrus sasldb for the account the program
# was built with, one mailbox (the support address) written to RUN_DIR/mail/LOCALPART/Maildir.
# Nothing is relayed and no name is looked up.
#
# usage: MTA_ACCOUNT=... MTA_PASSWORD=... MTA_RCPT=... mta.sh start RUN_DIR PORT
#                                       (RUN_DIR must not exist yet)
#        mta.sh stop RUN_DIR            (ends the instance's processes, each by its PID)
# Run as root. Needs postfix, sasl2-bin, libsasl2-modules, openssl.
set -euo pipefail

HOST="127.0.0.1"

die() { echo "mta.sh: $*" >&2; exit 1; }
here=$(dirname "$(readlink -f "$0")")

instance_pids() {  # every live process of the instance (Postfix passes MAIL_CONFIG to all)
  local want="MAIL_CONFIG=$1/conf" p
  for p in /proc/[0-9]*; do
    if { tr '\0' '\n' < "$p/environ"; } 2>/dev/null | grep -qxF "$want"; then
      printf '%s\n' "${p#/proc/}"
    fi
  done
}

start() {
  local run="$1" port="$2"
  local USER_NAME="${MTA_ACCOUNT:?account (MTA_ACCOUNT)}" PASSWORD="${MTA_PASSWORD:?password (MTA_PASSWORD)}"
  local RCPT="${MTA_RCPT:?support address (MTA_RCPT)}"
  local DOMAIN="${RCPT#*@}" BOX="${RCPT%@*}"
  [ ! -e "$run" ] || die "$run exists"
  mkdir -p "$run"/{conf,conf/sasl,queue,data,tls,mail}
  chmod 755 "$run" "$run"/{conf,queue,data,tls,mail}
  chown postfix:postfix "$run/data"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 -subj "/CN=mta.$DOMAIN" \
    -keyout "$run/tls/key.pem" -out "$run/tls/cert.pem" >/dev/null 2>&1 || die "openssl req failed"
  chmod 600 "$run/tls/key.pem"
  # Debian's system file asks for TLS 1.2 and security level 2; Postfix reads this one instead.
  python3 "$here/../tests/support/tls10_openssl.py" > "$run/tls/openssl.cnf"
  # Debian's Postfix reads the Cyrus file from config_directory/sasl/.
  local sasl="$run/conf/sasl"
  cat > "$sasl/smtpd.conf" <<EOF
pwcheck_method: auxprop
auxprop_plugin: sasldb
mech_list: PLAIN LOGIN
sasldb_path: $sasl/sasldb2
EOF
  printf '%s' "$PASSWORD" | saslpasswd2 -p -c -f "$sasl/sasldb2" -u "${USER_NAME#*@}" "${USER_NAME%@*}"
  chown root:postfix "$sasl" "$sasl/sasldb2" "$sasl/smtpd.conf"
  chmod 750 "$sasl"; chmod 640 "$sasl/sasldb2" "$sasl/smtpd.conf"
  chown nobody:nogroup "$run/mail"
  cat > "$run/conf/main.cf" <<EOF
compatibility_level = 3.6
config_directory = $run/conf
queue_directory = $run/queue
data_directory = $run/data
mail_owner = postfix
setgid_group = postdrop
myhostname = mta.$DOMAIN
mydomain = $DOMAIN
myorigin = \$myhostname
mydestination =
mynetworks = 127.0.0.1/32
inet_interfaces = $HOST
inet_protocols = ipv4
biff = no
maillog_file = $run/maillog
maillog_file_prefixes = $run
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
relayhost =
default_transport = error:5.7.1 outbound mail disabled
relay_transport = error:5.7.1 outbound mail disabled
local_transport = error:5.1.1 local delivery disabled
alias_maps =
alias_database =
local_recipient_maps =
local_header_rewrite_clients =
message_size_limit = 1073741824
mailbox_size_limit = 0
virtual_mailbox_limit = 0
virtual_mailbox_domains = $DOMAIN
virtual_mailbox_base = $run/mail
virtual_mailbox_maps = inline:{ $RCPT=$BOX/Maildir/ }
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
cyrus_sasl_config_path = $sasl
smtpd_sasl_security_options = noanonymous
smtpd_sasl_tls_security_options = noanonymous
smtpd_delay_reject = no
smtpd_sender_restrictions = permit_sasl_authenticated, reject
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
smtpd_recipient_restrictions = reject_unlisted_recipient, permit
tls_config_file = $run/tls/openssl.cnf
smtpd_tls_cert_file = $run/tls/cert.pem
smtpd_tls_key_file = $run/tls/key.pem
smtpd_tls_security_level = encrypt
smtpd_tls_protocols = >=TLSv1
smtpd_tls_mandatory_protocols = >=TLSv1
smtpd_tls_loglevel = 1
smtpd_tls_received_header = yes
smtpd_tls_session_cache_database =
max_idle = 3600
EOF
  cat > "$run/conf/master.cf" <<EOF
$HOST:$port inet n - n - - smtpd
  -o smtpd_tls_wrappermode=yes
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
tlsmgr    unix  - - n 1000? 1 tlsmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
virtual   unix  - n n - - virtual
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
EOF
  chmod 644 "$run/conf/main.cf" "$run/conf/master.cf"
  postfix -c "$run/conf" check 2>"$run/check.log" || { cat "$run/check.log" >&2; die "postfix check failed"; }
  postfix -c "$run/conf" start 2>"$run/start.log" || { cat "$run/start.log" >&2; die "postfix start failed"; }
  for _ in $(seq 1 100); do
    ss -Hltn "sport = :$port" | grep -q . && return 0
    sleep 0.1
  done
  die "listener on port $port did not come up"
}

stop() {
  local run="$1" pid p left
  [ -d "$run" ] || return 0
  if [ -r "$run/queue/pid/master.pid" ]; then
    pid="$(tr -d ' \n' < "$run/queue/pid/master.pid")"
    postfix -c "$run/conf" stop >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for _ in 1 2 3; do
    left="$(instance_pids "$run")"
    [ -z "$left" ] && break
    for p in $left; do kill -TERM "$p" 2>/dev/null || true; done
    sleep 0.5
  done
  rm -rf "$run"
}

case "${1:-}" in
  start) start "${2:?run dir}" "${3:?port}" ;;
  stop) stop "${2:?run dir}" ;;
  *) die "usage: mta.sh start RUN_DIR PORT | stop RUN_DIR" ;;
esac
