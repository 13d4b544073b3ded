#!/usr/bin/python3
"""owns_ports.py SESSION PORT...: whether every port on 127.0.0.1 has a
listening socket held by a process of the given session.

Exit 0: all ours. Exit 1: some not listening yet. Exit 2: some held by
another process (a port taken between our look-up and the server's bind).
A server started with setsid has a session id equal to its pid.
"""
import os
import sys


def listeners(ports):
    """port -> set of socket inodes listening on 127.0.0.1 or any address."""
    found = {p: set() for p in ports}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state != "0A":  # LISTEN
                continue
            port = int(local.rsplit(":", 1)[1], 16)
            if port in found:
                found[port].add(inode)
    return found


def owners(inodes):
    """inode -> session ids of the processes holding it."""
    out = {}
    wanted = {f"socket:[{i}]" for i in inodes}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            links = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in fds}
            held = links & wanted
            if held:
                sid = os.getsid(int(pid))
                for link in held:
                    out.setdefault(link[8:-1], set()).add(sid)
        except (OSError, ProcessLookupError):
            continue
    return out


def main():
    session = int(sys.argv[1])
    ports = [int(p) for p in sys.argv[2:]]
    found = listeners(ports)
    if any(not inodes for inodes in found.values()):
        return 1
    held = owners(set().union(*found.values()))
    for inodes in found.values():
        sids = set().union(*(held.get(i, set()) for i in inodes))
        if session not in sids:
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
