#!/usr/bin/python3
"""vestral-server under abuse: real server processes on loopback, real TLS clients, and a real
`vestral connect` whose tunnels must keep working while strangers lean on the server.

Usage: abuse_test.py SCENARIO VESTRAL_SERVER VESTRAL GEN_CERTS
SCENARIO: idle | flood | unread | h2-unread | h2-stalled | gzip-wait

Strangers come from 127.0.0.2 and up, the user from 127.0.0.1, so the per-address limits are
what keeps the user in.
"""

import os
import resource
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nginx_probe_test import PREFACE, frame, request_headers, settings, wait_port  # noqa: E402

# Under the sanitizers the server is several times slower and its RSS holds shadow memory: the
# behaviour is still checked, the memory bound is not, and deadlines stretch.
SANITIZED = bool(os.environ.get("VESTRAL_SANITIZED"))
DEADLINE = 60.0 if SANITIZED else 10.0
SNI = "bench.test"
BIG_FILE = 4 * 1024 * 1024
FLOOD_STREAMS = 100  # tunnel POSTs with garbage on one flooding HTTP/2 connection


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise SystemExit("no VmHWM in /proc status")


def check_peak_rss(pid, bound_mib=64):
    rss = peak_rss_mib(pid)
    assert SANITIZED or rss < bound_mib, f"server peak RSS {rss:.1f} MiB"
    return rss


