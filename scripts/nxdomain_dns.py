#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A name server on 127.0.0.1:53 (UDP) that knows no names: every query is answered with
NXDOMAIN. scripts/test.sh runs the test suite in a network namespace whose resolver points
here, so that name lookups get a definite answer without anything leaving the machine."""
import os
import socket
import struct
import sys

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 53))
pid = os.fork()
if pid:
    print(pid)
    sys.exit(0)
os.setsid()
devnull = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(devnull, fd)
while True:
    query, peer = sock.recvfrom(4096)
    if len(query) < 12:
        continue
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    # Echo the question; QR set, opcode and RD kept, RA set, RCODE 3 (name error).
    end = 12
    for _ in range(qdcount):
        while end < len(query) and query[end] != 0:
            end += query[end] + 1
        end += 5
    flags = 0x8000 | (flags & 0x7900) | 0x0080 | 3
    sock.sendto(struct.pack("!HHHHHH", ident, flags, qdcount, 0, 0, 0) + query[12:end], peer)
