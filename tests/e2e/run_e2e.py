#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end runs of the report mailer against a real mail server (aiosmtpd, see smtps_server.py).

    run_e2e.py BINARY --account ADDR --support ADDR [CASE ...]

BINARY must have been built with the SMTP host 127.0.0.1. Everything runs inside a private
network namespace (root needed), so the server can take port 465 and nothing reaches the real
network. Cases: deliver (a TLS 1.0-only server), wrong-password, server-down, tls12-only,
tls-default (a server on Python's and OpenSSL's defaults), outbox, size-limit (all by default),
trickling-server (about a minute; run on its own), and, for a build with STARTTLS on port 587,
starttls and starttls-not-offered. Every run writes a transcript (DAVOZAVEV_TRACE), which is
checked as well. BINARY offers TLS 1.0 to 1.3 (the default build).
"""
import argparse
import base64
import email
import email.policy
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Runs a command in a private network namespace of its own (loopback only).
ISOLATED = os.path.join(HERE, "..", "..", "scripts", "isolated.sh")
TOKEN = "iqoeibzha1596"
SUBJECT = "RoZivedu3バグ報告"
SENDER_NAME = "RoZivedu3"
# Wait before loading (1 s) + connect limit (10 s) + read limit (10 s) + slack for slow builds.
FAILURE_BOUND_S = 25.0
READY_BOUND_S = 30.0
RUN_BOUND_S = 60.0
# A server that trickles its TLS handshake: the program's session bound (60 s from the connect)
# plus its 1 s wait, with slack; every single byte comes well within the 10 s read limit.
SESSION_BOUND_S = 61.0
TRICKLE_GAP_S = 2.0
# The outcome of a run whose TLS handshake failed, the TCP connect having succeeded.
HANDSHAKE_FAILED = "outcome: failed at TLS handshake with 127.0.0.1 at 127.0.0.1:465: "

# Japanese text, every line-end convention, a line that starts with "." (dot-stuffing on the
# wire), a line that is only "." (would end DATA if sent bare), and an empty line.
REPORT = ("RoZivedu3 バグ報告\r\n"
          "縦書きで改行すると、カーソルが消えます。\n"
          "再現手順:\r"
          ".ドットで始まる行\r\n"
          ".\n"
          "\r\n"
          "最後の行")


def report_lines(text):
    """The lines the program is expected to see: CR LF, CR and LF each end one line."""
    lines = re.split(r"\r\n|\r|\n", text)
    if lines and lines[-1] == "" and re.search(r"[\r\n]$", text):
        lines.pop()
    return lines


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Server:
    def __init__(self, workdir, account, password=None, tls="1.0", starttls=None,
                 size_limit=None):
        self.dir = os.path.join(workdir, "server")
        os.makedirs(self.dir)
        cmd = ["/usr/bin/python3", os.path.join(HERE, "smtps_server.py"), "--dir", self.dir,
               "--account", account, "--tls", tls]
        if password is not None:
            cmd += ["--password", password]
        if starttls is not None:
            cmd += ["--starttls", starttls, "--port", "587"]
        if size_limit is not None:
            cmd += ["--size-limit", str(size_limit)]
        self.log = open(os.path.join(workdir, "server.log"), "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + READY_BOUND_S
        while not os.path.exists(os.path.join(self.dir, "ready")):
            if self.proc.poll() is not None:
                raise Failure("mail server ended before it was ready (see its log)")
            if time.monotonic() > deadline:
                raise Failure("mail server not ready within %.0f s" % READY_BOUND_S)
            time.sleep(0.05)

    def delivered(self):
        return sorted(f for f in os.listdir(self.dir) if f.endswith(".eml"))

    def auth_attempts(self):
        try:
            with open(os.path.join(self.dir, "auth-attempts")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.log.close()


PASSWORD = "trelb5830"
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d (.*)$")


class TricklingServer:
    """Accepts on 127.0.0.1:465, reads the client's hello, announces a 16 KiB handshake record and
    sends it one byte every TRICKLE_GAP_S: finished, it would take about nine hours."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 465))
        self.sock.listen(1)
        self.stopping = threading.Event()
        self.connections = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(1.0)
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            with conn:
                conn.settimeout(5.0)
                try:
                    conn.recv(4096)
                    data = b"\x16\x03\x01\x40\x00\x02" + b"x" * 16383
                    for i in range(len(data)):
                        if self.stopping.wait(TRICKLE_GAP_S if i else 0):
                            return
                        conn.send(data[i:i + 1])
                except OSError:
                    pass  # the client gave up

    def stop(self):
        self.stopping.set()
        self.sock.close()
        self.thread.join(10)


