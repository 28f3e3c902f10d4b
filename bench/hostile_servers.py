#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Process-level outcomes against hostile servers: how long the program lives and how it ends.

Each case starts a scripted implicit-TLS 1.0 server on 127.0.0.1:465 that misbehaves in one way,
runs the program (built for the SMTP host 127.0.0.1) once on a report, and prints the exit code,
the wall time, whether anything was written to stdout/stderr, and what the server saw. Needs root:
it re-runs itself inside a private network namespace (scripts/isolated.sh, loopback only), where
port 465 is free and nothing can leave the machine.

    python3 bench/hostile_servers.py build-demo/DaVozavev [case ...]

Not part of the test suite: some cases take a minute by design (the session bound).
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import tls10_openssl  # noqa: E402

TOKEN = "iqoeibzha1596"
# Runs a command in a private network namespace of its own (loopback only).
ISOLATED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                        "isolated.sh")
warnings.filterwarnings("ignore", category=DeprecationWarning)


def make_context(workdir):
    cert, key = os.path.join(workdir, "c.pem"), os.path.join(workdir, "k.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls10_openssl.pin_tls10(ctx)
    ctx.load_cert_chain(cert, key)
    return ctx


class Session:
    """One accepted connection, line by line, with what the client wrote kept."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = b""
        self.seen = []

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        self.seen.append(line.decode("latin-1"))
        return self.seen[-1]

    def send(self, text):
        self.conn.sendall(text.encode() + b"\r\n")

    def up_to_data(self):
        """Greeting, EHLO, AUTH LOGIN, MAIL, RCPT and DATA, each answered as a willing server."""
        self.send("220 hostile.test ESMTP")
        self.line()
        self.send("250-hostile.test\r\n250 AUTH LOGIN")
        self.line()
        self.send("334 VXNlcm5hbWU6")
        self.line()
        self.send("334 UGFzc3dvcmQ6")
        self.line()
        self.send("235 2.7.0 ok")
        self.line()
        self.send("250 ok")
        self.line()
        self.send("250 ok")
        self.line()


def stalls_after_354(s):
    s.up_to_data()
    s.send("354 go ahead")
    time.sleep(120)  # reads nothing more: the client's writes fill the buffers and block


def reads_slowly(chunk, period):
    """A server on a slow link: after the 354 it reads chunk bytes every period seconds (the
    rest waits in the socket buffers), then answers the final "." as a willing server."""

    def behaviour(s):
        s.up_to_data()
        s.send("354 go ahead")
        start = time.monotonic()
        tail, total = s.buf, len(s.buf)
        s.buf = b""
        while not tail.endswith(b"\r\n.\r\n"):
            got = 0
            while got < chunk and not tail.endswith(b"\r\n.\r\n"):
                data = s.conn.recv(min(65536, chunk - got))
                if not data:
                    raise EOFError
                got += len(data)
                total += len(data)
                tail = (tail + data)[-5:]
            time.sleep(period)
        s.seen.append(".")
        s.seen.append("%d bytes in %.1f s" % (total, time.monotonic() - start))
        s.send("250 2.0.0 queued")
        s.line()
        s.send("221 bye")

    return behaviour


def reads_at_once(s):
    """A fast server: reads the message as fast as it comes."""
    s.up_to_data()
    s.send("354 go ahead")
    start = time.monotonic()
    tail = s.buf[-5:]
    while not tail.endswith(b"\r\n.\r\n"):
        data = s.conn.recv(1 << 20)
        if not data:
            raise EOFError
        tail = (tail + data)[-5:]
    s.seen.append(".")
    s.seen.append("data in %.2f s" % (time.monotonic() - start))
    s.send("250 2.0.0 queued")
    s.line()
    s.send("221 bye")


def drips_greeting(s):
    # About 100 s at one byte every 2 s: longer than the session bound.
    for c in "220 hostile.test ESMTP " + "x" * 26 + "\r\n":
        s.conn.sendall(c.encode())
        time.sleep(2)
    while True:
        s.line()
        s.send("250 ok")


def blank_lines(s):
    s.send("220 hostile.test ESMTP")
    s.line()
    chunk = b"\r\n" * 4096
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        s.conn.sendall(chunk)
        time.sleep(0.001)


def slow_blank_lines(s):
    s.send("220 hostile.test ESMTP")
    s.line()
    for _ in range(600):  # one empty line every 0.2 s: each read wait is met, the session is not
        s.conn.sendall(b"\r\n")
        time.sleep(0.2)


def reply_before_dot(s):
    s.up_to_data()
    s.send("354 go ahead\r\n250 2.0.0 accepted early")
    while True:
        if s.line() == ".":
            s.send("554 5.7.1 rejected after all")


def silent_after_handshake(s):
    time.sleep(120)


def ehlo_name(s):
    s.send("220 hostile.test ESMTP")
    helo = s.line()
    if helo.split(" ", 1)[1].startswith("["):
        s.send("250 hostile.test")
    else:
        s.send("501 5.5.4 Syntactically invalid EHLO argument")
    while True:
        s.line()
        s.send("221 bye")


CASES = {
    # name: (server behaviour, report size in bytes, host name for the client or None)
    "stalls-after-354": (stalls_after_354, 8 << 20, None),
    "drips-greeting": (drips_greeting, 1000, None),
    "blank-line-flood": (blank_lines, 1000, None),
    "blank-lines-every-0.2s": (slow_blank_lines, 1000, None),
    "reply-before-dot": (reply_before_dot, 1000, None),
    "silent-after-handshake": (silent_after_handshake, 1000, None),
    "ehlo-host-name-my_pc": (ehlo_name, 1000, "my_pc"),
    # Slow but steady links: 64 KB/s, 16 KB/s, and bursts of 256 KiB every 5 s (about 51 KB/s).
    "reads-64KB/s": (reads_slowly(32 << 10, 0.5), 4 << 20, None),
    "reads-16KB/s": (reads_slowly(8 << 10, 0.5), 4 << 20, None),
    "reads-256KiB-every-5s": (reads_slowly(256 << 10, 5.0), 4 << 20, None),
    # Not hostile: the transfer time of a large report to a server that keeps up.
    "fast-64MB": (reads_at_once, 64 << 20, None),
}


def serve(ctx, behaviour, state):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 465))
    sock.listen(1)
    state["ready"].set()
    raw, _ = sock.accept()
    sock.close()  # one connection a case; the next case binds the port anew
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
        session = Session(conn)
        state["session"] = session
        behaviour(session)
    except (OSError, EOFError, ssl.SSLError):
        pass


def run_case(binary, name, workdir):
    behaviour, size, hostname = CASES[name]
    ctx = make_context(workdir)
    state = {"ready": threading.Event()}
    t = threading.Thread(target=serve, args=(ctx, behaviour, state), daemon=True)
    t.start()
    state["ready"].wait(10)
    report = os.path.join(workdir, "report.txt")
    with open(report, "w") as f:
        line = "0123456789" * 7 + "\n"
        f.write((line * (size // len(line) + 1))[:size])
    cmd = [binary, TOKEN, report]
    if hostname:
        # The hostname tool refuses names that are not valid, which is the point here.
        cmd = ["unshare", "-u", "sh", "-c",
               'echo "$0" > /proc/sys/kernel/hostname && exec "$@"', hostname] + cmd
    start = time.monotonic()
    # An outbox of the run's own, so that no report kept by another run goes to this server.
    env = dict(os.environ, XDG_STATE_HOME=os.path.join(workdir, "state"))
    proc = subprocess.run(cmd, capture_output=True, timeout=600, env=env)
    elapsed = time.monotonic() - start
    seen = state.get("session").seen if state.get("session") else []
    last = [line for line in seen if len(line) < 60][-4:]
    quiet = "quiet" if not proc.stdout and not proc.stderr else "OUTPUT"
    dot = "'.' sent" if "." in seen else "no '.'"
    fields = (name, proc.returncode, elapsed, quiet, dot, " / ".join(last))
    print("| %s | %d | %.1f s | %s | %s | %s |" % fields, flush=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    names = sys.argv[2:] or list(CASES)
    if os.environ.get("HOSTILE_NETNS") != "1":
        os.environ["HOSTILE_NETNS"] = "1"
        os.execvp("bash", ["bash", ISOLATED, sys.executable, os.path.abspath(__file__),
                           binary] + names)
    print("| case | exit | wall (incl. the 1 s wait) | stdout/stderr | final dot | last lines "
          "the server read |")
    print("|---|---|---|---|---|---|")
    for name in names:
        with tempfile.TemporaryDirectory() as workdir:
            run_case(binary, name, workdir)


if __name__ == "__main__":
    main()
