#!/usr/bin/python3
"""Load tool of the lossy-link bench: one TCP server and two client measurements.

  load.py serve PORT                 answers both kinds of request, forever
  load.py bulk HOST PORT BYTES CAP [CC]   downloads BYTES (or as much as CAP seconds allow)
  load.py ping HOST PORT SECONDS [CC [REQUEST]]  REQUEST-byte requests (100) every 50 ms,
                                                 1000-byte replies
  load.py stall HOST PORT FILL_S BYTES [CC]  a download whose reader stops, then the time of
                                             a BYTES download on a second connection
  load.py loaded HOST PORT WARM_S SECONDS [CC [REQUEST]]
                                  a download, and WARM_S seconds after it started the ping
                                  exchanges (1000-byte requests unless REQUEST) for SECONDS on
                                  a second connection; the download stops when they end.
                                  REQUEST 0: no exchanges, the download alone for as long

Each client prints one JSON object on standard output. A connection starts with one
command byte, b"B" for a bulk download or b"P" for the request/reply exchange, then one
length byte and the name of the TCP congestion control both ends set on the connection
(empty: the system's default); a bulk request then gives its 8-byte little-endian length,
an exchange its 2-byte little-endian request size.
The bulk payload is random, so compression cannot shrink it.
"""
import json
import os
import select
import socket
import struct
import sys
import threading
import time

REQUEST = 100
REPLY = 1000
PERIOD = 0.050
PAYLOAD = 4 << 20  # one random block, sent over and over


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def serve_bulk(sock, payload):
    (size,) = struct.unpack("<Q", recv_exact(sock, 8))
    view = memoryview(payload)
    left = size
    while left > 0:
        n = min(left, len(view))
        sock.sendall(view[:n])
        left -= n


def serve_ping(sock):
    (request,) = struct.unpack("<H", recv_exact(sock, 2))
    reply = os.urandom(REPLY)
    while True:
        try:
            recv_exact(sock, request)
        except EOFError:
            return
        sock.sendall(reply)


def serve_one(sock, payload):
    with sock:
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            kind = recv_exact(sock, 1)
            set_cc(sock, recv_exact(sock, recv_exact(sock, 1)[0]).decode())
            if kind == b"B":
                serve_bulk(sock, payload)
            elif kind == b"P":
                serve_ping(sock)
        except (OSError, EOFError):
            pass


def serve(port):
    payload = os.urandom(PAYLOAD)
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("0.0.0.0", port))
    lst.listen(64)
    print("serving on:", port, flush=True)
    while True:
        conn, _ = lst.accept()
        threading.Thread(target=serve_one, args=(conn, payload), daemon=True).start()


def set_cc(sock, cc):
    if cc:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, cc.encode())


def cc_of(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16).split(b"\0")[0].decode()


