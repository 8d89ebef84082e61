# An SFTP server that answers as told, for the failures a real one will not
# stage: sftp_peer.py HOW LOG, run as the "sftp" subsystem. It keeps no files;
# it writes each request's type to LOG, a line each, and answers:
#   full    the second write with "disk full", all else with success
#   silent  the open never
#   stray   the first write with the number of another request
import struct
import sys

how, log = sys.argv[1], open(sys.argv[2], "a")
into, out = sys.stdin.buffer, sys.stdout.buffer


def read(n):
    data = into.read(n)
    if len(data) < n:
        sys.exit(0)
    return data


def text(b):
    return struct.pack(">I", len(b)) + b


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def status(request, code, words=b""):
    send(101, struct.pack(">II", request, code) + text(words) + text(b""))


writes = 0
while True:
    (length,) = struct.unpack(">I", read(4))
    packet = read(length)
    kind = packet[0]
    if kind == 1:
        send(2, struct.pack(">I", 3) + text(b"posix-rename@openssh.com") + text(b"1"))
        continue
    (request,) = struct.unpack(">I", packet[1:5])
    log.write("%d\n" % kind)
    log.flush()
    if kind == 7:  # lstat: a new page
        status(request, 2, b"No such file")
    elif kind == 3:  # open
        if how != "silent":
            send(102, struct.pack(">I", request) + text(b"handle"))
    elif kind == 6:  # write
        writes += 1
        if how == "full" and writes == 2:
            status(request, 4, b"disk full")
        elif how == "stray" and writes == 1:
            status(request + 1000, 0)
        else:
            status(request, 0)
    else:
        status(request, 0)
