#!/usr/bin/python3
"""Checks the system calls in qemu-user -strace logs against an allowlist.

  strace_allowed.py ALLOWLIST LOG [LOG...]

ALLOWLIST has "name number" lines (# starts a comment). Prints every call seen with its count,
then those outside the list. Exit status: 0 when all are allowed, 1 when some are not, 2 when
a log holds no system call at all (nothing was checked).
"""
import collections
import re
import sys

# "PID name(args...)" starts a call; qemu names calls it cannot decode by number.
CALL = re.compile(r"^\d+ ([a-z_][a-z0-9_]*)\(")
UNKNOWN = re.compile(r"^\d+ Unknown syscall (\d+)")


def read_allowlist(path):
    names, by_number = set(), {}
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if len(fields) == 2:
                names.add(fields[0])
                by_number[int(fields[1])] = fields[0]
    return names, by_number


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    allowed, by_number = read_allowlist(sys.argv[1])
    status = 0
    for log in sys.argv[2:]:
        seen = collections.Counter()
        with open(log, errors="replace") as f:
            for line in f:
                if m := CALL.match(line):
                    seen[m.group(1)] += 1
                elif m := UNKNOWN.match(line):
                    seen[by_number.get(int(m.group(1)), "syscall_" + m.group(1))] += 1
        if not seen:
            print(f"  {log}: no system calls logged")
            status = max(status, 2)
            continue
        outside = sorted(n for n in seen if n not in allowed)
        print(f"  {log}: {sum(seen.values())} calls of {len(seen)} kinds: " +
              " ".join(f"{n}×{c}" for n, c in sorted(seen.items())))
        if outside:
            print(f"  {log}: OUTSIDE the allowlist: " + " ".join(outside))
            status = max(status, 1)
    return status


if __name__ == "__main__":
    sys.exit(main())
