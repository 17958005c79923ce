#!/usr/bin/python3
"""Runs orvane and orvane-server as a host app would and checks the whole life of the pair.

  tunnel_check.py --client PATH --server PATH [--wrap CMD] [--work DIR] [--size BYTES]
                  [--remote-host NAME]

The client is started by a stand-in host process and must: accept a local connection and
carry a checked echo transfer through the server, log "KCP SNMP:" on SIGUSR1 (the server
too), write its statistics file, and end by itself once its host process is gone. --wrap is
a command put before each program, with {name} replaced by "client" or "server" (for example
"app-sandbox --allow list --" or "qemu-aarch64 -strace -D work/{name}.strace"). --remote-host
is the host the client is given for its server (default 127.0.0.1); it must resolve to
127.0.0.1.

Exit status: 0 when every step passed, 3 when a program was killed by SIGSYS (a system call
outside a sandbox's allowlist), 1 for any other failure.
"""
import argparse
import ctypes
import hashlib
import os
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

SIGSYS_STATUS = 3
PR_SET_CHILD_SUBREAPER = 36


class Failed(Exception):
    pass


class KilledBySigsys(Failed):
    pass


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def echo_server():
    listener = socket.create_server(("127.0.0.1", 0))

    def serve(c):
        with c:
            while b := c.recv(65536):
                c.sendall(b)

    def loop():
        while True:
            c, _ = listener.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return listener.getsockname()[1]


def describe_status(name, status):
    """status: a Popen returncode (negative: killed by that signal); None when it exited."""
    if status >= 0:
        return None
    if -status == signal.SIGSYS:
        raise KilledBySigsys(f"{name} was killed by SIGSYS (a system call outside the allowlist)")
    return f"{name} was killed by signal {signal.Signals(-status).name}"


class Program:
    def __init__(self, name, log_path):
        self.name, self.log_path = name, log_path
        self.log = open(log_path, "wb")

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for_line(self, needle, timeout, alive):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.text():
                return
            alive()
            time.sleep(0.1)
        raise Failed(f"{self.name}: no '{needle}' line within {timeout} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--wrap", default="")
    ap.add_argument("--work", default=None)
    ap.add_argument("--size", type=int, default=4 << 20)
    ap.add_argument("--remote-host", default="127.0.0.1")
    args = ap.parse_args()
    work = args.work or os.getcwd()
    os.makedirs(work, exist_ok=True)
    # The client outlives its stand-in host by design; as subreaper this process inherits it,
    # so its end can still be waited for and its status read.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise SystemExit("tunnel_check: prctl(PR_SET_CHILD_SUBREAPER) failed")

    def wrapped(name, argv):
        return shlex.split(args.wrap.replace("{name}", name)) + argv

    key = "sandbox-check-%d" % os.getpid()
    udp, local = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
    target = echo_server()
    snmp_layout = os.path.join(work, "snmp-20060102.log")

    server = Program("orvane-server", os.path.join(work, "server.log"))
    server.proc = subprocess.Popen(
        wrapped("server", [args.server, "-l", f"127.0.0.1:{udp}", "-t", f"127.0.0.1:{target}",
                           "-key", key]),
        stdout=server.log, stderr=subprocess.STDOUT)

    client = Program("orvane", os.path.join(work, "client.log"))
    client_argv = wrapped("client", [args.client, "-l", f"127.0.0.1:{local}", "-r",
                                     f"{args.remote_host}:{udp}", "-key", key, "-snmplog", snmp_layout,
                                     "-snmpperiod", "1"])
    # The stand-in host: a shell that starts the client in the background, prints its process
    # id and waits for it, ending with its status (128 + the signal that killed it); killing
    # the shell is the host app going away.
    host = subprocess.Popen(["/bin/sh", "-c", '"$@" & echo $!; wait $!', "sh"] + client_argv,
                            stdout=subprocess.PIPE, stderr=client.log)
    client_pid = int(host.stdout.readline())
    client_status = None
    host_gone = False

    def reap_client(block):
        """The client's status as a Popen returncode once it has ended, else None."""
        nonlocal client_status
        if client_status is not None:
            return client_status
        if not host_gone:
            code = host.wait() if block else host.poll()
            if code is not None:
                client_status = code if code <= 128 else -(code - 128)
            return client_status
        pid, st = os.waitpid(client_pid, 0 if block else os.WNOHANG)
        if pid == client_pid:
            client_status = os.waitstatus_to_exitcode(st)
        return client_status

    def alive():
        if server.proc.poll() is not None:
            raise Failed(describe_status("orvane-server", server.proc.returncode) or
                         f"orvane-server exited with status {server.proc.returncode}")
        st = reap_client(False)
        if st is not None:
            raise Failed(describe_status("orvane", st) or f"orvane exited with status {st}")

    def step(text):
        print(f"  ok: {text}", flush=True)

    try:
        deadline = time.time() + 30
        while True:
            alive()
            try:
                conn = socket.create_connection(("127.0.0.1", local), timeout=60)
                break
            except OSError:
                if time.time() > deadline:
                    raise Failed("orvane did not accept on its local port within 30 s")
                time.sleep(0.2)
        step("both programs started; the client accepts")

        data = os.urandom(args.size)
        got = bytearray()

        def read():
            while len(got) < len(data) and (b := conn.recv(65536)):
                got.extend(b)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        conn.sendall(data)
        reader.join(120)
        conn.close()
        alive()
        if hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
            raise Failed(f"echoed {len(got)} of {len(data)} bytes, not identical")
        step(f"{len(data)} bytes echoed through the tunnel, identical (SHA-256)")

        for prog, pid in ((client, client_pid), (server, server.proc.pid)):
            os.kill(pid, signal.SIGUSR1)
            prog.wait_for_line("KCP SNMP:", 10, alive)
        step("SIGUSR1 logs \"KCP SNMP:\" in both programs")

        deadline = time.time() + 15
        while True:
            alive()
            files = [f for f in os.listdir(work) if f.startswith("snmp-") and
                     os.path.getsize(os.path.join(work, f)) > 0]
            if files:
                break
            if time.time() > deadline:
                raise Failed("no statistics file was written within 15 s")
            time.sleep(0.2)
        step(f"statistics file written: {files[0]}")

        host.kill()
        host.wait()
        host_gone = True
        deadline = time.time() + 20
        while reap_client(False) is None:
            if time.time() > deadline:
                raise Failed("orvane was still running 20 s after its host went away")
            time.sleep(0.1)
        why = describe_status("orvane", client_status)
        if why:
            raise Failed(why)
        step(f"the client ended by itself after its host went away (status {client_status})")

        server.proc.terminate()
        try:
            server.proc.wait(15)
        except subprocess.TimeoutExpired:
            raise Failed("orvane-server did not stop within 15 s of SIGTERM")
        why = describe_status("orvane-server", server.proc.returncode)
        if why and server.proc.returncode != -signal.SIGTERM:
            raise Failed(why)
        step("the server stopped on SIGTERM")
        return 0
    except KilledBySigsys as e:
        print(f"  FAILED: {e}", flush=True)
        return SIGSYS_STATUS
    except Failed as e:
        print(f"  FAILED: {e}", flush=True)
        for prog in (client, server):
            print(f"  --- last lines of {prog.name}'s log:")
            print("\n".join(prog.text().splitlines()[-15:]))
        return 1
    finally:
        if reap_client(False) is None:
            try:
                os.kill(client_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            reap_client(True)
        for p in (host, server.proc):
            if p.poll() is None:
                p.kill()
                p.wait()

if __name__ == "__main__":
    sys.exit(main())