def connect(host, port, kind, cc):
    sock = socket.create_connection((host, port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    set_cc(sock, cc)
    sock.sendall(kind + bytes([len(cc)]) + cc.encode())
    return sock


def bulk(host, port, size, cap, cc):
    """Goodput of one download; stops at cap seconds and says so."""
    sock = connect(host, port, b"B", cc)
    sock.settimeout(1.0)
    start = time.monotonic()
    sock.sendall(struct.pack("<Q", size))
    got, first, longest_gap, last = 0, None, 0.0, start
    buf = bytearray(1 << 20)
    error = None
    while got < size:
        now = time.monotonic()
        if now - start > cap:
            break
        try:
            n = sock.recv_into(buf)
        except socket.timeout:
            continue
        except OSError as e:
            error = str(e)
            break
        if n == 0:
            error = "closed early"
            break
        now = time.monotonic()
        if first is None:
            first = now - start
        longest_gap = max(longest_gap, now - last)
        last = now
        got += n
    end = time.monotonic()
    cc_used = cc_of(sock)
    sock.close()
    secs = (last if got >= size else end) - start
    return {
        "cc": cc_used,
        "bytes": got,
        "wanted": size,
        "complete": got >= size,
        "seconds": secs,
        "mbit": got * 8 / secs / 1e6 if secs > 0 else 0.0,
        "first_byte_ms": None if first is None else first * 1000,
        "longest_gap_ms": longest_gap * 1000,
        "error": error,
    }


def ping(host, port, seconds, cc, request_size=REQUEST):
    """Open-loop probe: requests leave on a fixed 50 ms schedule whatever the replies do,
    so a stalled reply delays the ones queued behind it, as it would for an application."""
    sock = connect(host, port, b"P", cc)
    sock.sendall(struct.pack("<H", request_size))
    count = int(seconds / PERIOD)
    sent = [0.0] * count
    lat = []
    state = {"error": None}
    request = os.urandom(request_size)

    def sender():
        t0 = time.monotonic()
        for i in range(count):
            delay = t0 + i * PERIOD - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sent[i] = time.monotonic()
            try:
                sock.sendall(request)
            except OSError as e:
                state["error"] = str(e)
                return

    th = threading.Thread(target=sender, daemon=True)
    th.start()
    sock.settimeout(1.0)
    deadline = time.monotonic() + seconds + 15
    pending = b""
    while len(lat) < count and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError as e:
            state["error"] = str(e)
            break
        if not chunk:
            state["error"] = "closed early"
            break
        now = time.monotonic()
        pending += chunk
        while len(pending) >= REPLY:
            pending = pending[REPLY:]
            lat.append((now - sent[len(lat)]) * 1000)
    cc_used = cc_of(sock)
    sock.close()
    th.join(timeout=1)
    return {"cc": cc_used, "count": count, "answered": len(lat), "ms": lat,
            "request_bytes": request_size, "error": state["error"]}


def stall(host, port, fill_s, size, cc):
    """A download whose reader stops (a paused player) for fill_s seconds, so that whatever
    carries it fills up; then one `size` download on a second connection, timed. Says whether
    the stalled connection was reset or is still open."""
    stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    stalled.settimeout(10)
    stalled.connect((host, port))
    set_cc(stalled, cc)
    stalled.sendall(b"B" + bytes([len(cc)]) + cc.encode() + struct.pack("<Q", 1 << 40))
    time.sleep(fill_s)
    other = bulk(host, port, size, 30, cc)
    stalled.setblocking(False)
    state = "open"
    try:
        while True:
            if not stalled.recv(1 << 20):
                state = "closed"
                break
    except BlockingIOError:
        pass
    except ConnectionResetError:
        state = "reset"
    except OSError as e:
        state = str(e)
    stalled.close()
    return {"fill_s": fill_s, "other": other, "stalled": state}


def timed_bulk(host, port, cc, stop_fd, cap):
    """A download of unbounded length, until stop_fd turns readable or cap seconds pass.
    Returns the bytes received by time: (monotonic time, bytes so far) at most every 10 ms,
    and at the end."""
    sock = connect(host, port, b"B", cc)
    start = time.monotonic()
    sock.sendall(struct.pack("<Q", 1 << 50))
    sock.setblocking(False)
    got, samples, error, last = 0, [(start, 0)], None, start
    buf = bytearray(1 << 20)
    while time.monotonic() - start < cap:
        ready, _, _ = select.select([sock, stop_fd], [], [], 0.5)
        if stop_fd in ready:
            break
        if sock not in ready:
            continue
        try:
            n = sock.recv_into(buf)
        except BlockingIOError:
            continue
        except OSError as e:
            error = str(e)
            break
        if n == 0:
            error = "closed early"
            break
        got += n
        now = time.monotonic()
        if now - last >= 0.010:
            samples.append((now, got))
            last = now
    samples.append((time.monotonic(), got))
    cc_used = cc_of(sock)
    sock.close()
    return {"cc": cc_used, "bytes": got, "samples": samples, "error": error}


def bytes_at(samples, t):
    """Bytes received by time t, from the last sample at or before it."""
    got = 0
    for when, n in samples:
        if when > t:
            break
        got = n
    return got


def loaded(host, port, warm, seconds, cc, request_size=REPLY):
    """A download and, from warm seconds after its start, the exchanges on a second connection
    (none when request_size is 0, the download alone for the same time). The download runs in
    a process of its own, so that neither measurement waits for the other's interpreter.
    Reports the exchanges, and the download's goodput over the exchanges' span (from the
    first request to the last reply) and over its whole time."""
    stop_r, stop_w = os.pipe()
    out_r, out_w = os.pipe()
    t0 = time.monotonic()
    child = os.fork()
    if child == 0:
        os.close(stop_w)
        os.close(out_r)
        try:
            res = timed_bulk(host, port, cc, stop_r, warm + seconds + 60)
        except Exception as e:  # reported to the parent, which decides
            res = {"error": "%s: %s" % (type(e).__name__, e), "bytes": 0, "samples": []}
        with os.fdopen(out_w, "w") as f:
            f.write(json.dumps(res))
        os._exit(0)
    os.close(stop_r)
    os.close(out_w)
    time.sleep(max(0.0, t0 + warm - time.monotonic()))
    w0 = time.monotonic()
    if request_size:
        exchanges = ping(host, port, seconds, cc, request_size)
    else:
        time.sleep(seconds)
        exchanges = None
    w1 = time.monotonic()
    try:
        os.write(stop_w, b"x")
    except BrokenPipeError:
        pass  # the download ended first; its report says why
    with os.fdopen(out_r) as f:
        res = json.loads(f.read() or "{}")
    os.waitpid(child, 0)
    os.close(stop_w)
    samples = res.pop("samples", [])
    end = samples[-1][0] if samples else w1
    inside = bytes_at(samples, w1) - bytes_at(samples, w0)
    res.update({
        "window_s": w1 - w0,
        "window_bytes": inside,
        "window_mbit": inside * 8 / (w1 - w0) / 1e6 if w1 > w0 else 0.0,
        "seconds": end - t0,
        "mbit": res.get("bytes", 0) * 8 / (end - t0) / 1e6 if end > t0 else 0.0,
        "warm_s": warm,
        # goodput per second of the download, from its start: shows a stall or a slow start
        "per_second_mbit": [round((bytes_at(samples, t0 + i + 1) - bytes_at(samples, t0 + i))
                                  * 8 / 1e6, 2) for i in range(int(end - t0))],
    })
    return {"bulk": res, "ping": exchanges}


def main(argv):
    if len(argv) >= 2 and argv[1] == "serve":
        serve(int(argv[2]))
    elif len(argv) in (6, 7) and argv[1] == "bulk":
        cc = argv[6] if len(argv) == 7 else ""
        print(json.dumps(bulk(argv[2], int(argv[3]), int(argv[4]), float(argv[5]), cc)))
    elif len(argv) in (5, 6, 7) and argv[1] == "ping":
        cc = argv[5] if len(argv) >= 6 else ""
        request = int(argv[6]) if len(argv) == 7 else REQUEST
        print(json.dumps(ping(argv[2], int(argv[3]), float(argv[4]), cc, request)))
    elif len(argv) in (6, 7) and argv[1] == "stall":
        cc = argv[6] if len(argv) == 7 else ""
        print(json.dumps(stall(argv[2], int(argv[3]), float(argv[4]), int(argv[5]), cc)))
    elif len(argv) in (6, 7, 8) and argv[1] == "loaded":
        cc = argv[6] if len(argv) >= 7 else ""
        request = int(argv[7]) if len(argv) == 8 else REPLY
        print(json.dumps(loaded(argv[2], int(argv[3]), float(argv[4]), float(argv[5]), cc,
                                request)))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
