#!/usr/bin/env python3
"""A loopback HTTP(S) server for the module-loading tests.

Usage: module-server.py ROOT PORTFILE [CERT KEY]

Serves the files under ROOT on 127.0.0.1 at a free port, written to PORTFILE once it
listens. /redirect/NAME answers 302 to /NAME; /silent/... never answers (for time limits).
Every request path is appended to ROOT/../requests.log. With CERT and KEY it speaks TLS
and counts handshakes in ROOT/../handshakes.log. It stops by itself after 60 seconds.
"""
import http.server
import os
import ssl
import sys
import threading
import time

root, portfile = sys.argv[1], sys.argv[2]
tls = len(sys.argv) == 5
log_dir = os.path.dirname(os.path.abspath(root))


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(log_dir, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/" + self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/silent/"):
            time.sleep(20)
            return
        super().do_GET()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are what the tests expect

    def get_request(self):
        sock, addr = super().get_request()
        if tls:
            with open(os.path.join(log_dir, "handshakes.log"), "a") as log:
                log.write("connection\n")
        return sock, addr


server = Server(("127.0.0.1", 0), Handler)
if tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
threading.Timer(60, lambda: os._exit(0)).start()
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
