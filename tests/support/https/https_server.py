#!/usr/bin/python3
"""Programmable HTTPS test server, throw-away CA and CONNECT proxy for tests.

Run with Debian's /usr/bin/python3 (it needs python3-brotli and python3-zstandard).
Everything listens on 127.0.0.1 only. Three sub-commands:

  https_server.py certs DIR
      Writes a fresh CA and a server certificate into DIR:
        ca.pem          the CA to trust (point SSL_CERT_FILE at it)
        server.pem/.key the server's certificate and key, SAN: DNS:localhost,
                        DNS:sub.localhost, IP:127.0.0.1
        other-ca.pem    a second CA that did NOT sign the server (untrusted roots)

  https_server.py serve --cert PEM --key KEY --routes FILE --port-file FILE --log FILE [--plain]
      Serves HTTPS (HTTP/1.1, keep-alive) on 127.0.0.1, port chosen by the system
      (with --plain: HTTP without TLS, for tests of what never goes in the clear);
      once listening it writes the port number to --port-file (written whole, then
      renamed into place). The routes FILE is read again on every request, so a test
      may rewrite it while the server runs. It is a JSON object keyed by path (no
      query); a path that is missing answers 404 with an empty body. A route is an
      object with these optional members:
        "status"      int, default 200
        "body"        text (sent as UTF-8), default ""
        "body_hex"    bytes as hex; replaces "body" (for invalid UTF-8 and the like)
        "encoding"    Content-Encoding to apply and send: "gzip", "deflate" (zlib),
                      "br", "zstd", a list such as "gzip, br" (applied left to
                      right), or any other name, which is sent but not applied
        "headers"     object of extra response header fields
        "location"    sets Location (default status then 302); "{port}" in it is
                      replaced by the server's own port
        "head_delay"  seconds to wait before the status line is sent
        "stall_body"  seconds to wait after sending the first half of the body
                      (Content-Length announces the whole body)
        "stream"      a body made while it is sent, in chunked transfer coding, for
                      answers too large to hold: {"prefix_hex": bytes sent first,
                      "size": bytes of fill after them, "fill_hex": the one byte
                      repeated (default "00"), "encoding": "gzip", "zstd", "br" or a
                      list such as "gzip, zstd", applied left to right}; replaces
                      "body". Without a prefix, a first "gzip" layer codes the fill
                      itself; with one, every layer codes prefix and fill together.
                      A Content-Encoding in "headers" replaces the announced one.
                      With "trailer_flood": true in the stream, the last chunk
                      is followed by TRAILER_FLOOD bytes of trailer fields, as
                      fast as the client reads them, and then by nothing: the
                      trailer section ends only after MAX_WAIT seconds
      The server offers ALPN "h2" before "http/1.1" but speaks HTTP/1.1 only, so a
      client that offers HTTP/2 fails. Each request is appended to --log as one JSON line:
        {"method": ..., "path": ..., "query": ..., "target": the raw request target,
         "alpn": the protocol agreed in the handshake (null without TLS or ALPN),
         "headers": [[name, value], ...] in wire order}

  https_server.py proxy --port-file FILE --log FILE [--refuse | --flood]
      A plain-HTTP CONNECT proxy on 127.0.0.1 that tunnels to loopback only; each
      CONNECT target ("host:port") is appended to --log as one line. With --refuse
      it answers every CONNECT with 407 and a body without end, sent as fast as the
      client reads (for at most MAX_WAIT seconds). With --flood it answers 200 and
      then behaves as the flood peer below inside the tunnel.

  https_server.py flood --port-file FILE
      A TLS peer on 127.0.0.1 that never completes a handshake: once the client's
      first record has arrived it sends handshake records full of HelloRequest
      messages, which a client in the middle of a handshake skips, as fast as the
      client reads them (for at most MAX_WAIT seconds).

Stop any of them with SIGTERM or SIGKILL by pid.
"""

import argparse
import gzip
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import brotli
import zstandard

MAX_WAIT = 60.0  # no delay of a route may exceed this, so nothing hangs forever
STREAM_CHUNK = 1 << 20
# A client that keeps every trailer field it is sent holds several times this.
TRAILER_FLOOD = 32 << 20
TRAILER_FIELDS = b"X-Trailer: t\r\n" * 4096
GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    for ca in ("ca", "other-ca"):
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", p(ca + ".key"), "-out", p(ca + ".pem"), "-days", "2",
            "-subj", "/CN=vandril test " + ca)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost")
    with open(p("ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,DNS:sub.localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf"))


