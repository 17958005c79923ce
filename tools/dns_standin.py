#!/usr/bin/python3
"""A DNS server for tests that knows a few IPv4 names and nothing else.

  dns_standin.py ADDRESS NAME=IPV4 [NAME=IPV4...]

Listens on UDP port 53 of ADDRESS, answers A questions for the given names, answers other
questions for them with no records, and every other name with NXDOMAIN. Prints "ready" once
it listens. Runs until killed.
"""
import socket
import struct
import sys


def question(msg):
    """(name, qtype, end of the question) of the first question, or None."""
    labels, i = [], 12
    while i < len(msg):
        n = msg[i]
        if n == 0:
            if i + 5 > len(msg):
                return None
            qtype, = struct.unpack("!H", msg[i + 1:i + 3])
            return ".".join(labels).lower(), qtype, i + 5
        if n & 0xC0 or i + 1 + n > len(msg):
            return None
        labels.append(msg[i + 1:i + 1 + n].decode(errors="replace"))
        i += 1 + n
    return None


def answer(msg, names):
    if len(msg) < 12:
        return None
    q = question(msg)
    if q is None:
        return None
    name, qtype, end = q
    ident, = struct.unpack("!H", msg[:2])
    rd = msg[2] & 0x01
    if name not in names:
        return struct.pack("!HBBHHHH", ident, 0x80 | rd, 0x83, 1, 0, 0, 0) + msg[12:end]
    records = b""
    count = 0
    if qtype == 1:  # A
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(names[name])
        count = 1
    return struct.pack("!HBBHHHH", ident, 0x80 | rd, 0x80, 1, count, 0, 0) + msg[12:end] + records


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    names = dict(a.lower().split("=", 1) for a in sys.argv[2:])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], 53))
    print("ready", flush=True)
    while True:
        msg, peer = s.recvfrom(4096)
        reply = answer(msg, names)
        if reply:
            s.sendto(reply, peer)


if __name__ == "__main__":
    main()
