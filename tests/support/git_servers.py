#!/usr/bin/env python3
"""Git servers for the tests, on 127.0.0.1 at a port the kernel picks.

    git_servers.py http     ROOT LOG HOST
    git_servers.py https    ROOT LOG HOST CERT KEY
    git_servers.py daemon   ROOT LOG HOST
    git_servers.py silent   ROOT LOG HOST
    git_servers.py redirect ROOT LOG HOST LOCATION [CERT KEY]
    git_servers.py endless  ROOT LOG HOST
    git_servers.py endless-http ROOT LOG HOST
    git_servers.py basic    ROOT LOG HOST
    git_servers.py error-line ROOT LOG HOST
    git_servers.py advertise [NAME_LENGTH]
    git_servers.py pack     DIR LOG HOST
    git_servers.py make-pack KIND SIZE DIR

Listens on HOST (a loopback address), prints the port on a line of its own
once it listens, then serves until it is killed. ROOT holds the bare
repositories.

http, https: git http-backend behind a small HTTP/1.1 server; every request
appends "METHOD PATH AUTHORIZATION" to LOG ("-" when the request has no
Authorization header) before it is answered.
daemon: every connection is handed to `git daemon --inetd` with pushes
enabled; LOG gets one line "connection" per connection.
silent: accepts connections, reads what comes and never answers; LOG gets
one line "connection" per connection.
redirect: answers every HTTP request (HTTPS with CERT and KEY) with "302
Found" to LOCATION followed by the request's path, and logs it as http does.
endless: a git daemon whose ref advertisement never ends; LOG gets one line
"connection" per connection.
endless-http: the same over smart HTTP, logging requests as http does.
error-line: a git daemon that answers every request with an ERR packet line
holding terminal escapes (a window title, a screen clear, a C1 CSI); LOG
gets one line "connection" per connection.
pack: a git daemon that advertises the references in DIR/refs (lines "OID
NAME") and answers every fetch with the pack DIR/pack as it stands, whatever
was asked for; LOG gets one line "connection" per connection.
make-pack: writes DIR/pack and DIR/refs for the pack server, a branch master
whose one commit has the empty tree, with more in the pack beside it:
  note SIZE     the commit's message is SIZE bytes of letters;
  objects SIZE  SIZE tiny blobs follow it;
  delta SIZE    a 64 KiB blob and a delta on it whose result is SIZE bytes.
basic: http behind basic authentication, as nginx or lighttpd set it up:
a request without the user "ann" and the password "right" is answered
"401 Unauthorized" with a WWW-Authenticate header, and logged as http does.
advertise: writes a receive-pack ref advertisement that never ends to
standard output (for a fake git-receive-pack), its branch names
NAME_LENGTH long (7 when not given).
"""

import http.server
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading

log_lock = threading.Lock()


def record(log, line):
    with log_lock, open(log, "a") as f:
        f.write(line + "\n")


def read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        # Joined once at the end: adding each chunk to the body would copy it
        # whole at every chunk.
        chunks = []
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                # Trailer lines up to the empty one.
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunks.append(handler.rfile.read(size))
            handler.rfile.readline()
    return handler.rfile.read(int(handler.headers.get("Content-Length", "0")))


def endless_advertisement(write, name_length=7):
    """Writes ref lines for ever: the first carries the capabilities."""
    oid = b"1" * 40
    first = oid + b" refs/heads/master\0report-status side-band-64k\n"
    write(b"%04x" % (len(first) + 4) + first)
    block = b""
    for i in range(1000):
        line = oid + b" refs/heads/b" + b"%06d" % i + b"x" * (name_length - 7) + b"\n"
        block += b"%04x" % (len(line) + 4) + line
    while True:
        write(block)


def logged_handler(log, respond):
    """An HTTP/1.1 handler that logs every request, then has respond(handler)
    answer it."""
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def serve(self):
            record(log, "%s %s %s" % (self.command, self.path,
                                      self.headers.get("Authorization", "-")))
            respond(self)

        do_GET = serve
        do_POST = serve

    return Handler


def send_endless_http(handler):
    handler.send_response(200)
    handler.send_header("Content-Type",
                        "application/x-git-receive-pack-advertisement")
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()

    def chunk(data):
        handler.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")

    service = b"# service=git-receive-pack\n"
    try:
        chunk(b"%04x" % (len(service) + 4) + service + b"0000")
        endless_advertisement(chunk)
    except OSError:
        pass


