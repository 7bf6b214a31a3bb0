#!/usr/bin/env python3
"""Peak memory of the server while it takes one large SMTP message.

Starts the built `corvane` (build/corvane, or CORVANE_BIN) on a node in a
temporary folder with SMTPMaxMessageSize raised above the message, sends one
message of the given size (MiB, default 256) to one netmail address over a
raw socket, waits for the reply and reports the server's peak resident
memory (VmHWM) against the message size. The packet it wrote is checked to
hold the message.

    bench/smtp_memory.py            # 256 MiB
    bench/smtp_memory.py 64         # 64 MiB
"""
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from corvane_harness import CorvaneNode  # noqa: E402


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    size = mib * 1024 * 1024
    keys = {"SMTPMaxMessageSize": size + 1024 * 1024, "SMTPLogLevel": 1}
    with CorvaneNode(keys) as node:
        before = peak_kb(node.proc.pid)
        s = socket.create_connection(("127.0.0.1", node.ports["smtp"]), timeout=600)
        f = s.makefile("rb")

        def cmd(line):
            s.sendall(line.encode() + b"\r\n")
            return f.readline().decode().strip()

        f.readline()  # greeting
        assert cmd("HELO bench").startswith("250")
        assert cmd("MAIL FROM:<bench@example.com>").startswith("250")
        assert cmd("RCPT TO:<2:9999/1>").startswith("250")
        assert cmd("DATA").startswith("354")
        s.sendall(b"From: bench@example.com\r\nTo: 2:9999/1\r\nSubject: big\r\n\r\n")
        line = b"x" * 78 + b"\r\n"
        chunk = line * (1024 * 1024 // len(line))
        sent = 0
        while sent < size:
            s.sendall(chunk)
            sent += len(chunk)
        s.sendall(b".\r\n")
        reply = f.readline().decode().strip()
        cmd("QUIT")
        s.close()
        peak = peak_kb(node.proc.pid)
        packets = [os.path.join(node.path("out"), n) for n in os.listdir(node.path("out")) if n.lower().endswith(".pkt")]
        packet_bytes = sum(os.path.getsize(p) for p in packets)
    print("message: %d MiB (%d bytes sent), reply: %s" % (mib, sent, reply))
    print("packet bytes written: %d" % packet_bytes)
    print("peak RSS before: %.1f MiB, after: %.1f MiB" % (before / 1024, peak / 1024))
    print("peak RSS / message: %.2f" % (peak * 1024 / sent))
    # The packet holds the text with CR line ends (one byte less a line).
    return 0 if reply.startswith("250") and packet_bytes >= sent * 0.95 else 1


if __name__ == "__main__":
    sys.exit(main())