class Echo:
    """The tunnel's destination: echoes what it gets, one thread per connection."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        with c:
            while data := c.recv(65536):
                c.sendall(data)


class Fixture:
    """A vestral-server with `users` users (the client's is the last, the worst case for the
    salt search) and optional extra config and descriptor limit, and a `vestral connect` in
    front of it."""

    def __init__(self, server_bin, client_bin, gen_certs, users=1, config="", nofile=None,
                 transport="raw"):
        self.work = tempfile.mkdtemp(prefix="vestral-abuse-")
        self.procs = []
        self.log = open(f"{self.work}/procs.log", "w")
        subprocess.run([gen_certs, f"{self.work}/certs", SNI], check=True, capture_output=True)
        site = f"{self.work}/site"
        os.makedirs(site)
        for path in ["index.html", "api/v1/status", "assets/main.css", "images/logo.png",
                     "favicon.ico", "robots.txt", "api/health", "static/app.js",
                     ".well-known/security.txt", "wp-content/themes/flavor/style.css", "feed",
                     "sitemap.xml"]:
            os.makedirs(os.path.dirname(f"{site}/{path}"), exist_ok=True)
            with open(f"{site}/{path}", "w") as f:
                f.write(f"cover {path}\n")
        with open(f"{site}/big.bin", "wb") as f:
            f.write(os.urandom(BIG_FILE))
        # Compressed as it is sent, in several pieces.
        self.page = b"<html>" + bytes(33 + b % 40 for b in os.urandom(100000))
        with open(f"{site}/page.html", "wb") as f:
            f.write(self.page)
        self.user = str(uuid.uuid4())
        self.h2_path = "/s/" + secrets.token_hex(8)
        names = [str(uuid.uuid4()) for _ in range(users - 1)] + [self.user]
        self.port = free_port()
        certs = f"{self.work}/certs"
        with open(f"{self.work}/server.json", "w") as f:
            f.write('{"listen":"127.0.0.1:%d","cert":"%s/server-chain.pem","key":"%s/server.key",'
                    '"users":[%s],"decoy":"%s","h2Path":"%s","allowPrivateDestinations":true%s}'
                    % (self.port, certs, certs, ",".join(f'"{u}"' for u in names), site,
                       self.h2_path, config))
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) \
            if nofile else None
        self.server = self._start([server_bin, "-c", f"{self.work}/server.json"], limit)
        wait_port(self.port, self.server, "vestral-server")

        self.socks_port = free_port()
        with open(f"{self.work}/client.json", "w") as f:
            f.write('{"server":"127.0.0.1:%d","serverName":"%s","uuid":"%s","localAddr":'
                    '"127.0.0.1:%d","transport":"%s","h2Path":"%s"}'
                    % (self.port, SNI, self.user, self.socks_port, transport, self.h2_path))
        env = dict(os.environ, SSL_CERT_FILE=f"{certs}/ca.pem")
        client = self._start([client_bin, "connect", "-c", f"{self.work}/client.json"], env=env)
        wait_port(self.socks_port, client, "vestral connect")
        # The client checks the server on a connection of its own once its listener is up;
        # scenarios count the server's descriptors from after that.
        for _ in range(200):
            with open(f"{self.work}/procs.log") as f:
                if "server check: " in f.read():
                    break
            time.sleep(0.05)
        else:
            raise SystemExit("vestral connect did not check the server")
        self.echo = Echo()

    def _start(self, argv, preexec=None, env=None):
        p = subprocess.Popen(argv, stdout=self.log, stderr=self.log, preexec_fn=preexec, env=env)
        self.procs.append(p)
        return p

    def tunnel(self, deadline=DEADLINE):
        """A SOCKS5 connection through the tunnel to the echo server."""
        s = socket.create_connection(("127.0.0.1", self.socks_port), timeout=deadline)
        s.sendall(b"\x05\x01\x00")
        assert recv_exact(s, 2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                  self.echo.port.to_bytes(2, "big"))
        reply = recv_exact(s, 10)
        assert reply[1] == 0, f"SOCKS reply {reply[1]}"
        return s

    def tunnel_round_trip(self, deadline=DEADLINE):
        """One SOCKS5 connection through the tunnel to the echo server; seconds it took."""
        start = time.monotonic()
        with self.tunnel(deadline) as s:
            payload = os.urandom(100000)
            s.sendall(payload)
            assert recv_exact(s, len(payload)) == payload, "echo differs"
        took = time.monotonic() - start
        assert took < deadline, f"the tunnel took {took:.1f} s"
        return took

    def stranger(self, n=2, alpn=("http/1.1",), timeout=10.0):
        """A TLS connection from 127.0.0.n that has done its handshake; None when refused."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(list(alpn))
        try:
            raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                           source_address=(f"127.0.0.{n}", 0))
            return ctx.wrap_socket(raw, server_hostname=SNI)
        except (OSError, ssl.SSLError):
            return None

    def check_alive(self):
        assert self.server.poll() is None, f"vestral-server exited with {self.server.returncode}"

    def close(self):
        for p in reversed(self.procs):
            p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()
        if os.environ.get("KEEP_WORK"):
            print(f"work folder kept: {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise AssertionError(f"closed after {len(out)} of {n} bytes")
        out += chunk
    return out


def read_response(s):
    """One HTTP/1.1 response with a Content-Length body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("closed before the response head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([h.split(b":")[1] for h in head.split(b"\r\n")
                  if h.lower().startswith(b"content-length:")][0])
    return head, body + recv_exact(s, length - len(body))


def scenario_idle(f):
    """1,000 idle TLS connections from one address, half with the HTTP/2 preface, under a
    512-descriptor limit: the user on another address still gets a working tunnel."""
    held = []
    for i in range(1000):
        alpn = ("h2",) if i % 2 else ("http/1.1",)
        s = f.stranger(2, alpn, timeout=2.0)
        if s is not None:
            try:
                if i % 2:
                    s.sendall(PREFACE + settings())
                held.append(s)
            except OSError:
                s.close()
    f.check_alive()
    # Only as many as the per-address limit stay open; the rest were closed at once.
    alive = 0
    for s in held:
        s.settimeout(0.01)
        try:
            alive += s.recv(1) != b""
        except (socket.timeout, ssl.SSLWantReadError):
            alive += 1
        except OSError:
            pass
    print(f"idle: {len(held)} TLS handshakes done, {alive} connections still open")
    assert 0 < alive <= 256, alive
    for _ in range(3):
        took = f.tunnel_round_trip()
        print(f"idle: tunnel round trip in {took:.2f} s")
    for s in held:
        s.close()


def garbage_raw(f, n):
    s = f.stranger(n)
    if s is None:
        return
    with s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: bench.test\r\n\r\n")
        read_response(s)
        s.sendall(os.urandom(600))  # taken for a handshake, refused, then answered as garbage
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass


def garbage_h2(f, n):
    s = f.stranger(n, ("h2",))
    if s is None:
        return
    with s:
        out = PREFACE + settings()
        for stream in range(1, 2 * FLOOD_STREAMS, 2):
            out += request_headers(stream, "POST", f.h2_path, end_stream=False)
            out += frame(0, 0, stream, os.urandom(600))
        s.sendall(out)
        time.sleep(0.5)


def scenario_flood(f):
    """Strangers flood both tunnel paths with random handshakes while 1,000 users are configured
    (every one is tried at every offset): the user still connects within its deadline."""
    stop = time.monotonic() + 12
    counts = [0, 0]

    def flood(k):
        n = 2 + k
        while time.monotonic() < stop:
            (garbage_h2 if k % 2 else garbage_raw)(f, n)
            counts[k % 2] += 1
            n = 2 + (n + 7) % 250  # several addresses, as a botnet would

    cpu0 = cpu_seconds(f.server.pid)
    threads = [threading.Thread(target=flood, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    time.sleep(2)
    worst = 0.0
    rounds = 0
    while time.monotonic() < stop - 1:
        worst = max(worst, f.tunnel_round_trip())
        rounds += 1
        time.sleep(0.5)
    for t in threads:
        t.join()
    f.check_alive()
    print(f"flood: {counts[0]} raw and {counts[1]} HTTP/2 ({FLOOD_STREAMS} streams each) flood "
          f"connections, {cpu_seconds(f.server.pid) - cpu0:.1f} s of server CPU; {rounds} "
          f"tunnels, the slowest in {worst:.2f} s")
    assert rounds > 0


def drain(s, limit, quiet=5.0):
    """Reads until the peer closes; bytes read, and whether it closed."""
    got = 0
    s.settimeout(quiet)
    try:
        while got < limit:
            chunk = s.recv(1 << 20)
            if not chunk:
                return got, True
            got += len(chunk)
    except socket.timeout:
        return got, False
    except OSError:
        return got, True
    return got, False


def scenario_unread(f):
    """A peer asks for a large file many times and never reads: the server gives up on it after
    its send timeout, its memory stays bounded, and the user's tunnel keeps working."""
    s = f.stranger(2)
    assert s is not None
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: bench.test\r\n\r\n" * 32)
    for _ in range(3):
        f.tunnel_round_trip()
    time.sleep(4)  # past the send timeout of the configuration
    got, closed = drain(s, 32 * BIG_FILE)
    rss = check_peak_rss(f.server.pid)
    print(f"unread: the peer got {got} bytes before the close; server peak RSS {rss:.1f} MiB")
    assert closed and got < 2 * BIG_FILE, (got, closed)
    f.tunnel_round_trip()


def scenario_h2_unread(f):
    """128 HTTP/2 GETs of a 4 MB file on one connection, with every window wide open, never
    read: the server's peak memory stays under 64 MiB and the user's tunnel keeps working."""
    s = f.stranger(2, ("h2",))
    assert s is not None
    out = PREFACE + settings((4, 2**31 - 1)) + frame(8, 0, 0, (2**31 - 1 - 65535).to_bytes(4, "big"))
    out += b"".join(request_headers(2 * i + 1, path="/big.bin") for i in range(128))
    s.sendall(out)
    time.sleep(3)
    f.tunnel_round_trip()
    rss = check_peak_rss(f.server.pid)
    got, _ = drain(s, 1 << 20, quiet=2.0)
    print(f"h2-unread: server peak RSS {rss:.1f} MiB; the files were being sent ({got} bytes "
          "waiting)")
    assert got >= 1 << 20, got
    s.close()


class H2Reader:
    """The frames of one HTTP/2 connection, read until it has been quiet for a while."""

    def __init__(self, s):
        self.s = s
        self.buf = b""
        self.data = {}      # stream -> DATA bytes
        self.ended = set()  # streams whose END_STREAM came
        self.headers = set()
        self.resets = {}    # stream -> RST_STREAM code

    def pump(self, quiet=0.5, until=None):
        self.s.settimeout(quiet)
        while until is None or not until():
            try:
                chunk = self.s.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                if until is None:
                    return
                raise AssertionError(f"no END_STREAM yet; got {sorted(self.data)}")
            assert chunk, "the server closed the connection"
            self.buf += chunk
            while len(self.buf) >= 9 and len(self.buf) >= 9 + int.from_bytes(self.buf[:3], "big"):
                length = int.from_bytes(self.buf[:3], "big")
                ftype, flags = self.buf[3], self.buf[4]
                stream = int.from_bytes(self.buf[5:9], "big") & 0x7fffffff
                payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
                if ftype == 0:
                    self.data[stream] = self.data.get(stream, b"") + payload
                elif ftype == 1:
                    self.headers.add(stream)
                elif ftype == 3:
                    self.resets[stream] = int.from_bytes(payload[:4], "big")
                if ftype in (0, 1) and flags & 1:
                    self.ended.add(stream)


def scenario_gzip_wait(f):
    """With one compressor for the server, gzip answers beyond it wait for it and then get their
    whole body; answers that are reset or whose connection goes while waiting take nothing
    with them, and none waits longer than the send timeout. Stream windows of one byte keep each compressor busy as long as we like."""
    gzip_get = dict(path="/page.html", extra=[("accept-encoding", "gzip")])
    grow = lambda stream: frame(8, 0, stream, (2**31 - 2).to_bytes(4, "big"))  # noqa: E731
    a = f.stranger(2, ("h2",))
    a.sendall(PREFACE + settings((4, 1)) + frame(8, 0, 0, (2**31 - 1 - 65535).to_bytes(4, "big")) +
              b"".join(request_headers(i, **gzip_get) for i in (1, 3, 5)))
    ra = H2Reader(a)
    ra.pump()
    assert ra.headers == {1, 3, 5} and set(ra.data) == {1}, (ra.headers, sorted(ra.data))

    # Reset while waiting, then the holder reset: the slot goes to the one still waiting.
    a.sendall(frame(3, 0, 3, (8).to_bytes(4, "big")) + frame(3, 0, 1, (8).to_bytes(4, "big")))
    ra.pump()
    assert set(ra.data) == {1, 5} and 3 not in ra.data, sorted(ra.data)
    a.sendall(grow(5))
    ra.pump(until=lambda: 5 in ra.ended)
    assert zlib.decompress(ra.data[5], 31) == f.page

    # Its end freed the slot: a new stream takes it at once. A second connection and an
    # HTTP/1.1 request wait behind it; the connection goes away while waiting.
    a.sendall(request_headers(7, **gzip_get))
    ra.pump()
    assert 7 in ra.data and 7 not in ra.ended
    b = f.stranger(2, ("h2",))
    b.sendall(PREFACE + settings() + request_headers(1, **gzip_get))
    rb = H2Reader(b)
    rb.pump()
    assert rb.headers == {1} and not rb.data, sorted(rb.data)
    b.close()
    h1 = f.stranger(3)
    h1.sendall(b"GET /page.html HTTP/1.1\r\nHost: bench.test\r\nAccept-Encoding: gzip\r\n\r\n")
    h1.settimeout(0.5)
    try:
        early = h1.recv(65536)
    except (socket.timeout, ssl.SSLWantReadError):
        early = b""
    assert early == b"", early[:200]
    a.sendall(grow(7))
    ra.pump(until=lambda: 7 in ra.ended)
    assert zlib.decompress(ra.data[7], 31) == f.page

    got = b""
    h1.settimeout(DEADLINE)
    while not got.endswith(b"\r\n0\r\n\r\n"):
        chunk = h1.recv(65536)
        assert chunk, "closed before the last chunk"
        got += chunk
    head, body = got.split(b"\r\n\r\n", 1)
    assert b"Content-Encoding: gzip" in head, head
    packed = b""
    while body:
        size, rest = body.split(b"\r\n", 1)
        packed += rest[:int(size, 16)]
        body = rest[int(size, 16) + 2:]
    assert zlib.decompress(packed, 31) == f.page

    # A holder that stops growing its window keeps the compressor only until the send timeout
    # after its last frame: it is reset then (PROTOCOL_ERROR, as nginx does) and one waiting
    # behind it gets the compressor.
    a.sendall(request_headers(9, **gzip_get))
    ra.pump()
    assert 9 in ra.data
    c = f.stranger(4, ("h2",))
    c.sendall(PREFACE + settings((4, 2**20)) + frame(8, 0, 0, (2**20).to_bytes(4, "big")) +
              request_headers(1, **gzip_get))
    rc = H2Reader(c)
    start = time.monotonic()
    rc.pump(quiet=DEADLINE, until=lambda: 1 in rc.ended)
    waited = time.monotonic() - start
    assert zlib.decompress(rc.data[1], 31) == f.page
    ra.pump()
    assert ra.resets.get(9) == 1 and waited > 1, (ra.resets, waited)

    # One that keeps its window trickling holds the compressor; one waiting behind it with
    # nothing else to send is let go after the send timeout, its connection closed.
    a.sendall(request_headers(11, **gzip_get))
    ra.pump()
    assert 11 in ra.data
    d = f.stranger(4, ("h2",))
    d.sendall(PREFACE + settings() + request_headers(1, **gzip_get))
    start = time.monotonic()
    closed = False
    while not closed and time.monotonic() - start < DEADLINE + 3:
        a.sendall(frame(8, 0, 11, (1).to_bytes(4, "big")))
        got, closed = drain(d, 1 << 20, quiet=1.0)
        ra.pump(quiet=0.01)
    waited = time.monotonic() - start
    assert closed and waited > 2 and 11 not in ra.resets, (closed, waited, ra.resets)
    print(f"gzip-wait: waiting answers got their bodies once the compressor came free, also "
          f"from a stalled holder; one waiting in vain was let go after {waited:.1f} s")
    for s in (a, c, h1):
        s.close()


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def scenario_h2_stalled(f):
    """A stranger fills every stream of a connection with answers its windows hold back (a byte
    each, so that each holds a file, and some a compressor): a send timeout after their last
    frame they are all reset with PROTOCOL_ERROR, their files and compressors given back, and
    the connection goes on serving. A user's tunnel held back as long by its reader lives."""
    gzip_streams = 8  # all the compressors of the configuration
    before = open_descriptors(f.server.pid)
    s = f.stranger(2, ("h2",))
    s.sendall(PREFACE + settings((4, 1)) + frame(8, 0, 0, (2**31 - 1 - 65535).to_bytes(4, "big")) +
              b"".join(request_headers(2 * i + 1, path="/big.bin" if i >= gzip_streams
                                       else "/page.html",
                                       extra=[] if i >= gzip_streams
                                       else [("accept-encoding", "gzip")])
                       for i in range(128)))
    r = H2Reader(s)
    r.pump(quiet=1.0)
    held = open_descriptors(f.server.pid) - before
    assert len(r.data) == 128 and held >= 128, (len(r.data), held)
    f.tunnel_round_trip()
    r.pump(quiet=DEADLINE, until=lambda: len(r.resets) == 128)
    assert set(r.resets.values()) == {1} and not r.ended, (set(r.resets.values()), r.ended)
    time.sleep(0.2)
    left = open_descriptors(f.server.pid) - before
    # Every compressor is free again: as many new compressed answers complete at once.
    s.sendall(settings((4, 2**20)) + b"".join(
        request_headers(1001 + 2 * i, path="/page.html", extra=[("accept-encoding", "gzip")])
        for i in range(gzip_streams)))
    news = {1001 + 2 * i for i in range(gzip_streams)}
    r.pump(quiet=DEADLINE, until=lambda: news <= r.ended)
    assert all(zlib.decompress(r.data[i], 31) == f.page for i in news)
    rss = check_peak_rss(f.server.pid)
    print(f"h2-stalled: 128 stalled answers held {held} descriptors, {left} after their reset; "
          f"server peak RSS {rss:.1f} MiB")
    assert left <= 2, left  # the connections: this one and the user's carrier
    s.close()

    # A tunnel whose reader pauses longer than the send timeout closes its stream's window the
    # same way; it is the application's pace, not a stranger's stall, and the tunnel lives on.
    t = f.tunnel()
    payload = os.urandom(64 << 20)
    sent = threading.Event()
    threading.Thread(target=lambda: (t.sendall(payload), sent.set()), daemon=True).start()
    time.sleep(3.5)
    assert not sent.is_set(), "the pause did not hold the tunnel back"
    assert recv_exact(t, len(payload)) == payload, "echo differs"
    t.close()


SCENARIOS = {
    "idle": (scenario_idle, dict(nofile=512)),
    "flood": (scenario_flood, dict(users=1000)),
    "unread": (scenario_unread, dict(config=',"sendTimeout":2')),
    "h2-unread": (scenario_h2_unread, dict(transport="h2")),
    "h2-stalled": (scenario_h2_stalled, dict(config=',"workers":1,"maxGzipEncoders":8,'
                                                   '"sendTimeout":2', transport="h2")),
    "gzip-wait": (scenario_gzip_wait, dict(config=',"workers":1,"maxGzipEncoders":1,"sendTimeout":3')),
}


def main():
    name, server_bin, client_bin, gen_certs = sys.argv[1:5]
    run, options = SCENARIOS[name]
    # The strangers' connections are ours to hold: raise our own descriptor limit for them.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    f = Fixture(server_bin, client_bin, gen_certs, **options)
    try:
        run(f)
        f.check_alive()
    except BaseException:
        with open(f"{f.work}/procs.log") as log:
            print("--- server and client log (tail)\n" + "".join(log.readlines()[-40:]))
        raise
    finally:
        f.close()
    print(f"{name}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