def send_redirect(handler, location):
    if handler.command == "POST":
        read_body(handler)
    handler.send_response(302, "Found")
    handler.send_header("Location", location + handler.path)
    handler.send_header("Content-Length", "0")
    handler.end_headers()


def serve_authenticated(handler, root):
    if handler.headers.get("Authorization") == "Basic YW5uOnJpZ2h0":  # ann:right
        serve_backend(handler, root)
        return
    if handler.command == "POST":
        read_body(handler)
    body = b"401 Authorization Required\n"
    handler.send_response(401, "Unauthorized")
    handler.send_header("WWW-Authenticate", 'Basic realm="journal"')
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def serve_backend(handler, root):
    body = read_body(handler) if handler.command == "POST" else b""
    path, _, query = handler.path.partition("?")
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "GIT_PROJECT_ROOT": root,
        "GIT_HTTP_EXPORT_ALL": "1",
        # Pushes are allowed without an authenticated user.
        "GIT_CONFIG_COUNT": "1",
        "GIT_CONFIG_KEY_0": "http.receivepack",
        "GIT_CONFIG_VALUE_0": "true",
        "REQUEST_METHOD": handler.command,
        "PATH_INFO": path,
        "QUERY_STRING": query,
        "CONTENT_TYPE": handler.headers.get("Content-Type", ""),
        "CONTENT_LENGTH": str(len(body)),
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "REMOTE_ADDR": "127.0.0.1",
    }
    out = subprocess.run(["git", "http-backend"], input=body, env=env,
                         stdout=subprocess.PIPE, check=False).stdout
    head, sep, payload = out.partition(b"\r\n\r\n")
    if not sep:
        head, _, payload = out.partition(b"\n\n")
    status = "200 OK"
    headers = []
    for line in head.decode("latin-1").splitlines():
        name, _, value = line.partition(":")
        if name.lower() == "status":
            status = value.strip()
        elif name:
            headers.append((name, value.strip()))
    code, _, reason = status.partition(" ")
    handler.send_response(int(code), reason)
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("Content-Length", str(len(payload)))
    handler.end_headers()
    handler.wfile.write(payload)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def drain(conn):
    while conn.recv(65536):
        pass


def advertise_endlessly(conn):
    try:
        conn.recv(65536)  # the request line
        endless_advertisement(conn.sendall)
    except OSError:
        pass
    finally:
        conn.close()


ERROR_LINE = "ERR \x1b]0;PWNED\x07\x1b[2J\u009b31m gone\n".encode()


def answer_with_error(conn):
    try:
        conn.recv(65536)  # the request line
        conn.sendall(b"%04x" % (len(ERROR_LINE) + 4) + ERROR_LINE)
    except OSError:
        pass
    finally:
        conn.close()


def pkt(data):
    return b"%04x" % (len(data) + 4) + data


def read_pkt(f):
    """A packet line's payload; b"" for a flush, None at the end."""
    head = f.read(4)
    try:
        n = int(head, 16)
    except ValueError:
        return None
    return f.read(n - 4) if n >= 4 else b""


def serve_pack(conn, root):
    """Upload-pack without multi_ack or side-band: NAK after every flush
    that follows the wants and after "done", then the pack."""
    try:
        f = conn.makefile("rb")
        read_pkt(f)  # the request line
        with open(os.path.join(root, "refs"), "rb") as refs:
            lines = [line.strip() for line in refs if line.strip()]
        for i, line in enumerate(lines):
            conn.sendall(pkt(line + (b"\0ofs-delta" if i == 0 else b"") + b"\n"))
        conn.sendall(b"0000")
        wants_done = False
        while True:
            line = read_pkt(f)
            if line is None:
                return
            if line == b"":
                if wants_done:
                    conn.sendall(pkt(b"NAK\n"))
                wants_done = True
            elif line.startswith(b"done"):
                break
        conn.sendall(pkt(b"NAK\n"))
        with open(os.path.join(root, "pack"), "rb") as pack:
            while True:
                block = pack.read(1 << 20)
                if not block:
                    break
                conn.sendall(block)
    except OSError:
        pass
    finally:
        conn.close()


def entry_header(kind, size):
    """A pack entry's type and size bytes."""
    out = bytearray()
    c = (kind << 4) | (size & 15)
    size >>= 4
    while size:
        out.append(c | 0x80)
        c = size & 0x7F
        size >>= 7
    out.append(c)
    return bytes(out)


