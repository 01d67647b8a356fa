#!/usr/bin/env python3
"""A loopback HTTP/1.1 server that the gateway test forwards to, with answers a proxy must
not get wrong.

Usage: gateway-backend.py PORT READYFILE

Listens on 127.0.0.1:PORT, touches READYFILE once it does, and keeps connections alive.
  /who?n=X         "who X"
  /echo            the request body (a client asking "Expect: 100-continue" gets the
                   interim answer from the server library, as from any stock server)
  /hints           a 103 Early Hints answer, then "after hints"
  /extra           "hello", and 0.2 s later five more answers' worth of bytes
  /short           Content-Length 100, five bytes, then the connection closes
  /short-big       Content-Length 200000, 70000 bytes, then the connection closes
  /cut-chunked     two chunks of 40000 bytes and no last chunk, then the connection closes
  /slow            headers at once, then nothing for 20 s
It stops by itself after 120 seconds.
"""
import http.server
import sys
import threading
import time

port, ready = int(sys.argv[1]), sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def raw(self, data, close):
        self.wfile.write(data)
        self.wfile.flush()
        if close:
            self.close_connection = True

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/who":
            self.answer(b"who " + query.partition("=")[2].encode())
        elif path == "/hints":
            self.send_response_only(103)
            self.send_header("Link", "</style.css>; rel=preload")
            self.end_headers()
            self.answer(b"after hints")
        elif path == "/extra":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", False)
            time.sleep(0.2)
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged" * 5, False)
        elif path == "/short":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", True)
        elif path == "/short-big":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + b"x" * 70000, True)
        elif path == "/cut-chunked":
            piece = b"9c40\r\n" + b"y" * 40000 + b"\r\n"
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + piece * 2, True)
        elif path == "/slow":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", False)
            time.sleep(20)
            self.close_connection = True
        else:
            self.answer(b"no such path", 404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.answer(self.rfile.read(length))


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
server.handle_error = lambda request, address: None  # the gateway may drop connections
threading.Timer(120, server.shutdown).start()
open(ready, "w").close()
server.serve_forever()
