#!/usr/bin/env python3
"""A loopback server of signing-key certificates for the token-verification tests.

Usage: key-server.py DIR PORTFILE

Answers every GET with the bytes of DIR/keys.json and "Cache-Control: public,
max-age=N", N read from DIR/max-age (default 60); while DIR/fail exists it answers 500
instead. Each request appends a line to DIR/requests.log. It listens on 127.0.0.1 at a
free port, written to PORTFILE once it listens, and stops by itself after 60 seconds.
"""
import http.server
import os
import sys
import threading
import time

root, portfile = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


def read(name, default):
    try:
        with open(os.path.join(root, name), "rb") as f:
            return f.read()
    except OSError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        time.sleep(0.2)  # a slow endpoint: concurrent callers arrive while it answers
        if os.path.exists(os.path.join(root, "fail")):
            self.send_response(500)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = read("keys.json", b"{}")
        max_age = read("max-age", b"60").decode().strip()
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Cache-Control", "public, max-age=" + max_age + ", must-revalidate")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
threading.Timer(60, lambda: os._exit(0)).start()
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
