"""Raw-byte probes of a SOCKS5 proxy. Prints one line per probe; the caller compares them.

Usage: socks5-probe.py PROXY BARE_PROXY WEB CLOSED STALLED
  PROXY       the proxy whose needProxy sends 127.0.0.1 through SSH, fails for "fail.me"
              and sends everything else directly
  BARE_PROXY  a proxy started without needProxy
  WEB         a local HTTP server serving index.html
  CLOSED      a local port nobody listens on
  STALLED     a local port whose accept queue is full, so connecting to it never completes
"""
import socket
import sys
import threading

PROXY, BARE, WEB, CLOSED, STALLED = (int(a) for a in sys.argv[1:6])
TIMEOUT = 20


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.settimeout(TIMEOUT)
    return s


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def closed(s):
    """True when the proxy ended the connection without sending anything more."""
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def request(port, address, greeting=b"\x05\x01\x00"):
    s = connect(port)
    s.sendall(greeting)
    hello = recv_exact(s, 2)
    s.sendall(address)
    return s, hello, recv_exact(s, 10)


def name(host, port):
    return b"\x05\x01\x00\x03" + bytes([len(host)]) + host + port.to_bytes(2, "big")


def ipv4(port, addr=b"\x7f\x00\x00\x01"):
    return b"\x05\x01\x00\x01" + addr + port.to_bytes(2, "big")


def ipv6_loopback(port):
    return b"\x05\x01\x00\x04" + b"\x00" * 15 + b"\x01" + port.to_bytes(2, "big")


def fetch(s):
    s.sendall(b"GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n")
    body = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return body.split(b"\r\n\r\n", 1)[-1].decode().strip()


def show(label, *parts):
    print(label + ": " + " ".join(p.hex() if isinstance(p, bytes) else str(p) for p in parts))


# Started first: it takes the 10-second dial limit to answer.
stalled = {}


def dial_stalled():
    s, hello, reply = request(PROXY, ipv4(STALLED))
    stalled["reply"] = reply
    stalled["closed"] = closed(s)


waiter = threading.Thread(target=dial_stalled)
waiter.start()

s = connect(PROXY)
s.sendall(b"\x04\x01\x00")
show("version 4 closed", closed(s))

s = connect(PROXY)
s.sendall(b"\x05")
s.shutdown(socket.SHUT_WR)
show("half greeting closed", closed(s))

s, hello, reply = request(PROXY, b"\x05\x02\x00\x01", greeting=b"\x05\x01\x02")
show("user/pass only, bind", hello, reply, closed(s))

s, hello, reply = request(PROXY, b"\x05\x01\x00\x02")
show("address type 2", reply, closed(s))

s, hello, reply = request(PROXY, ipv4(WEB))
show("through ssh", reply, fetch(s))

s, hello, reply = request(PROXY, name(b"localhost", WEB))
show("direct", reply[:4], reply[4:8] == b"\x7f\x00\x00\x01", reply[8:] != b"\x00\x00", fetch(s))

for label, address in [
    ("ssh refused", ipv4(CLOSED)),
    ("direct refused", name(b"localhost", CLOSED)),
    ("ipv6 refused", ipv6_loopback(CLOSED)),
    ("needProxy fails", name(b"fail.me", WEB)),
    ("long name", name(b"a" * 255, WEB)),
]:
    s, hello, reply = request(PROXY, address)
    show(label, reply, closed(s))

s, hello, reply = request(BARE, ipv4(WEB))
show("no needProxy", reply, closed(s))

# Many clients at once, half through SSH and half direct: none lost.
results = []


def one(i):
    try:
        host = ipv4(WEB) if i % 2 else name(b"localhost", WEB)
        s, hello, reply = request(PROXY, host)
        results.append(reply[1] == 0 and fetch(s) == "hello through the proxy")
    except OSError:
        results.append(False)


threads = [threading.Thread(target=one, args=(i,)) for i in range(60)]
for t in threads:
    t.start()
for t in threads:
    t.join()
show("concurrent", sum(results), "of", len(threads))

waiter.join()
show("stalled", stalled["reply"], stalled["closed"])