def encode(body, encoding):
    for coding in [c.strip().lower() for c in encoding.split(",") if c.strip()]:
        if coding == "gzip":
            body = gzip.compress(body)
        elif coding == "deflate":
            body = zlib.compress(body)
        elif coding == "br":
            body = brotli.compress(body)
        elif coding == "zstd":
            body = zstandard.ZstdCompressor().compress(body)
    return body


def uniform_chunks(size, chunk):
    while size > 0:
        yield chunk[:size]
        size -= len(chunk)


def gzip_uniform(size, chunk):
    """gzip of `size` bytes, all whole chunks alike: a full flush resets the
    compressor, so each whole chunk compresses to the same deflate block, which is
    made once and repeated. Costs a CRC pass, not a compression, per chunk."""
    yield GZIP_HEADER
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block, crc = None, 0
    for piece in uniform_chunks(size, chunk):
        if block is None or len(piece) < len(chunk):
            out = c.compress(piece) + c.flush(zlib.Z_FULL_FLUSH)
            block = out if len(piece) == len(chunk) else block
        else:
            out = block
        crc = zlib.crc32(piece, crc)
        yield out
    yield c.flush() + struct.pack("<II", crc, size & 0xFFFFFFFF)


# The layers flush after every piece, so that what a piece codes goes out at
# once rather than when the whole body has been made.
def gzip_layer(pieces):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    for piece in pieces:
        yield c.compress(piece) + c.flush(zlib.Z_SYNC_FLUSH)
    yield c.flush()


def zstd_layer(pieces):
    c = zstandard.ZstdCompressor().compressobj()
    for piece in pieces:
        yield c.compress(piece) + c.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
    yield c.flush()


def br_layer(pieces):
    """brotli with the largest window a stream may declare (16 MiB)."""
    c = brotli.Compressor(lgwin=24)
    for piece in pieces:
        yield c.process(piece) + c.flush()
    yield c.finish()


