#!/usr/bin/env bash
# bench/tunnel_throughput.sh [extra options for both programs...]
# Throughput of the whole tunnel on loopback: a TCP load tool <- orvane <- UDP <- orvane-server
# <- a target that sends and checks a known stream. Two kinds of transfer: "both" moves 256 MB
# each way at once, "down" moves 256 MB from the target to the load tool only (a download, what
# users mostly do). Each runs through one connection and spread over 16; beside them the same
# transfer straight to the target over TCP and, as a reference, through `ssh -L` to a private
# sshd on loopback (skipped, with a note, when sshd is not installed). Every case runs three
# times, interleaved; the table gives the median and the range of MB/s and of the CPU seconds
# per GB carried of each end and of both ends together.
# Defaults: -sndwnd 1024 -rcvwnd 1024 (the 128/512 windows cap a loopback run at a few MB/s);
# any options given are added to both programs, e.g. -crypt none -nocomp -ds 0 -ps 0.
# Environment: BENCH_REPS (3), BENCH_MODES ("both down"), BENCH_CONNS ("1 16"), BENCH_MB (256),
# BENCH_SSH (1; 0 leaves ssh out), BENCH_PROFILE=DIR (perf record -g of both programs during
# the first one-connection download, into DIR/orvane.data and DIR/orvane-server.data, and a
# perf stat of their context switches into DIR/stat.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup bc openssh-client openssh-server >&2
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
total=$(( ${BENCH_MB:-256} << 20 ))
reps=${BENCH_REPS:-3}
read -r -a modes <<<"${BENCH_MODES:-both down}"
read -r -a connss <<<"${BENCH_CONNS:-1 16}"

# Waits for "listening on: host:port" in a log and prints the port.
port_of() {
  for _ in $(seq 100); do
    line=$(grep -m1 "listening on:" "$1" 2>/dev/null || true)
    [ -n "$line" ] && { echo "${line##*:}"; return; }
    sleep 0.1
  done
  echo "no listening line in $1" >&2; cat "$1" >&2; exit 1
}

# The load tool: `target` serves, `load PORT CONNS TOTAL MODE` drives. Each connection sends an
# 8-byte size and a mode byte. In mode "both" both ends send that many bytes of a fixed random
# pattern and check what they receive, and the target answers with one status byte once all of
# it arrived intact; in mode "down" only the target sends, and the load tool checks it.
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
        n, mode = struct.unpack('<Qc', recv_exact(c, 9))
        if mode == b'd':
            send_stream(c, n)
            c.recv(1)  # the load tool's word that it has all of it
            return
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

