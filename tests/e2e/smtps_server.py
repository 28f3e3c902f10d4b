#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Implicit-TLS SMTP submission server for end-to-end runs of the report mailer.

A real mail server (aiosmtpd) that speaks TLS from the first byte, offers AUTH LOGIN, accepts
exactly one account and password (LOGIN only; PLAIN is advertised as real servers do but
always refused), refuses unauthenticated mail and stores every delivered
message as a file. Certificates are made fresh for each run, so nothing secret lives in the
repository.

    smtps_server.py --dir DIR --account ADDR [--password PW] [--port 465]
                    [--tls 1.0|1.2|default] [--starttls required|none] [--size-limit N]

--tls 1.0 and 1.2 speak that version alone; default keeps Python's and OpenSSL's defaults (the
system's configuration included), as a current server has them. With --starttls the server
speaks plain SMTP first (on --port, say 587): "required" offers STARTTLS and takes nothing but
EHLO, STARTTLS and QUIT before it; "none" does not offer it, and records every login attempt in
DIR/auth-attempts (a client that requires TLS must make none). With --size-limit the server
declares SIZE N in EHLO and refuses a larger message with 552 after its last byte, as Postfix
and the others do.

Writes DIR/ready once it accepts connections; each message lands in DIR/mail-N.eml with its
envelope in DIR/mail-N.json. Runs until SIGTERM or SIGINT.
"""
import argparse
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import tls10_openssl  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--account", required=True)
    p.add_argument("--password", default="trelb5830")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=465)
    p.add_argument("--tls", choices=["1.0", "1.2", "default"], default="1.0")
    p.add_argument("--starttls", choices=["required", "none"])
    p.add_argument("--size-limit", type=int, default=None)
    return p.parse_args()


def ensure_peer_conf(state_dir):
    conf = os.path.join(state_dir, "openssl-peer.cnf")
    if os.environ.get("OPENSSL_CONF") == conf:
        return
    # The controller's own readiness probe uses a default client context, so the whole process
    # has to run with a configuration that allows TLS 1.0; it must be in place before OpenSSL
    # initialises, hence the re-exec.
    tls10_openssl.write_openssl_conf(conf)
    env = dict(os.environ, OPENSSL_CONF=conf)
    os.execve(sys.executable, [sys.executable] + sys.argv, env)


def make_certificate(state_dir):
    cert = os.path.join(state_dir, "server.crt")
    key = os.path.join(state_dir, "server.key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return cert, key


def make_context(cert, key, tls):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if tls == "1.0":
        tls10_openssl.pin_tls10(ctx)
    elif tls == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


class Store:
    """Keeps each delivered message with its envelope, numbered in arrival order."""

    def __init__(self, state_dir):
        self.dir = state_dir
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            base = os.path.join(self.dir, "mail-%d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".json", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "login": session.auth_data.login.decode("utf-8", "replace")
                       if session.auth_data else None}, f)
        return "250 2.0.0 OK stored"


def main():
    args = parse_args()
    # TLS 1.0 is deprecated, and requiring AUTH without STARTTLS draws a warning: both are the
    # point of this server.
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    warnings.filterwarnings("ignore", category=UserWarning)
    os.makedirs(args.dir, exist_ok=True)
    if args.tls != "default":
        ensure_peer_conf(args.dir)

    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    account = args.account.encode()
    password = args.password.encode()

    def authenticator(server, session, envelope, mechanism, auth_data):
        with open(os.path.join(args.dir, "auth-attempts"), "a") as f:
            f.write("%s tls=%s\n" % (mechanism, session.ssl is not None))
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == account and auth_data.password == password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    cert, key = make_certificate(args.dir)
    ctx = make_context(cert, key, args.tls)
    if args.starttls == "required":
        tls_args = {"tls_context": ctx, "require_starttls": True, "auth_require_tls": True}
    elif args.starttls == "none":
        tls_args = {"auth_require_tls": False}
    else:
        tls_args = {"ssl_context": ctx, "auth_require_tls": False}
    if args.size_limit is not None:
        tls_args["data_size_limit"] = args.size_limit
    controller = Controller(Store(args.dir), hostname=args.host, port=args.port,
                            authenticator=authenticator, auth_required=True, ready_timeout=30,
                            **tls_args)
    controller.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    with open(os.path.join(args.dir, "ready"), "w") as f:
        f.write(str(os.getpid()))
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
