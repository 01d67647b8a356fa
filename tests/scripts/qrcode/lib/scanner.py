#!/usr/bin/env python3
"""A loopback QR scanner for scan.lsp, started beside the test by the test driver.

Usage: scanner.py SCRATCH

Prints its port, then answers each POST of a PNG with zbarimg's exit code on the first line
and the text it read after it. Ends when its standard input closes.
"""
import http.server
import os
import subprocess
import sys
import threading


class Scan(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        png = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = os.path.join(self.server.scratch, "scanned-%d.png" % threading.get_ident())
        with open(path, "wb") as f:
            f.write(png)
        run = subprocess.run(["zbarimg", "-q", "--raw", "-Sbinary", path],
                             capture_output=True, timeout=30)
        body = b"%d\n" % run.returncode + run.stdout
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Scan)
    server.scratch = sys.argv[1]
    os.makedirs(server.scratch, exist_ok=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # until the test ends


main()