def one(port, n, mode, results, i):
    s = socket.create_connection(('127.0.0.1', port), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(struct.pack('<Qc', n, mode.encode()[:1]))
    if mode == 'down':
        ok = recv_stream(s, n)
        s.sendall(b'\x01')
    else:
        t = threading.Thread(target=send_stream, args=(s, n))
        t.start()
        ok = recv_stream(s, n)
        t.join()
        ok = ok and recv_exact(s, 1) == b'\x01'
    s.close()
    results[i] = ok

def load(port, conns, total, mode):
    results = [False] * conns
    start = time.time()
    ts = [threading.Thread(target=one, args=(port, total // conns, mode, results, i))
          for i in range(conns)]
    for t in ts: t.start()
    for t in ts: t.join()
    elapsed = time.time() - start
    print('%.3f %s' % (elapsed, 'ok' if all(results) else 'MISMATCH'))

if sys.argv[1] == 'target':
    target()
else:
    load(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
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

# A private sshd on a free high port: its own host key, and a user key made now and
# authorised for this user alone; `ssh -L` then forwards a local port to the target.
ssh_port=""
sshd_pid=""
ssh_pid=""
free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
if [ "${BENCH_SSH:-1}" = 1 ] && [ -x /usr/sbin/sshd ] && command -v ssh >/dev/null; then
  ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N "" -f "$work/user_key"
  cp "$work/user_key.pub" "$work/authorized_keys"
  chmod 600 "$work/authorized_keys"
  sshd_port=$(free_port)
  cat >"$work/sshd_config" <<CFG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
CFG
  mkdir -p /run/sshd 2>/dev/null || true
  /usr/sbin/sshd -D -e -f "$work/sshd_config" >"$work/sshd.log" 2>&1 &
  sshd_pid=$!
  pids+=($sshd_pid)
  ssh_port=$(free_port)
  for _ in $(seq 50); do
    $py -c "import socket; socket.create_connection(('127.0.0.1',$sshd_port),1)" 2>/dev/null && break
    sleep 0.1
  done
  ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o ExitOnForwardFailure=yes -o LogLevel=ERROR -i "$work/user_key" -p "$sshd_port" \
    -L "127.0.0.1:$ssh_port:127.0.0.1:$target_port" "$(id -un)@127.0.0.1" 2>"$work/ssh.log" &
  ssh_pid=$!
  pids+=($ssh_pid)
  for _ in $(seq 50); do
    $py -c "import socket; socket.create_connection(('127.0.0.1',$ssh_port),1).close()" 2>/dev/null && break
    sleep 0.1
  done
else
  echo "note: no sshd (Debian's openssh-server) here, or BENCH_SSH=0: the ssh -L rows are left out"
fi

tck=$(getconf CLK_TCK)
# CPU seconds of a process and of all its descendants still alive (sshd serves each
# connection from a child of its own).
cpu_tree() {
  $py - "$1" "$tck" <<'CPU'
import os, sys
root, tck = int(sys.argv[1]), int(sys.argv[2])
stats = {}
for d in os.listdir('/proc'):
    if d.isdigit():
        try:
            f = open('/proc/%s/stat' % d).read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        stats[int(d)] = (int(f[1]), int(f[11]) + int(f[12]))
keep, total, grew = {root}, 0, True
while grew:
    grew = False
    for p, (pp, _) in stats.items():
        if pp in keep and p not in keep:
            keep.add(p)
            grew = True
print('%.3f' % (sum(stats[p][1] for p in keep if p in stats) / tck))
CPU
}

profile_done=0
results="$work/results.txt"
# One transfer: name port conns mode [pidA pidB]; appends "name mode conns MB/s cpuA cpuB status".
run() {
  local name=$1 port=$2 conns=$3 mode=$4 a=${5:-} b=${6:-} a0=0 b0=0 a1=0 b1=0 result prof=()
  [ -n "$a" ] && { a0=$(cpu_tree "$a"); b0=$(cpu_tree "$b"); }
  if [ -n "${BENCH_PROFILE:-}" ] && [ "$name" = tunnel ] && [ "$conns" = 1 ] && [ "$mode" = down ] &&
     [ $profile_done = 0 ]; then
    profile_done=1
    mkdir -p "$BENCH_PROFILE"
    perf record -q -g -o "$BENCH_PROFILE/orvane.data" -p "$client_pid" >/dev/null 2>&1 &
    prof+=($!)
    perf record -q -g -o "$BENCH_PROFILE/orvane-server.data" -p "$server_pid" >/dev/null 2>&1 &
    prof+=($!)
    perf stat -e context-switches,cpu-migrations -p "$client_pid,$server_pid" \
      -o "$BENCH_PROFILE/stat.txt" >/dev/null 2>&1 &
    prof+=($!)
    sleep 0.5
  fi
  result=$($py "$work/load.py" load "$port" "$conns" "$total" "$mode")
  for p in "${prof[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${prof[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$a" ] && { a1=$(cpu_tree "$a"); b1=$(cpu_tree "$b"); }
  # MB/s counts one direction (in "both" each direction carries the same amount at the same
  # time); CPU seconds per GB count the bytes of every direction.
  awk -v n="$name" -v m="$mode" -v c="$conns" -v b="$total" -v r="$result" -v a="$a" \
      -v da="$(echo "$a1 - $a0" | bc)" -v db="$(echo "$b1 - $b0" | bc)" 'BEGIN {
    split(r, f, " "); t = f[1]; st = f[2]
    gb = (m == "both" ? 2 : 1) * b / 1e9
    if (a != "") { ca = sprintf("%.3f", da / gb); cb = sprintf("%.3f", db / gb) } else { ca = "-"; cb = "-" }
    printf "%s\t%s\t%d\t%.2f\t%s\t%s\t%s\n", n, m, c, b / t / 1e6, ca, cb, st
  }' >>"$results"
}

echo "options: ${opts[*]}"
echo "each case ${BENCH_MB:-256} MB, $reps interleaved repetitions; figures are median [min-max]"
for rep in $(seq "$reps"); do
  for mode in "${modes[@]}"; do
    for conns in "${connss[@]}"; do
      run "direct TCP" "$target_port" "$conns" "$mode"
      run tunnel "$local_port" "$conns" "$mode" "$client_pid" "$server_pid"
      [ -n "$ssh_pid" ] && run "ssh -L" "$ssh_port" "$conns" "$mode" "$ssh_pid" "$sshd_pid"
    done
  done
done

# The table: one row per path, mode and connection count. For the tunnel the two ends are
# orvane and orvane-server, for ssh -L the ssh client and sshd.
$py - "$results" <<'TABLE'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    n, m, c, mbs, a, b, st = line.rstrip('\n').split('\t')
    rows.setdefault((n, m, int(c)), []).append((float(mbs), a, b, st))
def fmt(xs, p):
    return '%.*f [%.*f-%.*f]' % (p, statistics.median(xs), p, min(xs), p, max(xs))
print('%-11s %-5s %5s %22s %20s %20s %20s' % ('path', 'mode', 'conns', 'MB/s (one way)',
      'client s/GB', 'server s/GB', 'both s/GB'))
order = {'direct TCP': 0, 'tunnel': 1, 'ssh -L': 2}
for key in sorted(rows, key=lambda k: (k[1] != 'both', k[2], order.get(k[0], 9))):
    rs = rows[key]
    bad = [r[3] for r in rs if r[3] != 'ok']
    line = '%-11s %-5s %5d %22s' % (key[0], key[1], key[2], fmt([r[0] for r in rs], 1))
    if rs[0][1] != '-':
        a = [float(r[1]) for r in rs]
        b = [float(r[2]) for r in rs]
        line += ' %20s %20s %20s' % (fmt(a, 2), fmt(b, 2), fmt([x + y for x, y in zip(a, b)], 2))
    else:
        line += ' %20s %20s %20s' % ('-', '-', '-')
    if bad:
        line += ' ' + ','.join(bad)
    print(line)
TABLE
