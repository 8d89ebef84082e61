# Runs an SFTP server (its command line as the arguments) and hands its
# version over without the extensions it offers, posix-rename@openssh.com
# among them; everything else passes unchanged.
import struct
import subprocess
import sys

server = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
out = sys.stdout.buffer
(length,) = struct.unpack(">I", server.stdout.read(4))
version = server.stdout.read(length)
out.write(struct.pack(">I", 5) + version[:5])
out.flush()
while chunk := server.stdout.read1(65536):
    out.write(chunk)
    out.flush()
