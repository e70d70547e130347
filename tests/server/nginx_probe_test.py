#!/usr/bin/python3
"""Sends the same probes to vestral-server and to Debian's nginx (its stock configuration, on a
loopback port, with the same certificate and site) and fails on any difference in what comes back.
Changes to the stock configuration, made on both sides so that timed probes stay short: the send
timeout is 2 s instead of 60, the keep-alive timeout 3 s instead of 75.

Usage: nginx_probe_test.py NGINX VESTRAL_SERVER [--show]   (--show prints every transcript)

Normalisations, the only liberties taken when comparing:
- Date header values become "<date>": the two answers are not sent in the same second.
- The port in a redirect's Location becomes "<port>": the two servers listen on different ports.
- Timed probes show each frame with the whole second after the start it arrived in.
- Nothing else: Last-Modified and ETag derive from the file's time and size, which are the same
  files for both servers.
"""

import concurrent.futures
import os
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zlib

import hpack
from hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH

COVER_PATHS = ["/", "/index.html", "/api/v1/status", "/assets/main.css", "/images/logo.png",
               "/favicon.ico", "/robots.txt", "/api/health", "/static/app.js",
               "/.well-known/security.txt", "/wp-content/themes/flavor/style.css", "/feed",
               "/sitemap.xml"]
H2_PATH = "/t-" + uuid.uuid4().hex[:12]
QUIET = 0.6  # seconds without bytes after which a connection counts as left open


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_site(root):
    files = {p if p != "/" else "/index.html": f"cover {p}\n" for p in COVER_PATHS}
    files["/index.html"] = "<!DOCTYPE html>\n<html><body><h1>Welcome</h1></body></html>\n"
    files["/docs/index.html"] = "<p>docs</p>\n"
    files["/empty/.keep"] = ""
    files["/big.bin"] = "x" * 300000
    files["/page.htm"] = "<p>page</p>\n"
    # Compressible enough that gzip's output comes in pieces of different sizes.
    rng = random.Random(3)
    files["/long.html"] = "<html>" + "".join(chr(33 + rng.randrange(40)) for _ in range(100000))
    for path, text in files.items():
        full = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    # Same modification time everywhere, so Last-Modified and ETag are stable across the runs.
    for dirpath, _, names in os.walk(root):
        for n in names:
            os.utime(os.path.join(dirpath, n), (1_700_000_000, 1_700_000_000))


NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 768; }}
http {{
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
  ssl_prefer_server_ciphers on;
  access_log off;
  send_timeout 2s;
  keepalive_timeout 3s;
  gzip on;
  client_body_temp_path {work}/t-body;
  proxy_temp_path {work}/t-proxy;
  fastcgi_temp_path {work}/t-fastcgi;
  uwsgi_temp_path {work}/t-uwsgi;
  scgi_temp_path {work}/t-scgi;
  server {{
    listen 127.0.0.1:{port} ssl http2 default_server;
    ssl_certificate {work}/cert.pem;
    ssl_certificate_key {work}/key.pem;
    root {work}/site;
    index index.html index.htm index.nginx-debian.html;
    server_name _;
    location / {{
      try_files $uri $uri/ =404;
    }}
  }}
}}
"""


def wait_port(port, proc, what):
    for _ in range(100):
        if proc.poll() is not None:
            raise SystemExit(f"{what} exited with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} did not listen on port {port}")


class Tls:
    def __init__(self, port, alpn=("h2", "http/1.1"), tls_max=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if alpn:
            ctx.set_alpn_protocols(list(alpn))
        if tls_max:
            ctx.maximum_version = tls_max
        raw = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.alpn = self.sock.selected_alpn_protocol()

    def send(self, data):
        self.sock.sendall(data)

    def read_all(self, quiet=QUIET, limit=1 << 20):
        """Everything until the peer closes or stays quiet; the ending as text."""
        out = b""
        self.sock.settimeout(quiet)
        while len(out) < limit:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return out, "[left open]"
            except (ssl.SSLError, OSError) as e:
                return out, f"[closed: {type(e).__name__}]"
            if not chunk:
                return out, "[closed]"
            out += chunk
        return out, "[still sending]"

    def close(self):
        self.sock.close()


def normalise_http1(data):
    text = data.decode("latin-1")
    text = re.sub(r"(?im)^(date): [^\r\n]*", r"\1: <date>", text)
    return re.sub(r"(?im)^(location: https://[^/:]*):\d+", r"\1:<port>", text)


def http1_probe(*chunks, alpn=("http/1.1",), gap=0.15):
    def run(port):
        c = Tls(port, alpn)
        lines = [f"alpn={c.alpn}"]
        try:
            for i, chunk in enumerate(chunks):
                if i:
                    time.sleep(gap)
                c.send(chunk)
            data, end = c.read_all()
        except (ssl.SSLError, OSError) as e:
            data, end = b"", f"[send failed: {type(e).__name__}]"
        c.close()
        return "\n".join(lines) + "\n" + normalise_http1(data) + "\n" + end
    return run


def get(path, version="HTTP/1.1", headers="Host: localhost\r\n", method="GET"):
    return f"{method} {path} {version}\r\n{headers}\r\n".encode("latin-1")


# HTTP/2 framing, just enough to talk to a server and describe what it says.
FRAME_NAMES = {0: "DATA", 1: "HEADERS", 3: "RST_STREAM", 4: "SETTINGS", 6: "PING", 7: "GOAWAY",
               8: "WINDOW_UPDATE"}
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream) + payload


def settings(*pairs):
    return frame(4, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def request_headers(stream, method="GET", path="/", extra=(), end_stream=True):
    block = hpack.Encoder().encode([(":method", method), (":scheme", "https"), (":path", path),
                                    (":authority", "localhost")] + list(extra))
    return frame(1, 0x4 | (0x1 if end_stream else 0), stream, block)


def header_block(stream, extra, huffman=False, most=16384):
    """A GET with `extra` fields, its header block in frames of at most `most` bytes."""
    block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"), (":path", "/"),
                                    (":authority", "localhost")] + extra, huffman=huffman)
    pieces = [block[i:i + most] for i in range(0, len(block), most)]
    return [frame(1 if i == 0 else 9, (0x5 if i == 0 else 0x4) if i == len(pieces) - 1 else
                  (0x1 if i == 0 else 0), stream, piece) for i, piece in enumerate(pieces)]


def huffman(text, ones):
    """A Huffman-coded string literal: `text`, then `ones` bits of ones (EOS is 30 of them)."""
    bits = "".join(format(REQUEST_CODES[ord(c)], f"0{REQUEST_CODES_LENGTH[ord(c)]}b")
                   for c in text) + "1" * ones
    assert len(bits) % 8 == 0 and len(bits) < 127 * 8
    return bytes([0x80 | len(bits) // 8]) + bytes(int(bits[i:i + 8], 2)
                                                  for i in range(0, len(bits), 8))


def describe_h2(data):
    dec = hpack.Decoder()
    dec.max_allowed_table_size = 65536
    out = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        ftype, flags = data[3], data[4]
        stream = int.from_bytes(data[5:9], "big") & 0x7fffffff
        payload = data[9:9 + length]
        if len(payload) < length:
            out.append(f"truncated frame type {ftype}")
            break
        data = data[9 + length:]
        name = FRAME_NAMES.get(ftype, f"type{ftype}")
        text = f"{name} stream={stream} flags={flags:#x}"
        if ftype == 4:
            text += " " + str([struct.unpack(">HI", payload[i:i + 6])
                               for i in range(0, len(payload), 6)])
        elif ftype == 8 or ftype == 3:
            text += f" value={int.from_bytes(payload[:4], 'big')}"
        elif ftype == 7:
            last = int.from_bytes(payload[:4], 'big') & 0x7fffffff
            text += f" last={last} code={int.from_bytes(payload[4:8], 'big')}"
        elif ftype == 1:
            try:
                hs = dec.decode(payload)
            except Exception as e:  # the probe reports, the comparison decides
                hs = [("<hpack error>", type(e).__name__)]
            text += " " + str([(k, "<date>" if k == "date" else
                                re.sub(r":\d+/", ":<port>/", v) if k == "location" else v)
                               for k, v in hs])
        elif ftype == 0:
            text += f" len={length} crc={zlib.crc32(payload):08x} {payload[:200]!r}"
        out.append(text)
    if data:
        out.append(f"{len(data)} stray bytes")
    return "\n".join(out)


def h2_probe(*chunks, alpn=("h2", "http/1.1"), gap=0.15):
    def run(port):
        c = Tls(port, alpn)
        try:
            for i, chunk in enumerate(chunks):
                if i:
                    time.sleep(gap)
                c.send(chunk)
            data, end = c.read_all()
        except (ssl.SSLError, OSError) as e:
            data, end = b"", f"[send failed: {type(e).__name__}]"
        c.close()
        return f"alpn={c.alpn}\n" + describe_h2(data) + "\n" + end
    return run


def timed_h2_probe(*steps, until):
    """Sends each (second, bytes) step at its time and reads until `until` seconds; each frame
    is shown with the whole second it arrived in, for the timeouts (2 s in both configurations)."""
    def run(port):
        c = Tls(port, ("h2", "http/1.1"))
        start = time.monotonic()
        data, times, end = b"", [], "[left open]"
        pending = list(steps)
        while end == "[left open]":
            now = time.monotonic() - start
            while pending and pending[0][0] <= now:
                c.send(pending.pop(0)[1])
            wake = min(pending[0][0] if pending else until, until)
            if now >= until:
                break
            c.sock.settimeout(max(wake - now, 0.01))
            try:
                chunk = c.sock.recv(65536)
            except socket.timeout:
                continue
            except (ssl.SSLError, OSError) as e:
                end = f"[closed: {type(e).__name__}]"
                break
            if not chunk:
                end = "[closed]"
            data += chunk
            at = round(time.monotonic() - start)
            # Every frame completed by this chunk arrived now.
            frames, rest = 0, data
            while len(rest) >= 9 and len(rest) >= 9 + int.from_bytes(rest[:3], "big"):
                rest = rest[9 + int.from_bytes(rest[:3], "big"):]
                frames += 1
            times += [at] * (frames - len(times))
        c.close()
        lines = describe_h2(data).split("\n")
        return "\n".join(f"t={times[i]} {line}" if i < len(times) else line
                         for i, line in enumerate(lines)) + "\n" + end
    return run


def tls_probe(alpn, tls_max=None):
    def run(port):
        try:
            c = Tls(port, alpn, tls_max)
        except (ssl.SSLError, OSError) as e:
            return f"handshake failed: {type(e).__name__}"
        text = f"alpn={c.alpn} version={c.sock.version()} cipher={c.sock.cipher()[0]}"
        c.close()
        return text
    return run


def ticket_probe(tls_max):
    """The session ticket a client is given and the lifetime it is told."""
    def run(port):
        c = Tls(port, ("http/1.1",), tls_max)
        c.send(get("/robots.txt"))
        c.read_all()  # TLS 1.3 tickets come after the handshake
        session = c.sock.session
        c.close()
        return (f"version={c.sock.version()} ticket={session.has_ticket} "
                f"lifetime={session.ticket_lifetime_hint}")
    return run


def plain_probe(data):
    def run(port):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(data)
        s.settimeout(QUIET)
        out = b""
        end = "[left open]"
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    end = "[closed]"
                    break
                out += chunk
        except socket.timeout:
            pass
        except OSError as e:
            end = f"[closed: {type(e).__name__}]"
        s.close()
        return normalise_http1(out) + "\n" + end
    return run


H2_OPEN = PREFACE + settings((2, 0), (4, 6291456), (6, 262144))
H2_WINDOW = frame(8, 0, 0, struct.pack(">I", 15663105))
SETTINGS_ACK = frame(4, 1, 0)
# :method GET, :path /, :scheme https; the start of a request's header block.
GET_FIELDS = b"\x82\x84\x87"

# Differences that remain, each for a stated reason; they are printed, not failed on.
KNOWN = {
    "alpn h2, speaks HTTP/1.1": "the raw carrier's client offers h2 and then sends an HTTP/1.1 "
                                "GET, as HTTP/1.1 requires; answering it as nginx does (GOAWAY) "
                                "would refuse every such client",
}


def gzip_get(path, method="GET", version="HTTP/1.1", extra=""):
    return get(path, version, "Host: localhost\r\nAccept-Encoding: gzip\r\n" + extra, method)


GZIP = [("accept-encoding", "gzip")]

PROBES = {}
for p in COVER_PATHS + ["/docs", "/docs/", "/empty/", "/nope", "/nope.php", "/page.htm",
                        "/index.html?x=1", "/%2e%2e/etc/passwd", "/a/../index.html",
                        "/robots.txt%00", "/assets/"]:
    PROBES[f"GET {p}"] = http1_probe(get(p))
for m in ["HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT", "FOO", "get",
          "PROPFIND"]:
    PROBES[f"{m} /"] = http1_probe(get("/", method=m))
    PROBES[f"{m} /nope"] = http1_probe(get("/nope", method=m))
PROBES.update({
    "GET / twice": http1_probe(get("/"), get("/")),
    "GET missing twice": http1_probe(get("/definitely-not-here.php"),
                                     get("/definitely-not-here.php")),
    "pipelined": http1_probe(get("/robots.txt") + get("/feed") + get("/nope")),
    "HTTP/1.0": http1_probe(get("/", "HTTP/1.0", "")),
    "HTTP/1.0 keep-alive": http1_probe(get("/", "HTTP/1.0", "Connection: keep-alive\r\n")),
    "HTTP/1.1 close": http1_probe(get("/", headers="Host: a\r\nConnection: close\r\n")),
    "HTTP/1.1 no host": http1_probe(get("/", headers="")),
    "HTTP/2.0 line": http1_probe(get("/", "HTTP/2.0")),
    "HTTP/1.2": http1_probe(get("/", "HTTP/1.2")),
    "HTTP/0.9": http1_probe(b"GET /\r\n"),
    "garbage first": http1_probe(b"\x16\x03\x01\x02\x00hello there\r\n\r\n"),
    "garbage after GET": http1_probe(get("/"), os.urandom(600)),
    "short garbage after GET": http1_probe(get("/"), b"0123456789"),
    "bad header line": http1_probe(b"GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n"),
    "large header": http1_probe(get("/", headers="Host: a\r\nX-Big: " + "a" * 9000 + "\r\n")),
    "large header second": http1_probe(get("/"),
                                       get("/", headers="Host: a\r\nX: " + "a" * 9000 + "\r\n")),
    "huge request line": http1_probe(get("/" + "a" * 9000)),
    "many headers": http1_probe(get("/", headers="".join(f"X-{i}: v\r\n" for i in range(200)))),
    "post with body": http1_probe(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"),
    "post chunked": http1_probe(b"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                                b"\r\n5\r\nhello\r\n0\r\n\r\n"),
    "both lengths": http1_probe(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
                                b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    "bad content-length": http1_probe(b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n"),
    "h2 preface on http/1.1 alpn": http1_probe(PREFACE, alpn=("http/1.1",)),
    "alpn http/1.1 only": http1_probe(get("/"), alpn=("http/1.1",)),
    "no alpn": http1_probe(get("/"), alpn=()),
    "alpn h2, speaks HTTP/1.1": http1_probe(get("/"), alpn=("h2",)),
    "silence": http1_probe(b""),
    "partial request": http1_probe(b"GET / HTT"),
    "range": http1_probe(get("/", headers="Host: a\r\nRange: bytes=0-3\r\n")),
    "if-none-match": http1_probe(get("/robots.txt", headers='Host: a\r\nIf-None-Match: "x"\r\n')),
    "absolute uri": http1_probe(get("https://localhost/robots.txt")),
    "asterisk": http1_probe(get("*", method="OPTIONS")),
    "tls alpn foo": tls_probe(("foo",)),
    "tls alpn h2": tls_probe(("h2",)),
    "tls alpn http/1.1": tls_probe(("http/1.1",)),
    "tls 1.2": tls_probe(("h2", "http/1.1"), ssl.TLSVersion.TLSv1_2),
    "plain http on tls port": plain_probe(get("/")),
    "h2 GET /": h2_probe(H2_OPEN + H2_WINDOW + request_headers(1)),
    "h2 GET missing": h2_probe(H2_OPEN + request_headers(1, path="/nope")),
    "h2 HEAD /": h2_probe(H2_OPEN + request_headers(1, method="HEAD")),
    "h2 POST /": h2_probe(H2_OPEN + request_headers(1, method="POST")),
    "h2 POST tunnel-like": h2_probe(H2_OPEN + request_headers(1, "POST", "/api/v1/sync",
                                                              end_stream=False)),
    "h2 PUT /nope": h2_probe(H2_OPEN + request_headers(1, method="PUT", path="/nope")),
    "h2 only preface": h2_probe(PREFACE),
    "h2 bad frame": h2_probe(H2_OPEN + frame(8, 0, 0, b"\x00")),
    "h2 data on idle stream": h2_probe(H2_OPEN + frame(0, 1, 3, b"abc")),
    "h2 even stream": h2_probe(H2_OPEN + request_headers(2)),
    "h2 garbage after preface": h2_probe(PREFACE + b"\xff" * 40),
    "h2 ping": h2_probe(H2_OPEN + frame(6, 0, 0, b"12345678")),
    "h2 huge header block": h2_probe(H2_OPEN + request_headers(
        1, extra=[("x-big", "a" * 15000)])),
    "h2 many streams": h2_probe(H2_OPEN + b"".join(request_headers(i, path="/robots.txt")
                                                   for i in range(1, 40, 2))),
    "h2 window 0 then GET": h2_probe(PREFACE + settings((4, 0)) + request_headers(1)),
    "tls ticket 1.3": ticket_probe(None),
    "tls ticket 1.2": ticket_probe(ssl.TLSVersion.TLSv1_2),
    "h2 settings enable_push 2": h2_probe(PREFACE + settings((2, 2))),
    "h2 settings window too large": h2_probe(PREFACE + settings((4, 0x80000000))),
    "h2 settings frame size too small": h2_probe(PREFACE + settings((5, 100))),
    "h2 settings unknown id": h2_probe(PREFACE + settings((0x99, 1)) + request_headers(1)),
    "h2 settings bad length": h2_probe(PREFACE + frame(4, 0, 0, b"\x00\x02\x00")),
    "h2 settings on a stream": h2_probe(PREFACE + frame(4, 0, 1, b"")),
    "h2 window update 0": h2_probe(H2_OPEN + frame(8, 0, 0, struct.pack(">I", 0))),
    "h2 window overflow": h2_probe(H2_OPEN + H2_WINDOW + frame(8, 0, 0, struct.pack(">I", 0x7fffffff))),
    "h2 rst on idle stream": h2_probe(H2_OPEN + frame(3, 0, 5, struct.pack(">I", 8))),
    "h2 window update on idle stream": h2_probe(H2_OPEN + frame(8, 0, 5, struct.pack(">I", 10)) +
                                                request_headers(1)),
    "h2 priority on idle stream": h2_probe(H2_OPEN + frame(2, 0, 5, b"\x00\x00\x00\x00\x10") +
                                           request_headers(1)),
    "h2 headers on stream 0": h2_probe(H2_OPEN + request_headers(0)),
    "h2 continuation alone": h2_probe(H2_OPEN + frame(9, 4, 1, b"\x82")),
    "h2 push promise from client": h2_probe(H2_OPEN + frame(5, 4, 1, b"\x00\x00\x00\x02\x82")),
    "h2 ping ack": h2_probe(H2_OPEN + frame(6, 1, 0, b"12345678") + request_headers(1)),
    "h2 goaway from client": h2_probe(H2_OPEN + frame(7, 0, 0, struct.pack(">II", 0, 0)) +
                                      request_headers(1)),
    "h2 bad hpack": h2_probe(H2_OPEN + frame(1, 5, 1, b"\xff\xff\xff\xff")),
    # Header blocks that end inside a representation, and the HPACK errors next to them.
    **{f"h2 hpack {name}": h2_probe(H2_OPEN + b"".join(frames)) for name, frames in {
        "index cut": [frame(1, 5, 1, b"\xff")],
        "index too long": [frame(1, 5, 1, b"\xff" * 5)],
        "value length too long, cut": [frame(1, 5, 1, b"\x82\x40\x01a\x7f\x81\x80\x80\x00ab")],
        "size update cut": [frame(1, 5, 1, b"\x82\x3f")],
        "name length cut": [frame(1, 5, 1, b"\x82\x00\x7f")],
        "value missing": [frame(1, 5, 1, b"\x82\x40\x01a")],
        "value short": [frame(1, 5, 1, b"\x82\x44\x05ab")],
        "value past the field limit": [frame(1, 5, 1, b"\x82\x40\x01a\x7f\x82\x3fab")],
        "padded, cut": [frame(1, 0x2d, 1, b"\x02" + bytes(5) + b"\x82\x40" + bytes(2))],
        "cut in the CONTINUATION": [frame(1, 1, 1, b"\x82"), frame(9, 4, 1, b"\x40\x05ab")],
        "string across frames, cut": [frame(1, 1, 1, b"\x82\x40\x01a\x05ab"),
                                      frame(9, 4, 1, b"c")],
        "string across frames": [frame(1, 1, 1, b"\x82\x40\x05ab"),
                                 frame(9, 4, 1, b"cde\x01x")],
        # Strings about nginx's field limit (8192 bytes as sent), whole or cut.
        "value of 8192, cut": [frame(1, 5, 1, b"\x82\x40\x01a\x7f\x81\x3f" + b"a" * 100)],
        "value of 8193, cut": [frame(1, 5, 1, b"\x82\x40\x01a\x7f\x82\x3f" + b"a" * 100)],
        "name of 8193, cut": [frame(1, 5, 1, b"\x82\x40\x7f\x82\x3f" + b"a" * 100)],
        "huffman value of 8193, cut": [frame(1, 5, 1, b"\x82\x40\x01a\xff\x82\x3f" + b"a" * 10)],
        "values of 8192": header_block(1, [("x-a", "a" * 8192), ("b" * 8192, "1")]),
        "value of 8193": header_block(1, [("x-a", "a" * 8193)]),
        "value of 8193, huffman": header_block(1, [("x-a", "a" * 8193)], huffman=True),
        # The request's fields all together (pseudo-headers, 47 bytes, included) against 32 KB.
        "fields of 32768 in all": header_block(1, [(f"x-{i}", "a" * (6541 + i // 4))
                                                   for i in range(5)]),
        "fields of 32769 in all": header_block(1, [(f"x-{i}", "a" * (6541 + i // 4) + "b" * (i == 0))
                                                   for i in range(5)]),
        "many small fields": header_block(1, [(f"x-{i}", "a" * 1000) for i in range(40)]),
        # Huffman-coded :authority values with padding of more than 7 bits, which nginx takes
        # short of EOS (30 bits), and padding that is not all ones.
        "huffman with EOS": [frame(1, 5, 1, b"\x82\x84\x87\x41\x83\xff\xff\xff")],
        "huffman padding too long": [frame(1, 5, 1, b"\x82\x84\x87\x41\x82\x1f\xff")],
        "huffman padding not ones": [frame(1, 5, 1, b"\x82\x84\x87\x41\x81\x00")],
        **{f"huffman padding of {ones} bits": [frame(1, 5, 1, GET_FIELDS + b"\x41" +
                                                     huffman(text, ones))]
           for text, ones in [("", 8), ("aax", 15), ("ab", 29), ("aa", 30), ("", 32)]},
        "huffman padding in a name": [frame(1, 5, 1, GET_FIELDS + b"\x41\x09localhost\x00" +
                                            huffman("xa", 12) + b"\x011")],
        # accept-encoding: gzip goes into the dynamic table, and the next request uses it.
        "huffman padding in the dynamic table": [
            H2_WINDOW, frame(1, 5, 1, GET_FIELDS + b"\x41\x09localhost\x50" + huffman("gzip", 8)),
            frame(1, 5, 3, GET_FIELDS + b"\xbe\xbf")],
        "huffman padding, padded and with a priority": [frame(
            1, 0x2d, 1, b"\x03\x00\x00\x00\x00\x0f" + GET_FIELDS + b"\x41" + huffman("a", 11) +
            bytes(3))],
        "huffman padding in a CONTINUATION": [frame(1, 1, 1, GET_FIELDS),
                                              frame(9, 4, 1, b"\x41" + huffman("a", 11))],
        "huffman padding after a string across frames": [
            frame(1, 1, 1, GET_FIELDS + b"\x40\x01x\x05ab"),
            frame(9, 4, 1, b"cde\x41" + huffman("a", 11))],
        "huffman padding in a string across frames": [
            frame(1, 1, 1, GET_FIELDS + b"\x41" + huffman("a", 11)[:2]),
            frame(9, 4, 1, huffman("a", 11)[2:])],
        "huffman padding in a string across two CONTINUATIONs": [
            frame(1, 1, 1, GET_FIELDS + b"\x41" + huffman("ab", 29)[:2]),
            frame(9, 0, 1, huffman("ab", 29)[2:4]), frame(9, 4, 1, huffman("ab", 29)[4:])],
        "huffman padding in a string across frames, padded and with a priority": [
            frame(1, 0x29, 1, b"\x03\x00\x00\x00\x00\x0f" + GET_FIELDS + b"\x41" +
                  huffman("a", 11)[:2] + bytes(3)),
            frame(9, 4, 1, huffman("a", 11)[2:])],
        # The padded value crosses into the CONTINUATION, goes into the dynamic table, and the
        # next request uses it.
        "huffman padding across frames in the dynamic table": [
            H2_WINDOW,
            frame(1, 1, 1, GET_FIELDS + b"\x41\x09localhost\x50" + huffman("gzip", 8)[:3]),
            frame(9, 4, 1, huffman("gzip", 8)[3:]),
            frame(1, 5, 3, GET_FIELDS + b"\xbe\xbf")],
        # A header block without a single representation.
        "empty block": [frame(1, 5, 1, b"")],
        "empty block after a request": [request_headers(1), frame(1, 5, 3, b"")],
    }.items()},
    # nginx applies its SETTINGS at once, and ignores the client's acknowledgements of them.
    "h2 frame over 16384 before the SETTINGS ACK": h2_probe(H2_OPEN + b"".join(header_block(
        1, [(f"x-{i}", "a" * 6000) for i in range(3)], most=1 << 20))),
    "h2 data over the initial window before the SETTINGS ACK": h2_probe(
        H2_OPEN + request_headers(1, "POST", end_stream=False) + frame(0, 1, 1, bytes(65537))),
    # Answers held back by a window of 0, so that the streams stay open: the 129th is refused.
    **{f"h2 129 streams {when} the SETTINGS ACK": h2_probe(
        PREFACE + settings((4, 0)) + ack + b"".join(request_headers(i, path="/big.bin")
                                                    for i in range(1, 259, 2)))
       for when, ack in [("before", b""), ("after", SETTINGS_ACK)]},
    "h2 settings ack twice": h2_probe(H2_OPEN + SETTINGS_ACK + SETTINGS_ACK + request_headers(1),
                                      SETTINGS_ACK + request_headers(3)),
    "h2 settings ack before the client's": h2_probe(PREFACE + SETTINGS_ACK + settings((4, 100)) +
                                                    SETTINGS_ACK + request_headers(1)),
    "h2 settings ack with a payload": h2_probe(H2_OPEN + frame(4, 1, 0, bytes(6)) +
                                               request_headers(1)),
    "h2 settings ack on a stream": h2_probe(H2_OPEN + frame(4, 1, 1) + request_headers(1)),
    "h2 settings ack with other flags": h2_probe(H2_OPEN + frame(4, 0x81, 0) + request_headers(1)),
    "h2 uppercase header": h2_probe(H2_OPEN + request_headers(1, extra=[("X-Up", "1")])),
    "h2 connection header": h2_probe(H2_OPEN + request_headers(1, extra=[("connection", "close")])),
    "h2 header checks": h2_probe(H2_OPEN + b"".join(
        frame(1, 5, 2 * i + 1, hpack.Encoder().encode(fields)) for i, fields in enumerate([
            [(":method", "GET"), (":scheme", "https"), (":path", "/"), (":path", "/x")],
            [(":method", "GET"), (":scheme", "https"), (":path", "/"), (":foo", "1")],
            [(":scheme", "https"), (":path", "/")],
            [(":method", "GET"), (":path", "/")],
            [(":method", "GET"), ("x-a", "1"), (":scheme", "https"), (":path", "/")],
            [(":method", "GET"), (":scheme", "https"), (":path", "/"), ("x-a", "a\nb")],
            [(":method", "GET"), (":scheme", "https"), (":path", "/"), ("x_a", "1")],
            [(":method", "GET"), (":scheme", "https"), (":path", "/"), ("te", "gzip")],
            [(":method", "GET"), (":scheme", "https"), (":path", "/"), ("x a", "1")],
            [(":method", "GET"), ("x-a", "1"), (":scheme", "https"), (":path", "/"),
             (":authority", "a")],
            [(":method", "GET"), (":scheme", "https"), (":path", "/"), ("host", "a"),
             ("x_a", "1"), ("te", "gzip"), ("connection", "close")]]))),
    "h2 body longer than content-length": h2_probe(H2_OPEN + request_headers(
        1, "POST", extra=[("content-length", "2")], end_stream=False) + frame(0, 1, 1, b"abcdef")),
    "h2 no path": h2_probe(H2_OPEN + frame(1, 5, 1, hpack.Encoder().encode(
        [(":method", "GET"), (":scheme", "https"), (":authority", "localhost")]))),
    "h2 GET big file": h2_probe(H2_OPEN + H2_WINDOW + request_headers(1, path="/big.bin")),
    "h2 data on closed stream": h2_probe(H2_OPEN + request_headers(1), frame(0, 1, 1, b"abc")),
    "h2 data on ended stream": h2_probe(PREFACE + settings((2, 0)) + request_headers(
        1, path="/big.bin"), frame(0, 1, 1, b"abc")),
    "h2 data on even stream": h2_probe(H2_OPEN + frame(0, 0, 2, b"abc") + request_headers(1)),
    "h2 headers first": h2_probe(PREFACE + request_headers(1)),
    "h2 settings ack first": h2_probe(PREFACE + frame(4, 1, 0) + request_headers(1)),
    "h2 unknown frame": h2_probe(H2_OPEN + frame(0x20, 0, 0, b"x" * 20000) + request_headers(1)),
    "h2 unknown frame in header block": h2_probe(
        H2_OPEN + frame(1, 0, 1, hpack.Encoder().encode([(":method", "GET")])) +
        frame(0x20, 0, 0, b"x")),
    # gzip, on as in Debian's stock configuration: text/html of 20 bytes or more, for 200, 403
    # and 404, HTTP/1.1 and later, no proxy, chunked, weak ETag, no ranges.
    "gzip accept-encoding forms": http1_probe(*[
        get("/", headers=f"Host: a\r\nAccept-Encoding: {v}\r\n") for v in [
            "gzip", "GZIP", "gzip;q=0", "gzip;q=0.000", "gzip; q=1", "gzip;q=1.5", "gzip ;q=0",
            "gzip;q=0.0001", "gzip;Q=0.1", "gzip;q=", "gzip;x=1", "gzipx", "x-gzip",
            "xgzip, gzip", "xgzipgzip", "gzip;q=0,gzip", "deflate", "*", "br, gzip", "gzip, br",
            "identity"]]),
    "gzip two accept-encoding headers": http1_probe(
        get("/", headers="Host: a\r\nAccept-Encoding: br\r\nAccept-Encoding: gzip\r\n"),
        get("/", headers="Host: a\r\nAccept-Encoding: gzip\r\nAccept-Encoding: br\r\n")),
    "gzip long file": http1_probe(gzip_get("/long.html")),
    "gzip 404": http1_probe(gzip_get("/nope")),
    "gzip 403": http1_probe(gzip_get("/empty/")),
    "gzip 301, 405, 400": http1_probe(gzip_get("/docs"), gzip_get("/", "POST"),
                                      gzip_get("/", "TRACE")),
    "gzip HEAD": http1_probe(gzip_get("/", "HEAD"), gzip_get("/nope", "HEAD")),
    "gzip HTTP/1.0": http1_probe(gzip_get("/", version="HTTP/1.0")),
    "gzip through a proxy": http1_probe(gzip_get("/", extra="Via: 1.1 proxy\r\n")),
    "gzip range": http1_probe(gzip_get("/", extra="Range: bytes=0-3\r\n")),
    "gzip small and plain files": http1_probe(gzip_get("/docs/"), gzip_get("/robots.txt"),
                                              gzip_get("/big.bin")),
    "gzip conditional": http1_probe(gzip_get("/", extra='If-None-Match: W/"6553f100-3b"\r\n'),
                                    gzip_get("/", extra='If-None-Match: "6553f100-3b"\r\n')),
    "preconditions": http1_probe(*[get("/", headers=f"Host: a\r\n{h}\r\n") for h in [
        'If-None-Match: "x", W/"6553f100-3b"', 'If-None-Match: "6553f100-3b" , "y"',
        "If-Modified-Since: Tue Nov 14 22:13:20 2023",
        "If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT",
        "If-Modified-Since: Tue,14 Nov 2023 22:13:20 XYZ",
        "If-Modified-Since: Tue Nov  4 22:13:20 2023",
        'If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\nIf-None-Match: "x"',
        'If-Match: "6553f100-3b"', "If-Match: *",
        "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:20 GMT"]]),
    "if-match fails": http1_probe(get("/", headers='Host: a\r\nIf-Match: W/"6553f100-3b"\r\n')),
    "if-unmodified-since fails": http1_probe(get("/", headers="Host: a\r\nIf-Unmodified-Since: "
                                                               "Tue, 14 Nov 2023 22:13:19 GMT\r\n")),
    "if-unmodified-since garbage": http1_probe(get("/", headers="Host: a\r\n"
                                                                "If-Unmodified-Since: soon\r\n")),
    "h2 if-match fails": h2_probe(H2_OPEN + request_headers(1, extra=[("if-match", '"x"')]) +
                                  request_headers(3)),
    "h2 gzip GET /": h2_probe(H2_OPEN + H2_WINDOW + request_headers(1, extra=GZIP)),
    "h2 gzip long file": h2_probe(H2_OPEN + H2_WINDOW + request_headers(1, path="/long.html",
                                                                         extra=GZIP)),
    "h2 gzip long file, default window": h2_probe(PREFACE + settings((2, 0)) + request_headers(
        1, path="/long.html", extra=GZIP)),
    # Bodies held back by the client's flow-control windows: each stream is reset a send timeout
    # after its last frame, the connection and its other streams go on.
    "h2 stalled by the stream window": timed_h2_probe(
        (0, PREFACE + settings((4, 0)) + request_headers(1, path="/robots.txt") +
         request_headers(3, path="/feed") + frame(8, 0, 3, struct.pack(">I", 1000))),
        (3, request_headers(5, path="/robots.txt") + frame(8, 0, 5, struct.pack(">I", 1000))),
        until=4.5),
    "h2 stalled by the connection window": timed_h2_probe(
        (0, PREFACE + settings((4, 6291456)) + request_headers(1, path="/big.bin")), until=3),
    "h2 stalled, a window update lets bytes through": timed_h2_probe(
        (0, PREFACE + settings((4, 0)) + request_headers(1, path="/big.bin")),
        (1, frame(8, 0, 1, struct.pack(">I", 100))), until=4),
    "h2 stalled, a window update lets nothing through": timed_h2_probe(
        (0, PREFACE + settings((4, 6291456)) + request_headers(1, path="/big.bin")),
        (1, frame(8, 0, 1, struct.pack(">I", 100))), until=3),
    "h2 stalled gzip": timed_h2_probe(
        (0, PREFACE + settings((4, 0)) + request_headers(1, path="/long.html", extra=GZIP)),
        until=3),
    "h2 idle after a request": timed_h2_probe(
        (0, H2_OPEN + request_headers(1, path="/robots.txt")), until=4.5),
    # A stalled answer's HEADERS wait for a write with anything else in it; a body stalled for
    # the first time restarts the clocks of those stalled already.
    "h2 stalled, then another request": timed_h2_probe(
        (0, PREFACE + settings((4, 0)) + request_headers(1, path="/robots.txt")),
        (1, request_headers(3, path="/feed")), until=4),
    "h2 stalled, then another request and a ping": timed_h2_probe(
        (0, PREFACE + settings((4, 0)) + request_headers(1, path="/robots.txt")),
        (1, request_headers(3, path="/feed") + frame(6, 0, 0, b"12345678")), until=4),
    "h2 stalled, then a request answered": timed_h2_probe(
        (0, PREFACE + settings((4, 0)) + request_headers(1, path="/robots.txt")),
        (1, request_headers(3, path="/feed") + frame(8, 0, 3, struct.pack(">I", 100))), until=3),
    "h2 gzip 404 and HEAD": h2_probe(H2_OPEN + H2_WINDOW + request_headers(1, path="/nope",
                                                                           extra=GZIP) +
                                     request_headers(3, method="HEAD", extra=GZIP)),
})


def main():
    nginx_bin, server_bin = sys.argv[1], sys.argv[2]
    show = "--show" in sys.argv
    only = [a for a in sys.argv[3:] if not a.startswith("--")]
    work = tempfile.mkdtemp(prefix="vestral-nginx-probe-")
    procs = []
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                        "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"],
                       check=True, capture_output=True)
        write_site(f"{work}/site")
        nginx_port, server_port = free_port(), free_port()
        with open(f"{work}/nginx.conf", "w") as f:
            f.write(NGINX_CONF.format(work=work, port=nginx_port))
        with open(f"{work}/server.json", "w") as f:
            f.write('{"listen":"127.0.0.1:%d","cert":"%s/cert.pem","key":"%s/key.pem",'
                    '"users":["%s"],"decoy":"%s/site","workers":1,"h2Path":"%s","sendTimeout":2,"idleTimeout":3}'
                    % (server_port, work, work, uuid.uuid4(), work, H2_PATH))
        log = open(f"{work}/procs.log", "w")
        procs.append(subprocess.Popen([nginx_bin, "-c", f"{work}/nginx.conf", "-e",
                                       f"{work}/nginx-error.log"], stdout=log, stderr=log))
        wait_port(nginx_port, procs[-1], "nginx")
        procs.append(subprocess.Popen([server_bin, "-c", f"{work}/server.json"],
                                      stdout=log, stderr=log))
        wait_port(server_port, procs[-1], "vestral-server")

        names = [n for n in PROBES if not only or n in only]
        # Probes mostly wait for quiet; run them side by side to keep the run short.
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            answers = list(pool.map(lambda n: (PROBES[n](nginx_port), PROBES[n](server_port)),
                                    names))
        failed = []
        for name, (want, got) in zip(names, answers):
            if show:
                print(f"=== {name}\n{want}\n")
            if want != got:
                print(f"--- {name}: nginx\n{want}\n+++ {name}: vestral-server\n{got}\n")
                if name in KNOWN:
                    print(f"(known: {KNOWN[name]})\n")
                else:
                    failed.append(name)
        known = sum(1 for n, (w, g) in zip(names, answers) if w != g and n in KNOWN)
        print(f"{len(names)} probes: {len(failed)} differ, {known} known differences" +
              (": " + ", ".join(failed) if failed else ""))
        return 1 if failed else 0
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
