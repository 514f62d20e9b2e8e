# Prints "<epoch seconds> <name>" for every file opened in one folder (inotify IN_OPEN), after a
# first "ready" line. An observer without ptrace, to cross-check the start-up figure from strace.
import ctypes
import os
import struct
import sys
import time

IN_OPEN = 0x20
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_OPEN) < 0:
    sys.exit(f"inotify failed: {os.strerror(ctypes.get_errno())}")
print("ready", flush=True)
while True:
    events = os.read(fd, 65536)
    now = time.time()
    at = 0
    while at < len(events):
        _, _, _, length = struct.unpack_from("iIII", events, at)
        name = events[at + 16 : at + 16 + length].rstrip(b"\0").decode(errors="replace")
        at += 16 + length
        print(f"{now:.6f} {name}", flush=True)
