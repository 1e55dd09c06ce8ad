"""Server side of reconnection: the session-status message that follows a
Reconnect answer, the answer kept for a lost line (sent again on an
ElicitStartResp), and the switches that drop the line once around a request.

A request is "known" to a session once it has been executed; its answer is
kept until the next request so that a driver that lost the line can fetch it
instead of running the request a second time.
"""
import re
import socket
import struct
import threading

from . import wire

# Request text marker that arms the drop switches (any position, e.g. in a comment).
DROP_MARKER = "QM_DROP"

FEATURE_RECOVERY = 7
STATUS_EXECUTED, STATUS_ELICITING = 1, 2   # status byte of a known request


def status_feature(flag: int, entries) -> bytes:
    """Feature 7 of the session-status parcel: flag, entry-list length, (request, status) entries."""
    lst = b"".join(struct.pack(">IB", n, st) for n, st in entries)
    return struct.pack(">HHBH", FEATURE_RECOVERY, 7 + len(lst), flag & 0xFF, len(lst)) + lst


def status_parcel(session, faults) -> bytes:
    """The parcels of the session-status message."""
    flag = faults.get("status-flag", 1 if faults.has("rnp") else 0)
    entries = []
    if not faults.has("status-forget"):
        if session.last_request and session.executed:
            entries.append((session.last_request, STATUS_EXECUTED))
        elif session.eliciting:
            entries.append((session.eliciting[0], STATUS_ELICITING))
    out = wire.parcel(wire.PCLSESSIONSTATUSRESP, status_feature(flag, entries))
    if faults.has("status-extra"):   # a parcel a driver does not expect after a reconnect
        out += wire.parcel(faults.get("status-extra"))
    return out


def connect_control_data(faults):
    """Control-data parcels of Connect and Reconnect answers announcing recovery support (and, with
    the switch redrive, asking the session to use redrive)."""
    if not faults.has("rnp"):
        return []
    out = [wire.parcel(wire.PCLREDRIVESUPPORTED), wire.parcel(wire.PCLRECOVERABLENPSUPPORTED)]
    if faults.has("redrive"):
        out.append(wire.parcel(wire.PCLREDRIVE))
    return out


# A tagged marker, QM_DROP#<tag>, arms the switch once per tag: one server serves many cases;
# QM_DROP#<tag>@<n> fires on the n-th request with the tag, whatever the switch's own count.
_TAGGED_MARKER = re.compile(DROP_MARKER + r"#(\w+)(?:@(\d+))?")
# QM_CUT=<n> in the text of a request whose answer drop-after-exec loses: the first n bytes of the
# answer go out first (the cut-answer switch for that request).
CUT_MARKER = re.compile(r"QM_CUT=(\d+)")


class DropSwitch:
    """One drop switch (`drop-before-exec=N` or `drop-after-exec=N`): fires once, on the N-th
    request whose text carries the marker; a text with the tagged marker QM_DROP#<tag> counts
    apart, and the switch fires once for each tag (on the N-th request carrying it, or the n-th
    for QM_DROP#<tag>@<n>)."""

    def __init__(self, faults, name):
        self.enabled = faults.has(name)
        self.armed = self.enabled
        self.target = faults.get(name, 1) or 1
        self.seen = 0
        self.seen_tagged = {}
        self.lock = threading.Lock()

    def fires(self, text: str) -> bool:
        if not self.enabled or DROP_MARKER not in text:
            return False
        m = _TAGGED_MARKER.search(text)
        with self.lock:
            if m:
                n = self.seen_tagged.get(m.group(1), 0) + 1
                self.seen_tagged[m.group(1)] = n
                return n == (int(m.group(2)) if m.group(2) else self.target)
            if not self.armed:
                return False
            self.seen += 1
            if self.seen == self.target:
                self.armed = False
                return True
            return False


def is_elicit_start_resp(parcels) -> bool:
    return any(p.flavor == wire.PCLRECOVERABLEPROTOCOL for p in parcels)


def drop_line(sock):
    """Drop the line from any thread: reset on close, and wake the reader blocked on the socket
    (closing alone does not wake it)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        socket.socket.shutdown(sock, socket.SHUT_RD)   # plain shutdown also for a TLS socket
    except OSError:
        pass
