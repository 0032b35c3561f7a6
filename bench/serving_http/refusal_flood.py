"""Floods `corvane serve` with connections past its cap and checks that it lives and answers /health
after each round. Two floods:

  deadline  --max-connections 1, one idle connection holding the cap, and CLIENTS clients that each
            connect, wait 0.9-1.1 s (around the refusal's one-second deadline), send GET /health and
            close, over and over for SECONDS
  burst     the default cap under a descriptor limit of 256 (128 connections): 400 connections opened
            at once, held 1.2 s, then sent GET /health and closed

Prints, per round, the refusals seen and the server's resident memory; exits non-zero when the
server dies or stops answering.

    .venv/bin/python bench/serving_http/refusal_flood.py deadline --rounds 5 --seconds 60 --clients 200
    .venv/bin/python bench/serving_http/refusal_flood.py burst --rounds 10
"""

import argparse
import os
import pathlib
import random
import socket
import subprocess
import sys
import threading
import time

import httpx2 as httpx

from mixed_soak import free_port, rss_mib

ROOT = pathlib.Path(__file__).resolve().parents[2]
PLAIN = ROOT / "build" / "py" / "fixtures" / "model_dirs" / "plain"
CORVANE = ROOT / ".venv" / "bin" / "corvane"
REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def start(nofile, *flags):
    port = free_port()
    log = open(f"/tmp/refusal-flood-{port}.log", "w+")
    proc = subprocess.Popen(
        ["prlimit", f"--nofile={nofile}:{nofile}", str(CORVANE), "serve", "--model", str(PLAIN), "--model-id", "m",
         "--addr", f"127.0.0.1:{port}", *flags],
        stdout=log, stderr=subprocess.STDOUT, env={**os.environ, "NO_COLOR": "1"})
    if not healthy(proc, port, 60):
        sys.exit(f"server did not start; log in {log.name}")
    return proc, port, log


def healthy(proc, port, wait):
    deadline = time.monotonic() + wait
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            if httpx.get(f"http://127.0.0.1:{port}/health", timeout=2, trust_env=False).status_code == 200:
                return True
        except httpx.TransportError:
            pass
        time.sleep(0.1)
    return False


def deadline_round(port, seconds, clients):
    end = time.monotonic() + seconds
    counts = {"connections": 0, "refused": 0}
    lock = threading.Lock()

    def client(seed):
        rng = random.Random(seed)
        while time.monotonic() < end:
            refused = False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    time.sleep(rng.uniform(0.9, 1.1))
                    c.sendall(REQUEST)
                    refused = c.recv(64).startswith(b"HTTP/1.1 503")
            except OSError:
                pass
            with lock:
                counts["connections"] += 1
                counts["refused"] += refused

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts


def burst_round(port, connections):
    conns = []
    for _ in range(connections):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        conns.append(c)
    time.sleep(1.2)
    refused = 0
    for c in conns:
        try:
            refused += c.recv(64).startswith(b"HTTP/1.1 503")
        except OSError:
            pass
        try:
            c.send(REQUEST)
        except OSError:
            pass
        c.close()
    return {"connections": connections, "refused": refused}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("flood", choices=["deadline", "burst"])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--connections", type=int, default=400)
    args = parser.parse_args()

    if args.flood == "deadline":
        # The holder stays past the default idle timeout, so that the cap stays full.
        proc, port, log = start(4096, "--max-connections", "1", "--idle-timeout", "3600")
        holder = socket.create_connection(("127.0.0.1", port), timeout=5)
    else:
        proc, port, log = start(256)
        holder = None
    failed = False
    try:
        for r in range(1, args.rounds + 1):
            if args.flood == "deadline":
                counts = deadline_round(port, args.seconds, args.clients)
                holder.close()
                ok = healthy(proc, port, 20)
                holder = socket.create_connection(("127.0.0.1", port), timeout=5)
            else:
                counts = burst_round(port, args.connections)
                ok = healthy(proc, port, 20)
            alive = proc.poll() is None
            print(f"round {r}: connections {counts['connections']}, 503 seen {counts['refused']}, "
                  f"alive {alive}, /health {'200' if ok else 'no answer'}, "
                  f"rss {rss_mib(proc.pid) if alive else float('nan'):.1f} MiB", flush=True)
            if not (alive and ok):
                failed = True
                break
    finally:
        if holder:
            holder.close()
        code = proc.poll()
        proc.kill()
        proc.wait(timeout=10)
    if failed:
        print(f"server failed (exit {code}); log in {log.name}")
        log.seek(0)
        print(log.read()[-3000:])
        sys.exit(1)
    print(f"{args.flood}: {args.rounds} rounds, the server lived and answered /health after each")


if __name__ == "__main__":
    main()