def varint(n):
    out = bytearray()
    while True:
        c = n & 0x7F
        n >>= 7
        if n:
            out.append(c | 0x80)
        else:
            out.append(c)
            return bytes(out)


def make_pack(kind, size, out_dir):
    import hashlib
    import zlib
    entries = []  # (type, data) or ("ofs", distance-from-entry index, delta)
    tree = b""
    author = b"ann <ann@box> 1700000000 +0000"
    message = b"a note"
    if kind == "note":
        message = (b"abcdefghijklmnopqrstuvwxyz" * (size // 26 + 1))[:size]
    commit = (b"tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor " + author +
              b"\ncommitter " + author + b"\n\n" + message)
    oid = hashlib.sha1(b"commit %d\0" % len(commit) + commit).hexdigest()
    count = 2 + (size if kind == "objects" else 0) + (2 if kind == "delta" else 0)
    sha = hashlib.sha1()
    with open(os.path.join(out_dir, "pack"), "wb") as out:
        def put(data):
            sha.update(data)
            out.write(data)
        put(b"PACK" + (2).to_bytes(4, "big") + count.to_bytes(4, "big"))
        put(entry_header(1, len(commit)) + zlib.compress(commit, 1))
        put(entry_header(2, 0) + zlib.compress(b""))
        if kind == "objects":
            for i in range(size):
                blob = b"%d" % i
                put(entry_header(3, len(blob)) + zlib.compress(blob, 1))
        if kind == "delta":
            base = bytes(range(256)) * 256
            base_at = out.tell()
            put(entry_header(3, len(base)) + zlib.compress(base, 1))
            # Copy the whole base (offset 0, size 0x10000) again and again.
            copy = bytes([0x80 | 0x40, 0x01])
            delta = varint(len(base)) + varint((size // len(base)) * len(base))
            delta += copy * (size // len(base))
            at = out.tell()
            distance = at - base_at
            ofs = bytearray([distance & 0x7F])
            distance >>= 7
            while distance:
                distance -= 1
                ofs.insert(0, 0x80 | (distance & 0x7F))
                distance >>= 7
            put(entry_header(6, len(delta)) + bytes(ofs) + zlib.compress(delta, 1))
        out.write(sha.digest())
    with open(os.path.join(out_dir, "refs"), "w") as refs:
        refs.write(oid + " refs/heads/master\n")


def serve_socket(mode, root, log, host):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        record(log, "connection")
        if mode == "silent":
            # Kept open and never answered; what the client sends is drained.
            threading.Thread(target=drain, args=(conn,), daemon=True).start()
            continue
        if mode == "endless":
            threading.Thread(target=advertise_endlessly, args=(conn,), daemon=True).start()
            continue
        if mode == "pack":
            threading.Thread(target=serve_pack, args=(conn, root), daemon=True).start()
            continue
        if mode == "error-line":
            threading.Thread(target=answer_with_error, args=(conn,), daemon=True).start()
            continue
        child = subprocess.Popen(["git", "daemon", "--inetd", "--export-all",
                                  "--enable=receive-pack", "--base-path=" + root],
                                 stdin=conn.fileno(), stdout=conn.fileno(),
                                 stderr=subprocess.DEVNULL)
        conn.close()
        threading.Thread(target=child.wait, daemon=True).start()


def main():
    if sys.argv[1] == "advertise":
        try:
            endless_advertisement(sys.stdout.buffer.write,
                                  int(sys.argv[2]) if len(sys.argv) > 2 else 7)
        except BrokenPipeError:
            pass
        return
    if sys.argv[1] == "make-pack":
        make_pack(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    mode, root, log, host = sys.argv[1:5]
    open(log, "a").close()
    if mode in ("daemon", "silent", "endless", "error-line", "pack"):
        serve_socket(mode, root, log, host)
        return
    certificate = sys.argv[5:7] if mode == "https" else []
    if mode == "redirect":
        respond = lambda handler: send_redirect(handler, sys.argv[5])
        certificate = sys.argv[6:8]
    elif mode == "endless-http":
        respond = send_endless_http
    elif mode == "basic":
        respond = lambda handler: serve_authenticated(handler, root)
    else:
        respond = lambda handler: serve_backend(handler, root)
    server = Server((host, 0), logged_handler(log, respond))
    if certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
