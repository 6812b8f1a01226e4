# Reads the first WebSocket frame a NATS server sends; argv: host, port, tls (1/0), CA file.
import base64, os, socket, ssl, sys
host, port, tls, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4]
s = socket.create_connection((host, port), timeout=10)
if tls:
    ctx = ssl.create_default_context(cafile=ca)
    s = ctx.wrap_socket(s, server_hostname=host)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key)).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
rest = buf.split(b"\r\n\r\n", 1)[1]
while len(rest) < 4:
    rest += s.recv(4096)
n, at = rest[1] & 0x7f, 2
if n == 126:
    n, at = int.from_bytes(rest[2:4], "big"), 4
while len(rest) < at + n:
    rest += s.recv(4096)
sys.stdout.write(rest[at:at + n].decode().split("\r\n")[0])
