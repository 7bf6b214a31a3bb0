#!/usr/bin/env python3
"""NNTP reading speed: XOVER lines per second over a large Squish base and
ARTICLE-by-Message-ID lookups per second.

    bench/nntp_read.py --bin build/corvane --tool build/corvane-tool [--count 100000]

Makes a node in a temporary folder with one Squish echo area of COUNT
synthetic messages (`corvane-tool mkbase --type squish --writer direct`),
starts corvane on a free port, then over one connection:
  - GROUP and one XOVER over the whole group (lines/s, bytes/s);
  - ARTICLE <message-id> for 1000 Message-IDs taken from the overview (the
    first lookup in a group builds the session's index: reported apart).
"""
import argparse
import os
import shutil
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.f = self.sock.makefile("rb", buffering=1 << 20)
        self.f.readline()

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.f.readline()

    def block(self):
        lines = []
        while True:
            line = self.f.readline()
            if line == b".\r\n":
                return lines
            lines.append(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/corvane")
    ap.add_argument("--tool", default="build/corvane-tool")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--lookups", type=int, default=1000)
    args = ap.parse_args()

    node = tempfile.mkdtemp(prefix="corvane-bench-nntp-")
    try:
        os.makedirs(os.path.join(node, "bases"))
        subprocess.run([args.tool, "mkbase", "--type", "squish", "--count", str(args.count), "--writer", "direct",
                        os.path.join(node, "bases", "big")], check=True, stdout=subprocess.DEVNULL)
        port = free_port()
        with open(os.path.join(node, "areas.cfg"), "w") as f:
            f.write("EchoArea BENCH.BIG bases/big -$ -$gA\n")
        with open(os.path.join(node, "corvane.cfg"), "w") as f:
            f.write("Address 2:9999/99\nNNTPPort %d\nSMTPPort %d\nPOP3Port %d\nAreasCfg areas.cfg\n"
                    "DefaultGroups A\nNNTPLogLevel 0\n" % (port, free_port(), free_port()))
        proc = subprocess.Popen([args.bin, "-c", os.path.join(node, "corvane.cfg")])
        try:
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    if proc.poll() is not None:
                        raise SystemExit("corvane exited")
            c = Client(port)
            t = time.perf_counter()
            print("GROUP:", c.cmd("GROUP BENCH.BIG").decode().strip(), "%.3f s" % (time.perf_counter() - t))
            t = time.perf_counter()
            c.cmd("XOVER 1-")
            lines = c.block()
            dt = time.perf_counter() - t
            size = sum(len(l) for l in lines)
            print("XOVER: %d lines, %d bytes in %.2f s: %.0f lines/s, %.1f MB/s" %
                  (len(lines), size, dt, len(lines) / dt, size / dt / 1e6))
            step = max(1, len(lines) // args.lookups)
            ids = [l.split(b"\t")[4].decode() for l in lines[::step]][:args.lookups]
            t = time.perf_counter()
            c.cmd("STAT " + ids[0])
            print("first Message-ID lookup (builds the group's index): %.2f s" % (time.perf_counter() - t))
            t = time.perf_counter()
            for mid in ids:
                reply = c.cmd("ARTICLE " + mid)
                assert reply.startswith(b"220"), reply
                c.block()
            dt = time.perf_counter() - t
            print("ARTICLE <id>: %d in %.2f s: %.0f lookups/s" % (len(ids), dt, len(ids) / dt))
            c.cmd("QUIT")
        finally:
            proc.terminate()
            proc.wait()
    finally:
        shutil.rmtree(node, ignore_errors=True)


if __name__ == "__main__":
    main()