def case_trickling_server(args, workdir):
    server = TricklingServer()
    try:
        elapsed, _ = run_program(args.binary, workdir, HANDSHAKE_FAILED,
                                 timeout=SESSION_BOUND_S + 15)
    finally:
        server.stop()
    check(server.connections == 1, "%d connections, expected 1" % server.connections)
    check(SESSION_BOUND_S - 5 <= elapsed <= SESSION_BOUND_S + 5,
          "took %.1f s, expected about %.0f s" % (elapsed, SESSION_BOUND_S))
    return "gave up silently in %.2f s" % elapsed


def program_env(workdir, trace):
    """The program's environment: a transcript, and an outbox of the run's own."""
    return dict(os.environ, DAVOZAVEV_TRACE=trace, XDG_STATE_HOME=os.path.join(workdir, "state"))


def run_program(binary, workdir, outcome, timeout=RUN_BOUND_S, cause=None, tls_version=None,
                settings=None, report=REPORT):
    """Runs the program on a report file of the report's text (UTF-8 with a byte-order mark)
    with a transcript (DAVOZAVEV_TRACE) and checks it: the report's path and size, the settings
    line (its start, when given), the outcome line expected (its start) and the cause line after
    it (when given), the TLS version of the connection (when given), the exit code, and that
    neither the password (whole, base64 or any part of four or more characters) nor the
    report's text is in it. Returns the run's time and the transcript's lines."""
    path = os.path.join(workdir, "report.txt")
    data = b"\xef\xbb\xbf" + report.encode("utf-8")
    with open(path, "wb") as f:
        f.write(data)
    trace = os.path.join(workdir, "trace.log")
    start = time.monotonic()
    proc = subprocess.run([binary, TOKEN, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, env=program_env(workdir, trace))
    elapsed = time.monotonic() - start
    check(proc.returncode == 0, "exit code %d, expected 0" % proc.returncode)
    check(proc.stdout == b"" and proc.stderr == b"",
          "the program wrote output: %r %r" % (proc.stdout[:200], proc.stderr[:200]))
    with open(trace, "rb") as f:
        raw = f.read()
    lines = []
    for line in raw.decode("utf-8").splitlines():
        m = STAMP.match(line)
        check(m, "trace line without time stamp: %r" % line)
        lines.append(m.group(1))
    check('report "%s", %d bytes' % (path, len(data)) in lines, "no report line in %r" % lines)
    if settings is not None:
        check(any(line.startswith(settings) for line in lines),
              "no settings line %r in %r" % (settings, lines))
    outcomes = [line for line in lines if line.startswith("outcome: ")]
    check(len(outcomes) == 1 and outcomes[0].startswith(outcome),
          "outcome %r, expected %r" % (outcomes, outcome))
    if cause is not None:
        after = lines[lines.index(outcomes[0]) + 1]
        check(after == cause, "after the outcome %r, expected %r" % (after, cause))
    if tls_version is not None:
        # "connected to 127.0.0.1:465, TLSv1.2, cipher ..."
        connected = [line for line in lines if line.startswith("connected to ")]
        check(len(connected) == 1 and connected[0].startswith(
            "connected to 127.0.0.1:465, %s, cipher " % tls_version),
            "connected %r, expected TLS version %s" % (connected, tls_version))
    check(lines[-1] == "exit code 0", "last trace line %r" % lines[-1])
    for secret in (PASSWORD.encode(), base64.b64encode(PASSWORD.encode())):
        for n in range(4, len(secret) + 1):
            check(secret[:n] not in raw, "the trace holds %r" % secret[:n])
    for text in (report_lines(report)[1].encode(), b"Subject:"):
        check(text not in raw, "the trace holds %r" % text)
    return elapsed, lines


# RFC 5322's msg-id with a dot-atom on both sides, as the program writes it.
ATEXT = r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]"
DOT_ATOM = r"%s+(?:\.%s+)*" % (ATEXT, ATEXT)
MSG_ID = re.compile(r"<(%s)@(%s)>" % (DOT_ATOM, DOT_ATOM))


