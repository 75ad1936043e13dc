"""A network of the script's own, so that port 443 on its loopback is its alone."""

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys

from .vocabulary import SKIP

_NETNS_MARK = "QUARN_E2E_NETNS"


def _loopback_up():
    """Brings up lo of a new network namespace; SIOCSIFFLAGS, so that no `ip` must be on PATH."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))


def _unprivileged_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", encoding="ascii") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


def in_own_network():
    """Re-runs this script in a network namespace of its own, so that port 443 on its loopback
    is ours alone: as root a network namespace, as another user a user namespace (where this
    user counts as root) holding one. Returns when already inside. Without a namespace, returns
    where port 443 may still be bound here (root, or net.ipv4.ip_unprivileged_port_start at most
    443; ctest's resource lock still keeps the suite's own cases apart), and otherwise ends the
    script as skipped, with the reason."""
    if own_network():
        _loopback_up()
        return
    root = os.geteuid() == 0
    unshare = ["unshare", "-n"] if root else ["unshare", "-r", "-n"]
    if shutil.which("unshare") is not None:
        probe = subprocess.run(unshare + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if probe.returncode == 0:
            env = dict(os.environ, **{_NETNS_MARK: "1"})
            done = subprocess.run(unshare + [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:], env=env)
            sys.exit(done.returncode)
        reason = f"`{' '.join(unshare)}` failed: {probe.stderr.decode(errors='replace').strip()}"
    else:
        reason = "no unshare program"
    if root or _unprivileged_port_start() <= 443:
        return
    print(f"SKIP: port 443 needs a network namespace of its own, and this machine gives "
          f"this user none ({reason}); run as root, or allow user namespaces (sysctl user.max_user_namespaces)")
    sys.exit(SKIP)


def outside_ids():
    """In a user namespace that maps only one user to root (unshare -r): that user's uid and gid
    outside it; else None."""
    maps = []
    for name in ("uid_map", "gid_map"):
        try:
            with open(f"/proc/self/{name}", encoding="ascii") as f:
                lines = f.read().split()
        except OSError:
            return None
        if len(lines) != 3 or lines[0] != "0" or lines[2] != "1" or os.geteuid() != 0:
            return None
        maps.append(int(lines[1]))
    return maps


def own_network():
    """Whether this script runs in a network namespace of its own (see in_own_network)."""
    return os.environ.get(_NETNS_MARK) == "1"
