#!/usr/bin/env bash
# bench/tunnel_throughput.sh [extra options for both programs...]
# Throughput of the whole tunnel on loopback: a TCP load tool <- orvane <- UDP <- orvane-server
# <- a target that sends and checks a known stream. 256 MB go each way, first through one
# connection, then spread over 16; beside them the same transfer straight to the target over
# TCP, in the same run. Also prints orvane's and orvane-server's CPU seconds per GB carried.
# Defaults: -sndwnd 1024 -rcvwnd 1024 (the 128/512 windows cap a loopback run at a few MB/s);
# any options given are added to both programs, e.g. -crypt none -nocomp -ds 0 -ps 0.
set -euo pipefail
cd "$(dirname "$0")/.."
# ORVANE_BUILD_DIR names a build to use as it is; otherwise the release build is made first.
if [ -n "${ORVANE_BUILD_DIR:-}" ]; then
  bin=$ORVANE_BUILD_DIR
else
  scripts/build release >/dev/null
  bin=build/release
fi
py=/usr/bin/python3
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

opts=(-sndwnd 1024 -rcvwnd 1024 "$@")
key="bench-$RANDOM$RANDOM"
total=$((256 << 20))

# Waits for "listening on: host:port" in a log and prints the port.
port_of() {
  for _ in $(seq 100); do
    line=$(grep -m1 "listening on:" "$1" 2>/dev/null || true)
    [ -n "$line" ] && { echo "${line##*:}"; return; }
    sleep 0.1
  done
  echo "no listening line in $1" >&2; cat "$1" >&2; exit 1
}

# The load tool: `target` serves, `load PORT CONNS TOTAL` drives. Each connection sends an
# 8-byte size, then both ends send that many bytes of a fixed random pattern and check what
# they receive; the target answers with one status byte once all of it arrived intact.
cat >"$work/load.py" <<'PY'
import random, socket, struct, sys, threading, time
PATTERN = random.Random(1).randbytes(1 << 20)
CHUNK = 1 << 16

def send_stream(s, n):
    off = 0
    while off < n:
        start = off % len(PATTERN)
        piece = min(CHUNK, n - off, len(PATTERN) - start)
        s.sendall(PATTERN[start:start + piece])
        off += piece

def recv_stream(s, n):
    off, ok = 0, True
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    while off < n:
        start = off % len(PATTERN)
        got = s.recv_into(view, min(CHUNK, n - off, len(PATTERN) - start))
        if got == 0:
            return False
        ok = ok and view[:got] == PATTERN[start:start + got]
        off += got
    return ok

def recv_exact(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b

def serve(c):
    with c:
        n, = struct.unpack('<Q', recv_exact(c, 8))
        t = threading.Thread(target=send_stream, args=(c, n))
        t.start()
        ok = recv_stream(c, n)
        t.join()
        c.sendall(b'\x01' if ok else b'\x00')
        c.recv(1)

def target():
    srv = socket.create_server(('127.0.0.1', 0), backlog=64)
    print('listening on: 127.0.0.1:%d' % srv.getsockname()[1], flush=True)
    while True:
        threading.Thread(target=serve, args=(srv.accept()[0],), daemon=True).start()

def one(port, n, results, i):
    s = socket.create_connection(('127.0.0.1', port), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(struct.pack('<Q', n))
    t = threading.Thread(target=send_stream, args=(s, n))
    t.start()
    ok = recv_stream(s, n)
    t.join()
    ok = ok and recv_exact(s, 1) == b'\x01'
    s.close()
    results[i] = ok

def load(port, conns, total):
    results = [False] * conns
    start = time.time()
    ts = [threading.Thread(target=one, args=(port, total // conns, results, i)) for i in range(conns)]
    for t in ts: t.start()
    for t in ts: t.join()
    elapsed = time.time() - start
    print('%.3f %s' % (elapsed, 'ok' if all(results) else 'MISMATCH'))

if sys.argv[1] == 'target':
    target()
else:
    load(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
PY

$py "$work/load.py" target >"$work/target.log" 2>&1 &
pids+=($!)
target_port=$(port_of "$work/target.log")

"$bin/server/orvane-server" -listen 127.0.0.1:0 -target "127.0.0.1:$target_port" -key "$key" "${opts[@]}" \
  >"$work/server.log" 2>&1 &
server_pid=$!
pids+=($server_pid)
server_port=$(port_of "$work/server.log")
"$bin/client/orvane" -localaddr 127.0.0.1:0 -remoteaddr "127.0.0.1:$server_port" -key "$key" "${opts[@]}" \
  >"$work/client.log" 2>&1 &
client_pid=$!
pids+=($client_pid)
local_port=$(port_of "$work/client.log")

tck=$(getconf CLK_TCK)
cpu_of() { awk -v t="$tck" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }

echo "options: ${opts[*]}"
printf "%-22s %6s %12s %10s %14s %14s\n" path conns "MB each way" "MB/s" "orvane s/GB" "server s/GB"
run() {  # name port conns
  local c0 s0 result secs status c1 s1
  c0=$(cpu_of "$client_pid"); s0=$(cpu_of "$server_pid")
  result=$($py "$work/load.py" load "$2" "$3" "$total")
  secs=${result% *}; status=${result#* }
  c1=$(cpu_of "$client_pid"); s1=$(cpu_of "$server_pid")
  # MB/s counts one direction (both directions carry the same amount at the same time);
  # CPU seconds per GB count the bytes of both directions.
  awk -v n="$1" -v c="$3" -v b="$total" -v t="$secs" -v st="$status" -v dc="$(echo "$c1 - $c0" | bc)" \
      -v ds="$(echo "$s1 - $s0" | bc)" -v tunnel="$4" 'BEGIN {
    gb = 2 * b / 1e9
    if (tunnel) { cs = sprintf("%.2f", dc / gb); ss = sprintf("%.2f", ds / gb) } else { cs = "-"; ss = "-" }
    printf "%-22s %6d %12d %10.1f %14s %14s %s\n", n, c, b / 1048576, b / t / 1e6, cs, ss, (st == "ok" ? "" : st)
  }'
}
run "direct TCP" "$target_port" 1 0
run "tunnel" "$local_port" 1 1
run "direct TCP" "$target_port" 16 0
run "tunnel" "$local_port" 16 1
