#!/usr/bin/env python3
"""Loopback servers for the HTTP and WebSocket client tests.

Starts an HTTP server, an HTTPS server whose certificate comes from a throwaway CA, and a
WebSocket server, all on 127.0.0.1, then prints one line: "<http> <https> <ws> <ca.pem>".
Everything ends when standard input closes (the test driver, which started it beside the
test, is done with it) or after a time limit.
Usage: server.py <scratch-dir>
"""
import base64
import hashlib
import http.server
import json
import os
import queue
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

LIFETIME = 300  # seconds
MAX_REQUESTS = 20000
requests_served = 0
BLOCK = (b"0123456789abcdef" * 65536)  # 1 MiB
chat_seen = threading.Event()
marks, marks_lock = [], threading.Lock()
ws_log = queue.Queue()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_PUT(self):
        self.route()

    def route(self):
        global requests_served
        requests_served += 1
        if requests_served > MAX_REQUESTS:
            self.close_connection = True
            return
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        name = url.path.strip("/").split("/")
        handler = getattr(self, "page_" + name[0].replace("-", "_"), None)
        if handler is None:
            self.reply(404, b"no such page\n")
        else:
            handler(name[1:], query)

    def reply(self, status, body, headers=(("Content-Type", "text/plain"),)):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body, chunks = b"", 0
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body, chunks
                body += self.rfile.read(size)
                self.rfile.readline()
                chunks += 1
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length), None

    # /echo: the request as the server saw it: request line, headers (but Host), body.
    def page_echo(self, rest, query):
        body, chunks = self.read_body()
        out = ("%s %s\n" % (self.command, self.path)).encode()
        for k, v in self.headers.items():
            if k.lower() != "host":
                out += ("%s: %s\n" % (k, v)).encode()
        if chunks is not None:
            out += b"(chunked)\n"
        out += b"\n" + body
        self.reply(200, out)

    # /count: the request body's length and a checksum, for large uploads.
    def page_count(self, rest, query):
        total, digest = 0, hashlib.md5()
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                while size:
                    piece = self.rfile.read(min(size, 1 << 20))
                    total += len(piece)
                    digest.update(piece)
                    size -= len(piece)
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                piece = self.rfile.read(min(left, 1 << 20))
                if not piece:
                    break
                total += len(piece)
                digest.update(piece)
                left -= len(piece)
        self.reply(200, ("%d %s" % (total, digest.hexdigest())).encode())

    # /bytes/N: N bytes of "0123456789abcdef" repeated.
    def page_bytes(self, rest, query):
        n = int(rest[0])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        while n > 0:
            piece = BLOCK[: min(n, len(BLOCK))]
            self.wfile.write(piece)
            n -= len(piece)

    # /mark/NAME: remembers that a request for NAME arrived; /marks lists them in order.
    def page_mark(self, rest, query):
        with marks_lock:
            marks.append(rest[0] if rest else "")
        self.reply(200, b"marked\n")

    def page_marks(self, rest, query):
        with marks_lock:
            self.reply(200, (" ".join(marks) or "(none)").encode())

    # /encoded/ENCODING?n=N: N bytes of text sent compressed (gzip or deflate), with the
    # compressed length; /bomb?mb=N: N MiB of zeros as gzip, a few KB on the wire.
    def page_encoded(self, rest, query):
        n = int(query.get("n", ["100000"])[0])
        plain = b"".join(b"line %08d of the encoded page\n" % i for i in range(n // 30 + 1))[:n]
        self.send_compressed(rest[0], [plain])

    def page_bomb(self, rest, query):
        zeros = bytes(1 << 20)
        self.send_compressed("gzip", [zeros] * int(query.get("mb", ["8"])[0]))

    def send_compressed(self, encoding, pieces):
        packer = zlib.compressobj(9, zlib.DEFLATED, 31 if encoding == "gzip" else 15)
        body = b"".join(packer.compress(p) for p in pieces) + packer.flush()
        self.reply(200, body, (("Content-Type", "text/plain"), ("Content-Encoding", encoding)))

    # /promise?n=N: announces N bytes, sends 10 and closes.
    def page_promise(self, rest, query):
        self.send_response(200)
        self.send_header("Content-Length", query.get("n", ["268435456"])[0])
        self.end_headers()
        self.wfile.write(b"0123456789")
        self.close_connection = True

    # /ws-log: the next line a WebSocket handler logged (waits up to 40 s for one).
    def page_ws_log(self, rest, query):
        try:
            self.reply(200, ws_log.get(timeout=40).encode())
        except queue.Empty:
            self.reply(200, b"(nothing logged)")

    # /status/N: that status with a small page.
    def page_status(self, rest, query):
        self.reply(int(rest[0]), ("page for %s\n" % rest[0]).encode())

    # /headers: repeated, oddly cased and multi-line response headers.
    def page_headers(self, rest, query):
        self.send_response(200)
        self.send_header("content-type", "text/plain")
        self.send_header("X-Multi", "first")
        self.send_header("x-multi", "second")
        self.send_header("X-EMPTY", "")
        self.send_header("Bad Name", "kept as sent")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    # /events?n=N&pause=MS: a server-sent event stream, chunked, with pauses.
    def page_events(self, rest, query):
        n = int(query.get("n", ["3"])[0])
        pause = int(query.get("pause", ["100"])[0]) / 1000.0
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(n):
            event = ("data: event %d\n\n" % i).encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
            self.wfile.flush()
            time.sleep(pause)
        self.wfile.write(b"0\r\n\r\n")

    # /chat-seen: the client's callback reports that it handed the first text on.
    def page_chat_seen(self, rest, query):
        chat_seen.set()
        self.reply(200, b"seen\n")

    # /chat: a streamed chat-completion answer. The rest of the answer is sent only once the
    # client has reported (through /chat-seen) that its callback saw the first text, so a
    # client that hands text on only after the stream ends gets " late" instead of " world".
    def page_chat(self, rest, query):
        chat_seen.clear()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

        def send(text):
            event = text.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
            self.wfile.flush()

        def chunk(delta, finish="null"):
            return ('data: {"object":"chat.completion.chunk","model":"m","choices":'
                    '[{"index":0,"delta":%s,"finish_reason":%s}]}\n\n' % (delta, finish))

        send(": a comment line\n\n" + chunk('{"role":"assistant","content":"Hel"}'))
        time.sleep(0.2)
        send(chunk('{"content":"lo"}'))
        seen = chat_seen.wait(10)
        send(chunk('{"content":" world"}' if seen else '{"content":" late"}'))
        send(chunk("{}", '"stop"') + "data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")

    # /chat-plain?kb=N: a plain (not streamed) chat-completion answer whose message holds
    # N KiB of words, in one body. No "}" comes before the end of the message.
    def page_chat_plain(self, rest, query):
        size = int(query.get("kb", ["1024"])[0]) * 1024
        text = ("".join("w%d " % i for i in range(size // 3)))[:size]
        answer = {"id": "c1", "object": "chat.completion", "created": 1, "model": "m",
                  "choices": [{"index": 0, "finish_reason": "stop",
                               "message": {"role": "assistant", "content": text}}],
                  "usage": {"total_tokens": 7}}
        self.reply(200, json.dumps(answer).encode(), (("Content-Type", "application/json"),))

    # /stall: announces 1000 bytes, sends 10, then waits.
    def page_stall(self, rest, query):
        self.send_response(200)
        self.send_header("Content-Length", "1000")
        self.end_headers()
        self.wfile.write(b"0123456789")
        self.wfile.flush()
        time.sleep(10)
        self.close_connection = True

    # /slow?ms=N: waits that long before answering at all.
    def page_slow(self, rest, query):
        time.sleep(int(query.get("ms", ["3000"])[0]) / 1000.0)
        self.reply(200, b"late\n")

    # /truncated: announces 1000 bytes, sends 10 and closes.
    def page_truncated(self, rest, query):
        self.send_response(200)
        self.send_header("Content-Length", "1000")
        self.end_headers()
        self.wfile.write(b"0123456789")
        self.close_connection = True

    # /redirect?to=PATH: 302 to that path; /loop: redirects to itself forever.
    def page_redirect(self, rest, query):
        self.reply(302, b"moved\n", (("Location", query["to"][0]),))

    def page_loop(self, rest, query):
        self.reply(302, b"again\n", (("Location", "/loop"),))

    # /big-header: a 100 MB header block (written until the client gives up).
    def page_big_header(self, rest, query):
        self.wfile.write(b"HTTP/1.1 200 OK\r\n")
        line = b"X-Filler: " + b"x" * 1000 + b"\r\n"
        try:
            for _ in range(100000):
                self.wfile.write(line)
        except OSError:
            pass
        self.close_connection = True


# ---- WebSocket -----------------------------------------------------------------------

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


class WsHandler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.settimeout(20)
        self.pending = b""

    def read_exact(self, n):
        while len(self.pending) < n:
            more = self.request.recv(65536)
            if not more:
                raise EOFError
            self.pending += more
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_frame(self):
        """A client frame: (fin, opcode, payload). Client frames must be masked."""
        b0, b1 = self.read_exact(2)
        if b0 & 0x70 or not b1 & 0x80:
            raise ValueError("bad frame header %02x %02x" % (b0, b1))
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.read_exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.read_exact(8))[0]
        mask = self.read_exact(4)
        data = bytearray(self.read_exact(n))
        for i in range(n):
            data[i] ^= mask[i % 4]
        return bool(b0 & 0x80), b0 & 0x0F, bytes(data)

    def read_message(self):
        """The next data message (opcode, payload); answers nothing, records pongs."""
        parts, opcode = [], None
        while True:
            fin, op, data = self.read_frame()
            if op == 0xA:
                self.pongs.append(data)
                continue
            if op == 0x9:
                self.request.sendall(frame(0xA, data))
                continue
            if op == 0x8:  # answer the close, then end
                self.request.sendall(frame(0x8, data[:2]))
                raise EOFError
            if op not in (0x0, 0x1, 0x2):
                raise ValueError("bad opcode %d" % op)
            if opcode is None:
                opcode = op
            parts.append(data)
            if fin:
                return opcode, b"".join(parts)

    def handshake(self):
        head = b""
        while b"\r\n\r\n" not in head:
            more = self.request.recv(4096)
            if not more:
                raise EOFError
            head += more
        head, self.pending = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.path = lines[0].split(" ")[1]
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        return self.headers.get("sec-websocket-key", "")

    def accept(self, key):
        answer = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        self.request.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                              % answer).encode())

    def close_first(self, text=b""):
        """Sends a close frame, waits for the client's answer, then ends the connection."""
        self.request.sendall(frame(0x8, struct.pack(">H", 1000) + text))
        try:
            while self.read_frame()[1] != 0x8:
                pass
        except Exception:
            pass

    def handle(self):
        self.pongs = []
        try:
            key = self.handshake()
            path = self.path.split("?")[0]
            if path == "/reject":
                self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            if path == "/big-handshake":
                self.request.sendall(b"HTTP/1.1 101 Switching Protocols\r\n")
                for _ in range(100000):
                    self.request.sendall(b"X-Filler: " + b"x" * 1000 + b"\r\n")
                return
            self.accept(key)
            getattr(self, "ws_" + path.strip("/").replace("-", "_"))()
        except (EOFError, OSError, ValueError):
            pass

    # Echoes every message with its kind, sending a ping before each answer; "bye" ends
    # with a report of the pongs that came back.
    def ws_echo(self):
        sent = 0
        while True:
            opcode, data = self.read_message()
            if data == b"bye":
                self.request.sendall(frame(0x1, ("pongs %d/%d" % (len(self.pongs), sent)).encode()))
                self.close_first()
                return
            sent += 1
            self.request.sendall(frame(0x9, b"p%d" % sent))
            self.request.sendall(frame(opcode, data))

    # The handshake as received: Origin, and whether a subprotocol was asked for.
    def ws_handshake(self):
        report = "origin=%s protocol=%s path=%s" % (
            self.headers.get("origin", "(none)"),
            self.headers.get("sec-websocket-protocol", "(none)"), self.path)
        self.request.sendall(frame(0x1, report.encode()))
        self.close_first()

    # A ping, a fragmented text message, a binary message, then the server closes.
    def ws_script(self):
        self.request.sendall(frame(0x9, b"hello?"))
        self.request.sendall(frame(0x1, b"frag", fin=False))
        self.request.sendall(frame(0x0, b"men", fin=False))
        self.request.sendall(frame(0x9, b"mid"))
        self.request.sendall(frame(0x0, b"ted", fin=True))
        self.request.sendall(frame(0x2, bytes(range(256))))
        opcode, data = self.read_message()  # the client says what it got
        self.request.sendall(frame(0x1, ("pongs %s" % b",".join(self.pongs).decode()).encode()))
        self.close_first()

    def ws_bad_frame(self):
        self.request.sendall(bytes([0x83, 0x00]))  # reserved opcode 3
        self.read_message()  # until the client's close, which is answered

    def ws_mid_frame(self):
        self.request.sendall(bytes([0x81, 100]) + b"only ten b")
        self.request.shutdown(socket.SHUT_RDWR)

    def ws_silent_close(self):
        self.request.shutdown(socket.SHUT_RDWR)

    # The server's close frame, answered by the client; then the server resets the
    # connection instead of closing it.
    def ws_close_reset(self):
        self.close_first(b"going")
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()

    # The server's close frame, then a reset before the client could answer.
    def ws_close_reset_at_once(self):
        self.request.sendall(frame(0x8, struct.pack(">H", 1001)))
        time.sleep(0.2)
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()

    # The server's close frame, answered by the client; then the server keeps the TCP
    # connection open for 30 s unless the client closes it. /ws-log tells which came first.
    def ws_close_hold(self):
        self.close_first()
        self.request.settimeout(30)
        try:
            while self.request.recv(4096):
                pass
            outcome = "the client closed the connection"
        except socket.timeout:
            outcome = "the server gave up waiting"
        except OSError:
            outcome = "the client closed the connection"
        ws_log.put(outcome)


class Threading(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are part of the tests


class HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def make_ca(scratch):
    """A throwaway CA and a server certificate for 127.0.0.1 signed by it."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ca_key, ca = os.path.join(scratch, "ca.key"), os.path.join(scratch, "ca.pem")
    key, csr, cert = (os.path.join(scratch, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(scratch, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=test CA",
        "-keyout", ca_key, "-out", ca)
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
        "-out", csr)
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-days", "1", "-extfile", ext, "-out", cert)
    return ca, cert, key


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    scratch = sys.argv[1]
    os.makedirs(scratch, exist_ok=True)
    http_port = serve(HttpServer(("127.0.0.1", 0), Handler))
    ca, cert, key = make_ca(scratch)
    tls = HttpServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    https_port = serve(tls)
    ws_port = serve(Threading(("127.0.0.1", 0), WsHandler))
    print("%d %d %d %s" % (http_port, https_port, ws_port, ca), flush=True)
    threading.Timer(LIFETIME, lambda: os._exit(0)).start()
    sys.stdin.read()  # until the test ends
    os._exit(0)


if __name__ == "__main__":
    main()