def check_message_id(raw, account):
    """One Message-ID field, a valid msg-id in the account's domain with 128 bits or more of
    hex on its left; returns it."""
    fields = re.findall(rb"^Message-ID:[ \t]*(.*?)\r?$", raw, re.MULTILINE | re.IGNORECASE)
    check(len(fields) == 1, "Message-ID fields %r" % fields)
    value = fields[0].decode("ascii")
    m = MSG_ID.fullmatch(value)
    check(m, "Message-ID %r is no msg-id" % value)
    check(re.fullmatch(r"[0-9a-f]{32,}", m.group(1)), "Message-ID %r: left part" % value)
    check(m.group(2) == account.split("@")[-1], "Message-ID %r: domain" % value)
    return value


def case_deliver(args, workdir, tls="1.0", tls_version="TLSv1", starttls=None, settings=None):
    server = Server(workdir, args.account, password=args.password, tls=tls, starttls=starttls)
    try:
        elapsed, _ = run_program(args.binary, workdir, "outcome: accepted: 250",
                                 tls_version=tls_version, settings=settings)
    finally:
        server.stop()
    if starttls:
        check(server.auth_attempts() == ["LOGIN tls=True"],
              "logins seen by the server: %r" % server.auth_attempts())
    mails = server.delivered()
    check(len(mails) == 1, "expected one delivered message, found %d" % len(mails))
    base = os.path.join(server.dir, mails[0][:-4])
    with open(base + ".json") as f:
        envelope = json.load(f)
    check(envelope["login"] == args.account, "logged in as %r" % envelope["login"])
    check(envelope["mail_from"] == args.account, "MAIL FROM %r" % envelope["mail_from"])
    check(envelope["rcpt_tos"] == [args.support], "RCPT TO %r" % envelope["rcpt_tos"])

    with open(base + ".eml", "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    sender = msg["From"].addresses
    check(len(sender) == 1 and sender[0].addr_spec == args.account
          and sender[0].display_name == SENDER_NAME, "From %r" % str(msg["From"]))
    to = msg["To"].addresses
    check(len(to) == 1 and to[0].addr_spec == args.support, "To %r" % str(msg["To"]))
    check(str(msg["Subject"]) == SUBJECT, "Subject %r" % str(msg["Subject"]))
    check(msg.get_content_type() == "text/plain", "Content-Type %r" % msg.get_content_type())
    check(msg.get_content_charset() == "utf-8", "charset %r" % msg.get_content_charset())
    check(msg["Content-Transfer-Encoding"].lower() == "base64",
          "Content-Transfer-Encoding %r" % msg["Content-Transfer-Encoding"])
    check(msg["MIME-Version"] == "1.0", "MIME-Version %r" % msg["MIME-Version"])
    check_message_id(raw, args.account)
    # Decode the base64 ourselves: the body must come back byte for byte, line ends included.
    body = msg.get_payload(decode=True)
    expected = "".join(line + "\r\n" for line in report_lines(REPORT)).encode("utf-8")
    check(body == expected, "body %r, expected %r" % (body, expected))
    return "delivered in %s in %.2f s (1 s of it is the program's wait)" % (tls_version, elapsed)


def delivered_case(tls, tls_version):
    """Delivery to a server that speaks other TLS versions, in the version expected."""
    return lambda args, workdir: case_deliver(args, workdir, tls, tls_version)


def refused_case(server_kwargs, outcome, cause=None):
    def run(args, workdir):
        kwargs = dict({"password": args.password}, **(server_kwargs or {}))
        server = Server(workdir, args.account, **kwargs) if server_kwargs is not None else None
        try:
            elapsed, _ = run_program(args.binary, workdir, outcome, cause=cause)
        finally:
            if server:
                server.stop()
        if server:
            check(server.delivered() == [], "a message was delivered: %r" % server.delivered())
        check(elapsed < FAILURE_BOUND_S, "took %.1f s, bound %.0f s" % (elapsed, FAILURE_BOUND_S))
        return "gave up silently in %.2f s" % elapsed
    return run


def case_starttls(args, workdir):
    """A build for STARTTLS on 587, against a server that requires it: delivered, logged in
    under TLS only."""
    return case_deliver(args, workdir, tls="default", tls_version=None, starttls="required",
                        settings="settings: host 127.0.0.1, port 587, STARTTLS required, ")


def case_starttls_not_offered(args, workdir):
    """The same build against a server that does not offer STARTTLS: nothing but the
    introduction goes out, neither the login nor the report."""
    server = Server(workdir, args.account, password=args.password, starttls="none")
    try:
        elapsed, _ = run_program(args.binary, workdir,
                                 "outcome: failed at STARTTLS: EIdTLSClientTLSNotAvailable: ",
                                 cause="cause: the server does not offer STARTTLS, which this "
                                       "client requires before the login")
    finally:
        server.stop()
    check(server.auth_attempts() == [], "logins seen by the server: %r" % server.auth_attempts())
    check(server.delivered() == [], "a message was delivered: %r" % server.delivered())
    return "refused to go on in clear, in %.2f s" % elapsed


def outbox_items(workdir):
    box = os.path.join(workdir, "state", "davozavev", "outbox")
    return sorted(os.path.join(box, f) for f in os.listdir(box) if f.endswith(".item"))


def case_outbox(args, workdir):
    """The server is down when the report is sent: the report is kept. The server comes back and
    the timer's entry delivers it, once, dated with the first attempt."""
    run_program(args.binary, workdir, "outcome: failed at connect to 127.0.0.1:465: ")
    items = outbox_items(workdir)
    check(len(items) == 1, "kept items %r, expected one" % items)
    with open(items[0], "rb") as f:
        kept = f.read()
    m = re.search(rb"\nfirst-attempt (\d+)\n", kept)
    check(m, "no first-attempt in the kept item")
    first = int(m.group(1)) / 1000.0
    m = re.search(rb"\nmessage-id (<[^\n]*>)\n", kept)
    check(m, "no Message-ID in the kept item")
    kept_id = m.group(1).decode("ascii")
    server = Server(workdir, args.account, password=args.password)
    try:
        for _ in range(2):
            proc = subprocess.run([args.binary, "--send-outbox"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=RUN_BOUND_S,
                                  env=program_env(workdir, os.path.join(workdir, "trace.log")))
            check(proc.returncode == 0 and proc.stdout == b"" and proc.stderr == b"",
                  "timer entry: exit %d, output %r" % (proc.returncode, proc.stdout + proc.stderr))
    finally:
        server.stop()
    mails = server.delivered()
    check(len(mails) == 1, "expected one delivered message, found %d" % len(mails))
    check(outbox_items(workdir) == [], "items left: %r" % outbox_items(workdir))
    with open(os.path.join(server.dir, mails[0]), "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    body = msg.get_payload(decode=True)
    expected = "".join(line + "\r\n" for line in report_lines(REPORT)).encode("utf-8")
    check(body == expected, "body %r, expected %r" % (body, expected))
    check(str(msg["Subject"]) == SUBJECT, "Subject %r" % str(msg["Subject"]))
    check(check_message_id(raw, args.account) == kept_id,
          "Message-ID differs from the kept item's %r" % kept_id)
    sent = msg["Date"].datetime.timestamp()
    check(abs(sent - first) < 1.0, "Date %s, first attempt at %.3f" % (msg["Date"], first))
    with open(os.path.join(workdir, "trace.log"), "rb") as f:
        check(PASSWORD.encode() not in f.read(), "the trace holds the password")
    return "kept while the server was down, delivered once by the timer's entry"


# A server that takes at most this many bytes, and a report of twice that.
SIZE_LIMIT = 200000
CUT_MARKER = "（中略："


def case_size_limit(args, workdir):
    """A server that declares SIZE gets a report twice its limit cut to fit: the report's first
    and last lines, and between them the line that says what was left out."""
    lines = ["RoZivedu3 バグ報告: 最初の行"]
    size = 0
    while size < 2 * SIZE_LIMIT:
        lines.append("%06d ログの行 log line %s" % (len(lines), "x" * (len(lines) % 60)))
        size += len(lines[-1].encode("utf-8")) + 2
    lines.append("最後の行: the last event")
    server = Server(workdir, args.account, password=args.password, size_limit=SIZE_LIMIT)
    try:
        _, trace = run_program(args.binary, workdir, "outcome: accepted: 250",
                               report="\r\n".join(lines) + "\r\n")
    finally:
        server.stop()
    cuts = [line for line in trace if line.startswith("report cut to fit ")]
    check(len(cuts) == 1 and cuts[0].startswith(
        "report cut to fit the server's limit of %d bytes: " % SIZE_LIMIT), "trace %r" % cuts)
    mails = server.delivered()
    check(len(mails) == 1, "expected one delivered message, found %d" % len(mails))
    with open(os.path.join(server.dir, mails[0]), "rb") as f:
        raw = f.read()
    check(len(raw) <= SIZE_LIMIT, "%d bytes arrived, the limit is %d" % (len(raw), SIZE_LIMIT))
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    body = msg.get_payload(decode=True).decode("utf-8")
    check(body.endswith("\r\n"), "the body does not end with a line end")
    got = body[:-2].split("\r\n")
    markers = [i for i, line in enumerate(got) if line.startswith(CUT_MARKER)]
    check(len(markers) == 1, "marker lines %r" % markers)
    head, tail = got[:markers[0]], got[markers[0] + 1:]
    check(head and tail and head == lines[:len(head)] and tail == lines[-len(tail):],
          "the lines kept are not the report's first and last ones")
    left = len(lines) - len(head) - len(tail)
    left_bytes = sum(len(line.encode("utf-8")) + 2 for line in lines[len(head):-len(tail)])
    check(got[markers[0]].endswith("[cut: %d lines, %d bytes left out; the server's limit is %d "
                                   "bytes]" % (left, left_bytes, SIZE_LIMIT)),
          "marker %r" % got[markers[0]])
    return "%d of %d lines arrived (%d bytes), the limit is %d" % (
        len(head) + len(tail), len(lines), len(raw), SIZE_LIMIT)


CASES = {
    "deliver": case_deliver,
    "wrong-password": refused_case({"password": "not-the-account-password"},
                                   "outcome: failed at AUTH LOGIN: EIdSMTPReplyError: ",
                                   "cause: the login was refused: reply 535 5.7.8 (permanent)"),
    "server-down": refused_case(None, "outcome: failed at connect to 127.0.0.1:465: ",
                                "cause: socket error 10061: connection refused (nothing listens "
                                "on that port, or a firewall rejected it)"),
    # Refused by the mailer that offered TLS 1.0 alone; the default build offers TLS 1.0 to 1.3.
    "tls12-only": delivered_case("1.2", "TLSv1.2"),
    "tls-default": delivered_case("default", "TLSv1.3"),
    "trickling-server": case_trickling_server,
    "outbox": case_outbox,
    "starttls": case_starttls,
    "starttls-not-offered": case_starttls_not_offered,
    "size-limit": case_size_limit,
}
# The cases a run without names takes: all but the minute-long one.
DEFAULT_CASES = ["deliver", "wrong-password", "server-down", "tls12-only", "tls-default",
                 "outbox", "size-limit"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("--account", default="reports@rozivedu3.example")
    p.add_argument("--support", default="support@rozivedu3.example")
    p.add_argument("--password", default="trelb5830", help="the account's password in the build")
    p.add_argument("--keep", action="store_true", help="keep the work directories")
    p.add_argument("cases", nargs="*", default=DEFAULT_CASES)
    args = p.parse_args()
    args.binary = os.path.abspath(args.binary)
    for c in args.cases:
        if c not in CASES:
            p.error("unknown case %s" % c)

    if os.environ.get("DAVOZAVEV_E2E_NETNS") != "1":
        # Fresh loopback in a private namespace: port 465 is free and nothing leaves the machine.
        env = dict(os.environ, DAVOZAVEV_E2E_NETNS="1")
        cmd = ["bash", ISOLATED, sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        return subprocess.call(cmd, env=env)

    failed = 0
    for name in args.cases:
        workdir = tempfile.mkdtemp(prefix="davozavev-e2e-%s-" % name)
        try:
            print("%-15s ok: %s" % (name, CASES[name](args, workdir)), flush=True)
        except (Failure, subprocess.TimeoutExpired) as e:
            failed += 1
            print("%-15s FAILED: %s" % (name, e), flush=True)
            log = os.path.join(workdir, "server.log")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    sys.stdout.write(f.read()[-4000:])
            print("  work directory kept: %s" % workdir)
            continue
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
