# The proxy benchmark's streaming check: does the first byte of a large answer
# reach the client before the origin has sent its last?
#
#   stream_check.py origin <port file> <last-byte file>
#       a loopback HTTP/1.1 origin (keep-alive) on a free port, written to
#       <port file>: GET /stream answers 8 MiB in 64 KiB pieces, one each
#       25 ms (about 3.2 s in all), with Content-Length, and writes the
#       wall-clock time just before it sends the last piece to <last-byte
#       file>. Any other path answers a short 200.
#   stream_check.py client <port> <last-byte file>
#       one GET /stream through the proxy on <port>; prints
#       "<status> <bytes> <first byte before origin's last: yes|no> <first byte ms> <origin last ms> <client last ms>"
#       with times from the request's start.
import os
import socket
import sys
import threading
import time

PIECE = 64 << 10
PIECES = 128
GAP = 0.025


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head, rest


def serve(conn, last_file):
    buf = b""
    with conn:
        while True:
            head, buf = read_head(conn, buf)
            if head is None:
                return
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(buf) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
            buf = buf[length:]
            path = head.split(b" ")[1] if b" " in head else b"/"
            if path != b"/stream":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nok\n")
                continue
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: %d\r\n\r\n" % (PIECE * PIECES))
            piece = b"s" * PIECE
            for _ in range(PIECES - 1):
                conn.sendall(piece)
                time.sleep(GAP)
            # Taken before the last piece goes out: a proxy that waits for the
            # whole answer cannot pass its first byte on before this moment.
            last = time.time()
            conn.sendall(piece)
            # Written aside and renamed: the client, which waits for the
            # file to appear, never reads it half written.
            with open(last_file + ".tmp", "w") as f:
                f.write(repr(last))
            os.rename(last_file + ".tmp", last_file)


def origin(port_file, last_file):
    ln = socket.socket()
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind(("127.0.0.1", 0))
    ln.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(ln.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = ln.accept()
        threading.Thread(target=serve, args=(conn, last_file), daemon=True).start()


def client(port, last_file):
    import os
    try:
        os.unlink(last_file)
    except FileNotFoundError:
        pass
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    start = time.time()
    s.sendall(b"GET /stream HTTP/1.1\r\nHost: shop.example\r\nX-Forwarded-For: 192.0.2.201\r\n"
              b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
              b"Accept: */*\r\nConnection: close\r\n\r\n")
    head, rest = read_head(s, b"")
    status = head.split(b" ")[1].decode() if head else "none"
    first = time.time() if rest else None
    got = len(rest)
    while True:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            break
        if not chunk:
            break
        if first is None:
            first = time.time()
        got += len(chunk)
    end = time.time()
    s.close()
    for _ in range(50):
        if os.path.exists(last_file):
            break
        time.sleep(0.1)
    try:
        last = float(open(last_file).read())
    except (FileNotFoundError, ValueError):
        last = None
    ms = lambda t: "-" if t is None else f"{(t - start) * 1000:.0f}"
    before = "yes" if first is not None and last is not None and first < last else "no"
    print(status, got, before, ms(first), ms(last), ms(end))


if __name__ == "__main__":
    if sys.argv[1] == "origin":
        origin(sys.argv[2], sys.argv[3])
    else:
        client(int(sys.argv[2]), sys.argv[3])
