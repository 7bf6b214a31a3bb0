"""Runs the real corvane binary on a node made in a temporary directory.

Usage from a test:

    from corvane_harness import CorvaneNode

    with CorvaneNode({"NNTPLogLevel": 4}) as node:   # started, ports listening
        s = node.connect("nntp")
        ...
        node.wait_log("nntp", r"TCP/IP: Accept port=\\d+")
    # leaving the block stops it with SIGTERM and checks exit status 0

With tls=True a test CA (node.ca) issues a certificate for localhost and
127.0.0.1, TLSCertificateFile and TLSKeyFile name it and the implicit-TLS
ports NNTPSPort, SMTPSPort and POP3SPort are free ports (node.ports["nntps"]
and so on); node.ca.context() is a client context that trusts the CA.

Keys: the dict given is merged over the defaults below. A value of None
drops the key, True writes the key alone (a flag), anything else is written
as "Key value". Ports default to free loopback ports (node.ports). Extra
files of the node are written with node.write(name, bytes_or_text) before
start(). Waiting is done by polling (the port, the log file), never by
sleeping for a fixed time; every wait has a generous upper bound so that a
broken server fails the test instead of hanging it.
"""

import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

BIN = os.path.abspath(os.environ.get("CORVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "corvane")))
TOOL = os.path.abspath(os.environ.get("CORVANE_TOOL", os.path.join(os.path.dirname(__file__), "..", "..", "build", "corvane-tool")))
FIXTURES = os.environ.get("CORVANE_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures"))

WAIT_LIMIT = 60.0  # seconds; only reached when something is broken
POLL_INTERVAL = 0.01

PROTOCOLS = ("nntp", "smtp", "pop3")
TLS_PROTOCOLS = ("nntps", "smtps", "pop3s")


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A TCP port nobody uses right now, taken below the kernel's ephemeral
    range: a port from that range can become the local end of some client's
    connection (any test's, run in parallel) before the server binds it."""
    low, _ = _ephemeral_ports()
    rng = random.SystemRandom()
    for _ in range(1000):
        port = rng.randrange(10000, low) if low > 11000 else 0
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("0.0.0.0", port))
                return s.getsockname()[1]
        except OSError:
            continue
    raise AssertionError("no free port found")


def poll_until(predicate, what, limit=WAIT_LIMIT):
    """Calls predicate until it returns a true value; returns that value."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(POLL_INTERVAL)  # polling interval between two checks


def _openssl(*args):
    subprocess.run(("openssl",) + args, check=True, capture_output=True, timeout=WAIT_LIMIT)


class TestCA:
    """A certificate authority made for one test with the openssl command
    (ECDSA P-256 keys, valid for two days). Nothing of it is committed."""

    def __init__(self, directory):
        self.dir = directory
        self.cert = os.path.join(directory, "test-ca.pem")
        key = os.path.join(directory, "test-ca.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", self.cert, "-days", "2", "-subj", "/CN=Corvane Test CA")
        self.key = key
        self.serial = 1000

    def issue(self, stem, common_name="localhost"):
        """A server certificate for localhost and 127.0.0.1 signed by the CA:
        (certificate path, key path), written as <stem>.pem and <stem>.key."""
        self.serial += 1
        cert, key = (os.path.join(self.dir, stem + ext) for ext in (".pem", ".key"))
        csr, ext = (os.path.join(self.dir, stem + ext) for ext in (".csr", ".ext"))
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                 "-out", csr, "-subj", "/CN=" + common_name)
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-set_serial",
                 str(self.serial), "-days", "2", "-extfile", ext, "-out", cert)
        return cert, key

    def context(self):
        """A client context that checks the server's certificate against
        this CA (and its host name)."""
        return ssl.create_default_context(cafile=self.cert)


class CorvaneNode:
    def __init__(self, keys=None, start=True, config_name="corvane.cfg", tls=False):
        self.dir = tempfile.mkdtemp(prefix="corvane-node-")
        self.config_name = config_name
        self.ports = {p: free_port() for p in PROTOCOLS}
        self.ca = None
        self.keys = {
            "Address": "2:9999/99",
            "NNTPPort": self.ports["nntp"],
            "SMTPPort": self.ports["smtp"],
            "POP3Port": self.ports["pop3"],
            "NNTPLogFileName": "nntp.log",
            "SMTPLogFileName": "smtp.log",
            "POP3LogFileName": "pop3.log",
            "NNTPLogLevel": 1,
            "SMTPLogLevel": 1,
            "POP3LogLevel": 1,
            "ThreadTimeout": 30,
            "ThreadCacheSize": 7,
            "AreasCfg": "areas.cfg",
            "PktDir": "out",
            "PostFlag": "out/post.flg",
            "POP3MailBox": "netmail",
        }
        if tls:
            self.ca = TestCA(self.dir)
            cert, key = self.ca.issue("server")
            self.ports.update({p: free_port() for p in TLS_PROTOCOLS})
            self.keys.update({"TLSCertificateFile": cert, "TLSKeyFile": key})
            self.keys.update({proto.upper() + "Port": self.ports[proto] for proto in TLS_PROTOCOLS})
        self.picked = {proto.upper() + "Port": port for proto, port in self.ports.items()}
        self.keys.update(keys or {})
        for k, v in list(self.keys.items()):
            if isinstance(v, int) and not isinstance(v, bool):
                for proto in PROTOCOLS + TLS_PROTOCOLS:
                    if k.upper() == proto.upper() + "PORT":
                        self.ports[proto] = v
        os.makedirs(os.path.join(self.dir, "out"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "netmail"), exist_ok=True)
        self.write("areas.cfg", "; no areas\n")
        self.proc = None
        self.stdout = self.stderr = ""
        if start:
            self.start()

    # ---- files ----
    @property
    def config_path(self):
        return os.path.join(self.dir, self.config_name)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data.encode("latin-1") if isinstance(data, str) else data)
        return p

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def config_text(self):
        lines = []
        for k, v in self.keys.items():
            if v is None:
                continue
            lines.append(k if v is True else "%s %s" % (k, v))
        return "\n".join(lines) + "\n"

    # ---- process ----
    def start(self, wait=True, args=None, binary=None):
        """Writes the configuration (unless the test wrote it) and starts
        corvane -c it, or with `args` instead. With wait, polls until every
        port accepts a connection (each poll is a real accept the server logs,
        followed by its "Connection dropped")."""
        for attempt in range(5):
            written = not os.path.exists(self.config_path)
            if written:
                self.write(self.config_name, self.config_text())
            cmd = [binary or BIN] + (args if args is not None else ["-c", self.config_path])
            self.stdout = self.stderr = ""
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")
            if not wait:
                return self.proc
            try:
                for port in self.ports_to_wait():
                    self.wait_port(port)
                return self.proc
            except AssertionError:
                # Another process may have bound a port this harness picked
                # between picking and the server's bind: pick again.
                if not (written and attempt < 4 and "Address already in use" in self.stderr
                        and self.repick_ports()):
                    raise
                os.remove(self.config_path)
        return self.proc

    def ports_to_wait(self):
        return [self.ports[proto] for proto in PROTOCOLS + TLS_PROTOCOLS
                if proto in self.ports and self.keys.get(proto.upper() + "Port") is not None]

    def repick_ports(self):
        """New free ports for the port keys still holding the ones this
        harness picked; False when the test chose every port itself."""
        changed = False
        for proto in PROTOCOLS + TLS_PROTOCOLS:
            key = proto.upper() + "Port"
            if self.keys.get(key) == self.picked.get(key):
                self.keys[key] = self.picked[key] = self.ports[proto] = free_port()
                changed = True
        return changed

    def wait_port(self, port):
        def ready():
            if self.proc.poll() is not None:
                self.stdout, self.stderr = (x.decode("latin-1") for x in self.proc.communicate())
                raise AssertionError("corvane exited with %s: %s" % (self.proc.returncode, self.stderr))
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                    if port in (self.ports.get(p) for p in TLS_PROTOCOLS):
                        # A whole handshake, so that the server logs no failed one.
                        with self.ca_context().wrap_socket(sock, server_hostname="localhost"):
                            pass
                    return True
            except ssl.SSLError:
                return True  # listening; the certificate is the test's business
            except OSError:
                return False

        poll_until(ready, "port %d" % port)

    def wait_exit(self):
        """Waits for the process to end by itself; returns its exit status."""
        try:
            out, err = self.proc.communicate(timeout=WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("corvane did not exit")
        self.stdout, self.stderr = out.decode("latin-1"), err.decode("latin-1")
        return self.proc.returncode

    def stop(self):
        """SIGTERM, then waits; returns the exit status (0 for a clean stop)."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_kb(self):
        """Resident memory of the running server in KiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def sanitized(self):
        """True when the server runs with AddressSanitizer: its quarantine and
        shadow memory make RSS meaningless, and LeakSanitizer checks memory
        at exit instead (a leak makes the exit status non-zero)."""
        with open("/proc/%d/maps" % self.proc.pid) as f:
            return "libasan" in f.read()

    def threads(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    # ---- clients and logs ----
    def connect(self, proto, timeout=WAIT_LIMIT):
        """A connected socket; for "nntps", "smtps" and "pop3s" a TLS socket
        that has checked the server's certificate against the test CA."""
        sock = socket.create_connection(("127.0.0.1", self.ports[proto]), timeout=timeout)
        if proto in TLS_PROTOCOLS:
            return self.ca_context().wrap_socket(sock, server_hostname="localhost")
        return sock

    def ca_context(self):
        if self.ca is not None:
            return self.ca.context()
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        return ctx

    def log(self, proto):
        """The text of the protocol's log file (empty if not written yet); the
        implicit-TLS server ("nntps") writes to its plain server's log."""
        return self.read(self.keys.get(proto[:4].upper() + "LogFileName") or "")

    def debug_log(self):
        return self.read("brel_debug.log")

    def count_log(self, proto, pattern):
        return len(re.findall(pattern, self.log(proto), re.M))

    def wait_log(self, proto, pattern, count=1):
        """Polls the log until pattern (a regular expression) matches count
        times; returns the log text."""
        poll_until(lambda: self.count_log(proto, pattern) >= count,
                   "%d x %r in %s log" % (count, pattern, proto))
        return self.log(proto)

    # ---- clean-up ----
    def close(self):
        try:
            if self.running():
                self.proc.kill()
                self.proc.communicate()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is None and self.running():
                code = self.stop()
                if code != 0:
                    raise AssertionError("corvane exited with %s on SIGTERM: %s" % (code, self.stderr))
        finally:
            self.close()
        return False


class LineClient:
    """A client for the line protocols that shows the exact replies: a line
    as bytes (line_bytes) or as latin-1 text (line), without its CR LF."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(WAIT_LIMIT)
        self.buf = b""

    def line_bytes(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def line(self):
        return self.line_bytes().decode("latin-1")

    def send_line(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def cmd(self, text):
        self.send_line(text)
        return self.line()

    def close(self):
        self.sock.close()


def read_until_closed(sock, limit=WAIT_LIMIT):
    """Everything the server sends until it closes the connection."""
    sock.settimeout(limit)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
