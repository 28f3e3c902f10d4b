#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end benchmark: the program against curl, submitting the same reports to a real
Postfix on loopback (implicit TLS, 1.0 and newer accepted, AUTH LOGIN), inside a private network
namespace. Both clients offer TLS 1.0 to 1.3 and so negotiate the same version (TLS 1.3 with
this server; a build for TLS 1.0 alone, `-DDAVOZAVEV_TLS_VERSIONS=1.0`, is measured in TLS 1.0
against a curl in TLS 1.3).

usage (as root, from the repository root):
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
          -DDAVOZAVEV_SMTP_HOST=127.0.0.1 -DDAVOZAVEV_BENCH=ON -DDAVOZAVEV_TESTS=OFF
    cmake --build build-bench --target DaVozavev
    python3 bench/e2e_bench.py build-bench/DaVozavev [--runs 5] [--warmup 1]
                               [--cases 64M-mixed,10K,...] [--also LABEL=OTHER_BINARY ...]
                               [--build-dir DIR] [--warm-memory MB]

The program must be built for host 127.0.0.1. The account, its password and the support
address the server is set up with are the ones the program was built with: read from the
CMakeCache.txt of the build (the binary's folder or one above it, or --build-dir when the binary
was copied elsewhere). Every --also binary found beside a cache must have the same ones.
Needs postfix, sasl2-bin, libsasl2-modules, openssl, curl, time, iproute2.