def stream_body(spec):
    size = int(spec["size"])
    fill = bytes.fromhex(spec.get("fill_hex", "00"))
    chunk = fill * (STREAM_CHUNK // len(fill))
    layers = [c.strip() for c in spec.get("encoding", "").split(",") if c.strip()]
    if any(layer not in ("gzip", "zstd", "br") for layer in layers):
        raise ValueError("stream: gzip, zstd and br layers only")
    if "prefix_hex" in spec:
        prefix = bytes.fromhex(spec["prefix_hex"])
        pieces = (p for part in ([prefix], uniform_chunks(size, chunk)) for p in part)
    elif layers[:1] == ["gzip"]:
        pieces = gzip_uniform(size, chunk)
        layers = layers[1:]
    else:
        pieces = uniform_chunks(size, chunk)
    for layer in layers:
        pieces = {"gzip": gzip_layer, "zstd": zstd_layer, "br": br_layer}[layer](pieces)
    return pieces


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        parts = urlsplit(self.path)
        alpn = getattr(self.connection, "selected_alpn_protocol", lambda: None)()
        entry = {"method": self.command, "path": parts.path, "query": parts.query,
                 "target": self.path, "alpn": alpn,
                 "headers": [[k, v] for k, v in self.headers.items()]}
        with self.server.log_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")
        return parts.path

    def do_GET(self):
        path = self.record()
        with open(self.server.routes_path) as f:
            routes = json.load(f)
        route = routes.get(self.path) or routes.get(path) or {"status": 404}
        time.sleep(min(float(route.get("head_delay", 0)), MAX_WAIT))
        if "stream" in route:
            self.send_stream(route)
            return
        body = bytes.fromhex(route["body_hex"]) if "body_hex" in route else \
            route.get("body", "").encode()
        encoding = route.get("encoding", "")
        body = encode(body, encoding)
        status = int(route.get("status", 302 if "location" in route else 200))
        self.send_response(status)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        if "location" in route:
            self.send_header("Location", route["location"].replace("{port}", str(self.server.port)))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        stall = min(float(route.get("stall_body", 0)), MAX_WAIT)
        if stall > 0:
            half = len(body) // 2
            self.wfile.write(body[:half])
            self.wfile.flush()
            time.sleep(stall)
            body = body[half:]
        self.wfile.write(body)
        self.wfile.flush()

    def send_stream(self, route):
        spec = route["stream"]
        self.send_response(int(route.get("status", 200)))
        headers = route.get("headers", {})
        if spec.get("encoding") and "Content-Encoding" not in headers:
            self.send_header("Content-Encoding", spec["encoding"])
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        deadline = time.monotonic() + MAX_WAIT
        try:
            for piece in stream_body(spec):
                if time.monotonic() > deadline:
                    break
                if piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n")
            if spec.get("trailer_flood"):
                for _ in range(TRAILER_FLOOD // len(TRAILER_FIELDS)):
                    self.wfile.write(TRAILER_FIELDS)
                self.wfile.flush()
                time.sleep(max(0.0, deadline - time.monotonic()))
            self.wfile.write(b"\r\n")
            self.wfile.flush()
        except OSError:
            pass  # the client gave up on the body, as it should
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes (untrusted-certificate tests) are expected


def serve(args):
    server = Server(("127.0.0.1", 0), Handler)
    server.port = server.server_address[1]
    server.routes_path = args.routes
    server.log_path = args.log
    server.log_lock = threading.Lock()
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        # The handshake runs in the request's own thread, so one stuck client stalls no other.
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    open(args.log, "a").close()
    write_atomically(args.port_file, str(server.port))
    server.serve_forever()


def pump(a, b):
    try:
        while True:
            ready, _, _ = select.select([a, b], [], [], MAX_WAIT)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return
    finally:
        a.close()
        b.close()


def refuse(conn):
    """407 with a body that never ends, as fast as the client takes it."""
    filler = b"x" * 65536
    deadline = time.monotonic() + MAX_WAIT
    try:
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                     b"Proxy-Authenticate: Basic realm=\"vandril\"\r\n"
                     b"Content-Length: 1000000000000000\r\n\r\n")
        while time.monotonic() < deadline:
            conn.sendall(filler)
    except OSError:
        pass
    conn.close()


# One TLS record (type 22, handshake) of 4096 HelloRequest messages (type 0,
# empty), the most one record holds.
HELLO_REQUESTS = b"\x16\x03\x03\x40\x00" + b"\x00\x00\x00\x00" * 4096


def flood(conn):
    """Waits for the client's first record, then sends HelloRequests without end."""
    deadline = time.monotonic() + MAX_WAIT
    try:
        conn.settimeout(MAX_WAIT)
        if not conn.recv(65536):
            return
        while time.monotonic() < deadline:
            conn.sendall(HELLO_REQUESTS * 16)
    except OSError:
        pass
    finally:
        conn.close()


def flood_server(args):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)
    write_atomically(args.port_file, str(lsock.getsockname()[1]))
    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=flood, args=(conn,), daemon=True).start()


def proxy_client(conn, log_path, lock, mode):
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            conn.close()
            return
        head += chunk
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split()
    with lock, open(log_path, "a") as f:
        f.write((parts[1] if len(parts) > 1 else line) + "\n")
    if mode == "refuse":
        refuse(conn)
        return
    if mode == "flood":
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        flood(conn)
        return
    if len(parts) < 2 or parts[0] != "CONNECT":
        conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return
    host, _, port = parts[1].rpartition(":")
    if host not in ("localhost", "sub.localhost", "127.0.0.1"):  # loopback only
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return
    try:
        upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
    except (OSError, ValueError):
        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return
    upstream.settimeout(None)
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    pump(conn, upstream)


def proxy(args):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)
    open(args.log, "a").close()
    lock = threading.Lock()
    write_atomically(args.port_file, str(lsock.getsockname()[1]))
    while True:
        conn, _ = lsock.accept()
        mode = "refuse" if args.refuse else "flood" if args.flood else "tunnel"
        threading.Thread(target=proxy_client, args=(conn, args.log, lock, mode),
                         daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("certs")
    c.add_argument("dir")
    s = sub.add_parser("serve")
    for name in ("--cert", "--key", "--routes", "--port-file", "--log"):
        s.add_argument(name, required=True)
    s.add_argument("--plain", action="store_true")
    p = sub.add_parser("proxy")
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    modes = p.add_mutually_exclusive_group()
    modes.add_argument("--refuse", action="store_true")
    modes.add_argument("--flood", action="store_true")
    f = sub.add_parser("flood")
    f.add_argument("--port-file", required=True)
    args = parser.parse_args()
    if args.cmd == "certs":
        make_certs(args.dir)
    elif args.cmd == "serve":
        serve(args)
    elif args.cmd == "flood":
        flood_server(args)
    else:
        proxy(args)


if __name__ == "__main__":
    sys.exit(main())
