"""Many short connections through an SSH session: SOCKS5 clients of the session's proxy
(every destination goes through the SSH connection) and clients of a forwarded port. Each
sends a line to the echo server behind and expects it back.

Usage: lifetimes-client.py PROXY-PORT FORWARD-PORT ECHO-PORT SOCKS-CLIENTS FORWARDED-CLIENTS
Prints one line per route: "<route>: <echoed> of <tried> echoed".
"""
import socket
import struct
import sys
import threading
import time

PROXY, FORWARD, ECHO, SOCKS_CLIENTS, FORWARD_CLIENTS = (int(a) for a in sys.argv[1:6])
PARALLEL = 8
TIMEOUT = 20


def connect(port):
    """Connects to a loopback port, waiting up to 10 s for it to listen."""
    end = time.time() + 10
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            s.settimeout(TIMEOUT)
            return s
        except OSError:
            if time.time() > end:
                raise
            time.sleep(0.05)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def echo(s, i):
    line = b"line %d\n" % i
    s.sendall(line)
    return recv_exact(s, len(line)) == line


def through_proxy(i):
    with connect(PROXY) as s:
        s.sendall(b"\x05\x01\x00")
        if recv_exact(s, 2) != b"\x05\x00":
            return False
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", ECHO))
        if recv_exact(s, 10)[:2] != b"\x05\x00":
            return False
        return echo(s, i)


def through_forward(i):
    with connect(FORWARD) as s:
        return echo(s, i)


def run(route, count, name):
    done = [0]
    lock = threading.Lock()
    next_index = [0]

    def worker():
        while True:
            with lock:
                i = next_index[0]
                next_index[0] += 1
            if i >= count:
                return
            try:
                ok = route(i)
            except OSError:
                ok = False
            if ok:
                with lock:
                    done[0] += 1

    threads = [threading.Thread(target=worker) for _ in range(PARALLEL)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%s: %d of %d echoed" % (name, done[0], count), flush=True)


run(through_proxy, SOCKS_CLIENTS, "socks5")
run(through_forward, FORWARD_CLIENTS, "forward")