For every case a report file is written and, for curl, the message the program sends for it
(eight header lines, empty line, base64 of the report's UTF-8 lines in 76-character lines). Then
the clients run alternately: the warm-up rounds, then --runs rounds. Each run's mail is taken
from the Maildir and its decoded body compared with the report, so a fast failure never counts
as a result. Printed per case: medians of wall time (the program's minus the 1 s wait it makes
by design), CPU time (user+sys, and each apart) and peak RSS of the client process, and the
program's ratio to curl, for each case on cold and on warm memory. --also adds another build of
the program (for example the previous commit) to the same rounds, so that two builds are
compared under the same server and machine load. The raw
figures split the CPU time into user and system time. Each case runs its rounds twice: first
on cold memory (as the machine leaves it between runs), then on warm memory (each client run
right after --warm-memory MB, 300 by default, were written and freed, for every client alike;
0 leaves the warm rounds out): see touch_memory for why the system time of a client that takes
much memory depends on it on some virtual machines.
"""
import argparse
import base64
import ctypes
import mmap
import os
import re
import shutil
import statistics
import secrets
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Runs a command in a private network namespace of its own (loopback only).
ISOLATED = os.path.join(HERE, "..", "scripts", "isolated.sh")
PORT = 465  # the program always connects to the implicit-TLS port
PROGRAM_WAIT = 1.0  # the program waits this long before it reads the report
MB = 1 << 20

sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import tls10_openssl  # noqa: E402


def lines_body(size, line_of):
    """size bytes of the lines line_of(0), line_of(1)... (text ending in CR LF), as many as fit,
    then one line of x that fills the rest."""
    out, total, i = [], 0, 0
    while True:
        line = line_of(i).encode()
        if total + len(line) + 2 > size:
            break
        out.append(line)
        total += len(line)
        i += 1
    out.append(b"x" * (size - total - 2) + b"\r\n")
    return b"".join(out)


def ascii_body(size):
    """size bytes of ASCII lines that look like a trace, CR LF line ends."""
    return lines_body(size, lambda i: "%07d RoZivedu3 trace: at Editor.Save (line %d) %s\r\n"
                      % (i, i * 7 % 1000, "abcdefghij"[: i % 11]))


def mixed_body(size):
    """size bytes of a report in Japanese with ASCII between, as the editor's users write
    them: of every three lines two are Japanese (with a number and dots) and one is an ASCII
    trace line; CR LF line ends."""
    jp = "エディタの保存中に例外が発生しました。再現手順を以下に記します"
    return lines_body(size, lambda i: (
        "%07d RoZivedu3 trace: at Editor.Save (line %d) %s\r\n"
        % (i, i * 7 % 1000, "abcdefghij"[: i % 11]) if i % 3 == 2 else
        "%07d %s %s\r\n" % (i, jp[: 5 + i % 25], "." * (i % 4))))


def japanese_body(size):
    """size bytes of Japanese lines (3-byte UTF-8 characters), CR LF line ends."""
    jp = "エディタの保存中に例外が発生しました。再現手順を以下に記します"
    return lines_body(size, lambda i: "%07d %s\r\n" % (i, jp[: 5 + i % 25]))


# name -> (report body, whether the file starts with a UTF-8 byte-order mark[, the text the
# mail carries, when the report's lines end otherwise than with CR LF])
CASES = {
    "64M-mixed": lambda: (mixed_body(64 * MB), True),
    "16M-mixed": lambda: (mixed_body(16 * MB), True),
    "10K": lambda: (ascii_body(10 * 1024), False),
    "1M": lambda: (ascii_body(MB), False),
    "4M": lambda: (ascii_body(4 * MB), False),
    "16M": lambda: (ascii_body(16 * MB), False),
    "64M": lambda: (ascii_body(64 * MB), False),
    "16M-empty-lines": lambda: (b"\r\n" * (8 * MB), False),
    "16M-empty-lines-lf": lambda: (b"\n" * (16 * MB), False, b"\r\n" * (16 * MB)),
    "16M-one-line": lambda: (b"x" * (16 * MB - 2) + b"\r\n", False),
    "16M-japanese": lambda: (japanese_body(16 * MB), True),
}


def build_settings(binary, build_dir=None):
    """{name: value} of the DAVOZAVEV_* cache entries of the build that made binary, or None
    when no CMakeCache.txt is found."""
    dirs = [build_dir] if build_dir else [os.path.dirname(binary),
                                          os.path.dirname(os.path.dirname(binary))]
    for d in dirs:
        cache = os.path.join(d, "CMakeCache.txt")
        if os.path.isfile(cache):
            out = {}
            with open(cache) as f:
                for line in f:
                    m = re.match(r"(DAVOZAVEV_[A-Z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                    if m:
                        out[m.group(1)] = m.group(2)
            return out
    return None


def processor():
    """The processor's name and which of the SHA and AES instructions it has: with them,
    TLS costs curl little, and everything else the program does shows in the ratios."""
    name, flags = "unknown", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name":
                    name = value.strip()
                elif key.strip() == "flags":
                    flags = set(value.split())
    except OSError:
        pass
    return "%s, %s" % (name, ", ".join("%s %s" % (x, "yes" if x in flags else "no")
                                       for x in ("sha_ni", "aes")))


def mail_date():
    t = time.localtime()
    off = t.tm_gmtoff // 60
    return "%s, %d %s %d %02d:%02d:%02d %s%02d%02d" % (
        ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"][t.tm_wday], t.tm_mday,
        ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
         "Dec"][t.tm_mon - 1], t.tm_year, t.tm_hour, t.tm_min, t.tm_sec,
        "-" if off < 0 else "+", abs(off) // 60, abs(off) % 60)


def message(body, account, rcpt):
    """The DATA bytes the program sends for this body (the Date and Message-ID aside)."""
    subject = "=?UTF-8?B?" + base64.b64encode("RoZivedu3バグ報告".encode()).decode() + "?="
    head = "\r\n".join([
        'From: "RoZivedu3" <%s>' % account, "Subject: " + subject, "To: " + rcpt,
        "Content-Type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: BASE64",
        "Date: " + mail_date(),
        "Message-ID: <%s@%s>" % (secrets.token_hex(16), account.partition("@")[2]),
        "MIME-Version: 1.0"]) + "\r\n\r\n"
    return head.encode() + base64.encodebytes(body).replace(b"\n", b"\r\n")


def touch_memory(mb):
    """Writes to mb MB of fresh memory and gives it back: the pages the next client is given
    are then ones the guest has just used. On a virtual machine that returns the guest's idle
    free pages to its host (free page reporting), a page first written after a few idle seconds
    costs the host a fault, which the guest counts as system time of the process that wrote
    it: up to 2 ms per megabyte, so a client that takes 128 MB pays up to 0.3 s more than one
    that takes 12 MB, depending on how long the memory lay idle."""
    if mb > 0:
        # In large pages, as the program's text is: pages given back in whole large pages are
        # what its large pages are then made of. Large pages need a region aligned to them.
        large = 2 * MB
        with mmap.mmap(-1, mb * MB + large, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS) as buf:
            view = ctypes.c_char.from_buffer(buf)
            start = -ctypes.addressof(view) % large
            del view
            buf.madvise(mmap.MADV_HUGEPAGE, start, mb * MB)
            for at in range(start, start + mb * MB, 4096):
                buf[at] = 1


def timed_run(argv, rss_file, env=None):
    """(exit status, wall s, user CPU s, system CPU s, peak RSS MB) of one client process."""
    # The peak RSS comes from /usr/bin/time around the client: a child's own figure would
    # start at this Python process's size, which a spawned child inherits as its high-water
    # mark. CPU is taken from the wait itself (with time's 10 ms rounding it would be too
    # coarse for the small cases); it includes time's own share of well under 1 ms.
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        t0 = time.perf_counter()
        pid = os.posix_spawnp("/usr/bin/time", ["/usr/bin/time", "-f", "%x %M", "-o", rss_file]
                              + argv, env if env is not None else os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                            (os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, ru = os.wait4(pid, 0)
        wall = time.perf_counter() - t0
    finally:
        os.close(devnull)
    with open(rss_file) as f:
        fields = f.read().split()
    rc = os.waitstatus_to_exitcode(status)
    return rc, wall, ru.ru_utime, ru.ru_stime, int(fields[-1]) / 1024.0


def take_delivery(maildir, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = os.listdir(maildir) if os.path.isdir(maildir) else []
        if names:
            path = os.path.join(maildir, names[0])
            with open(path, "rb") as f:
                data = f.read()
            os.unlink(path)
            return data
        time.sleep(0.005)
    return None


def check_delivery(data, body, account, rcpt):
    """An error text, or None when the mail carries the report's headers and body."""
    if data is None:
        return "nothing delivered"
    head, sep, payload = data.partition(b"\n\n")
    if not sep:
        return "no header/body separator"
    want = [b'From: "RoZivedu3" <' + account.encode() + b">", b"To: " + rcpt.encode(),
            b"Content-Transfer-Encoding: BASE64", b"Content-Type: text/plain; charset=UTF-8",
            b"MIME-Version: 1.0"]
    for w in want:
        if w not in head.split(b"\n"):
            return "header missing: %r" % w
    if not re.search(rb"^Message-ID: <[0-9a-f]{32}@[^>\s]+>$", head, re.MULTILINE):
        return "no Message-ID"
    if base64.b64decode(payload) != body:
        return "body differs"
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program", help="the DaVozavev binary, built for host 127.0.0.1")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=BINARY")
    ap.add_argument("--no-curl", action="store_true")
    ap.add_argument("--warm-memory", type=int, default=300, metavar="MB",
                    help="for the warm runs, write and free MB MB of memory just before each "
                    "client run (see touch_memory), to measure without the host's cost of idle "
                    "guest pages; 0: cold runs only")
    ap.add_argument("--build-dir", help="the build folder of the program, when the binary is "
                    "not inside it (its CMakeCache.txt gives the account)")
    a = ap.parse_args()
    cases = a.cases.split(",")
    for c in cases:
        if c not in CASES:
            sys.exit("unknown case %s (known: %s)" % (c, ", ".join(CASES)))
    settings = build_settings(os.path.abspath(a.program), a.build_dir)
    if settings is None:
        sys.exit("no CMakeCache.txt beside %s: name the program's build folder with --build-dir"
                 % a.program)
    keys = ("DAVOZAVEV_ACCOUNT", "DAVOZAVEV_PASSWORD", "DAVOZAVEV_SUPPORT_ADDRESS")
    if any(k not in settings for k in keys):
        sys.exit("the build's cache lacks one of %s" % ", ".join(keys))
    if settings.get("DAVOZAVEV_SMTP_HOST") != "127.0.0.1":
        sys.exit("the program is built for host %s, not 127.0.0.1"
                 % settings.get("DAVOZAVEV_SMTP_HOST"))
    account, password, rcpt = (settings[k] for k in keys)
    for item in a.also:
        other = build_settings(os.path.abspath(item.partition("=")[2]))
        if other is not None and any(other.get(k) != settings[k] for k in keys):
            sys.exit("%s was built with another account than %s" % (item, a.program))

    if os.environ.get("DAVOZAVEV_BENCH_NETNS") != "1":
        # A private loopback where port 465 is free and nothing can leave the machine.
        os.environ["DAVOZAVEV_BENCH_NETNS"] = "1"
        argv = [sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        os.execvp("bash", ["bash", ISOLATED] + argv)

    programs = [("ours", os.path.abspath(a.program))]
    for item in a.also:
        label, _, path = item.partition("=")
        programs.append((label, os.path.abspath(path)))
    clients = [label for label, _ in programs] + ([] if a.no_curl else ["curl"])

    work = tempfile.mkdtemp(prefix="davozavev-bench-")
    os.chmod(work, 0o755)  # the Postfix daemons run as other users
    run = os.path.join(work, "mta")
    mta = os.path.join(HERE, "mta.sh")
    results = {}
    try:
        print("processor: %s; load average %.2f %.2f %.2f" % ((processor(),) + os.getloadavg()),
              flush=True)
        subprocess.run([mta, "start", run, str(PORT)], check=True,
                       env=dict(os.environ, MTA_ACCOUNT=account, MTA_PASSWORD=password,
                                MTA_RCPT=rcpt))
        maildir = os.path.join(run, "mail", rcpt.partition("@")[0], "Maildir/new")
        cnf = os.path.join(work, "client-openssl.cnf")
        tls10_openssl.write_openssl_conf(cnf)
        curl_env = dict(os.environ, OPENSSL_CONF=cnf)
        # An outbox of the run's own: a report kept by another run (the user's, a demo's) would
        # otherwise go out to this server with the first run, and be taken for this one's.
        program_env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"))
        rss_file = os.path.join(work, "time.out")
        for case in cases:
            body, bom, *mailed = CASES[case]()
            report = os.path.join(work, "report-%s.txt" % case)
            with open(report, "wb") as f:
                f.write((b"\xef\xbb\xbf" if bom else b"") + body)
            if mailed:
                body = mailed[0]
            msg = os.path.join(work, "message-%s.eml" % case)
            with open(msg, "wb") as f:
                f.write(message(body, account, rcpt))
            argv = {label: [path, "iqoeibzha1596", report] for label, path in programs}
            argv["curl"] = [
                "curl", "-sS", "--ssl-reqd", "-k", "--tlsv1.0",
                "--ciphers", tls10_openssl.LEVEL0_CIPHERS,
                "--url", "smtps://127.0.0.1:%d/localhost" % PORT,
                "-u", "%s:%s" % (account, password), "--login-options", "AUTH=LOGIN",
                "--mail-from", account, "--mail-rcpt", rcpt, "--upload-file", msg]
            # Cold: the memory as the machine leaves it between runs; warm: right after
            # touch_memory. The cold rounds first, all of them, so that no cold run comes right
            # after the memory another run warmed was freed (the warm-up round after the last
            # case's warm runs is not counted).
            modes = ["cold"] + (["warm"] if a.warm_memory > 0 else [])
            recs = {m: {c: [] for c in clients} for m in modes}
            for mode in modes:
                for i in range(a.warmup + a.runs):
                    for c in clients:
                        env = curl_env if c == "curl" else program_env
                        if mode == "warm":
                            touch_memory(a.warm_memory)
                        rc, wall, user, system, rss = timed_run(argv[c], rss_file, env)
                        problem = check_delivery(take_delivery(maildir), body, account, rcpt)
                        if rc != 0 or problem:
                            sys.exit("%s %s %s run %d: exit %d, %s"
                                     % (case, mode, c, i, rc, problem or "ok"))
                        if c != "curl":
                            wall -= PROGRAM_WAIT
                        if i >= a.warmup:
                            recs[mode][c].append((wall, user + system, rss, user, system))
            for mode in modes:
                rec = recs[mode]
                results["%s %s" % (case, mode)] = rec
                med = {c: [statistics.median(x[k] for x in rec[c]) for k in range(5)]
                       for c in clients}
                line = "%-18s %-4s" % (case, mode)
                for c in clients:
                    line += " | %s wall %.3f cpu %.3f (%.3f+%.3f) rss %5.1f" % (
                        c, med[c][0], med[c][1], med[c][3], med[c][4], med[c][2])
                if "curl" in med:
                    w, u, r = med["curl"][:3]
                    for label, _ in programs:
                        o = med[label]
                        line += " | %s/curl wall %.2fx cpu %.2fx rss %.2fx" % (
                            label, o[0] / w, o[1] / u if u else float("inf"), o[2] / r)
                line += " | load %.1f" % os.getloadavg()[0]
                print(line, flush=True)
            os.unlink(report)
            os.unlink(msg)
    finally:
        subprocess.run([mta, "stop", run])
        shutil.rmtree(work, ignore_errors=True)
    print("raw (wall s / CPU s = user + system / peak RSS MB) per run:")
    for case, rec in results.items():
        for c, xs in rec.items():
            print("  %-23s %-8s %s" % (case, c, " ".join(
                "%.3f/%.3f=%.3f+%.3f/%.0f" % (w, cpu, u, s, r) for w, cpu, r, u, s in xs)))


if __name__ == "__main__":
    main()
