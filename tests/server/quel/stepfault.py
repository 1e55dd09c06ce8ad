"""Faults armed at run time on one step of a client's work (fault switch `step-faults`).

A test arms one fault with the statement

    QM_STEP_FAULT <action> <n> <prefix>

on any session; it strikes the n-th request (counted from the arming, over every session of the
server, the arming statement not counted) whose text, white space trimmed, begins with <prefix>
(case ignored; "*" matches every text). "QM_STEP_FAULT OFF" disarms. Actions:

  drop-before  the line of the request's session is reset before the request runs
  drop-after   the request runs (and commits), then the line is reset without its answer
  hold         the request runs (and commits), then its answer is held until an Abort comes, the
               line is lost or the switch's time passes (step-faults=MS, 10 seconds by default)
  hold-body[:<at>[:<ms>]]
               the request runs (and commits), then its answer goes out part way and the rest is held
               for <ms> milliseconds (the switch's time when not given), until the line is lost or (as
               for hold) an Abort comes: the
               first <at> bytes of the message (a number; below 52 a part of its header; 0: nothing of
               it), its header and N percent of its body (N%), its header and its first K parcels (pK:
               a moment between parcels), or (no <at>) its header and half its body (also with an empty
               <at>: hold-body::<ms>); nothing else goes out on the line meanwhile (event "hold-body <request> <at>")
  drop-app     the line of the application session is reset before the request runs: for a bulk
               session the session its client attributes name (AS=), else the request's own
  drip         the request runs (and commits), then its answer goes out a byte at a time, each
               DRIP_SECONDS after the one before
  mute         the request runs (and commits), then its line goes silent: nothing more is sent on
               it, the request's answer and an Abort's included, and the line is reset after the
               switch's time (step-faults=MS)

Once it strikes the fault is spent; it writes the event "step-fault <action> <session> <text>" (the
text's first 60 characters, white space folded), a hold also its event "hold <request>" (a hold-body
once the first part has gone out) and a drip
"drip <request>", a mute "mute <request>". A bulk export's block request counts as the text
"RUSHDRAIN BLOCK"; a bulk-load data message as "RUSHFILL DATA", a Continue message as "CONTINUE" (one
that asks for more of an answer) or "CONTINUE CANCEL" (one that gives the rest of an answer up, as a
close of rows does), a chunk of elicited data or of an elicited file as "ELICIT" (the fault strikes
the answer to the chunk, for the last chunk the request's own answer), a Logoff message as "LOGOFF"
(the session ends all the same; the fault strikes the Logoff's answer), but each only for a prefix
that names it ("*" passes over them).

The lines a client opens are armed the same way, with

    QM_LINE_FAULT <mode> <n> [<count>]

which strikes the n-th line the server takes after the arming (on either port) and the count - 1
lines after it (count 1 when not given); "QM_LINE_FAULT OFF" disarms. Modes:

  silent   the line is taken and read, never answered (on the TLS port not even its handshake)
  drip     the line is served, every byte the server sends going out alone, DRIP_SECONDS apart
  refuse   the line is reset as soon as it is taken
  cut      the line is served until the logon's Connect message comes, then reset without an
           answer

Each line struck writes the event "line-fault <mode>". A client's bulk work opens its sessions one
after another (a load: the control session, the SQL session, then the load sessions), so n picks the
session whose connect or logon meets the fault.
"""
import re
import threading

ACTIONS = ("drop-before", "drop-after", "hold-body", "hold", "drop-app", "drip", "mute")
LINE_MODES = ("silent", "drip", "refuse", "cut")
# The pause after each byte of a dripping answer or line.
DRIP_SECONDS = 0.3

_ARM = re.compile(r"^\s*QM_STEP_FAULT\s+(?:(OFF)|((?:%s)(?::(?:p?\d+|\d+%%)?(?::\d+)?)?)\s+(\d+)\s+(\S.*?))\s*;?\s*$"
                  % "|".join(ACTIONS), re.I | re.S)
_LINE_ARM = re.compile(r"^\s*QM_LINE_FAULT\s+(?:(OFF)|(%s)\s+(\d+)(?:\s+(\d+))?)\s*;?\s*$" % "|".join(LINE_MODES),
                       re.I | re.S)


def is_arming(text: str) -> bool:
    return text.lstrip()[:13].upper() == "QM_STEP_FAULT"


def is_line_arming(text: str) -> bool:
    return text.lstrip()[:13].upper() == "QM_LINE_FAULT"


class StepFaults:
    def __init__(self):
        self.lock = threading.Lock()
        self.action = None
        self.target = 0
        self.prefix = ""
        self.seen = 0

    def arm(self, text: str):
        """Arms (or disarms) from an arming statement; ValueError when it does not parse."""
        m = _ARM.match(text)
        if not m or (m.group(3) is not None and int(m.group(3)) < 1):
            raise ValueError("QM_STEP_FAULT OFF | QM_STEP_FAULT <%s> <n >= 1> <prefix>" % "|".join(ACTIONS))
        with self.lock:
            if m.group(1):
                self.action = None
                return
            if ":" in m.group(2) and not m.group(2).lower().startswith("hold-body:"):
                raise ValueError("only hold-body takes <at> and <ms>")
            self.action, self.target = m.group(2).lower(), int(m.group(3))
            self.prefix = "" if m.group(4) == "*" else " ".join(m.group(4).split()).upper()
            self.seen = 0

    def strikes(self, text: str, named_only=False):
        """The action that strikes this request, or None (counts the request when it matches). A
        request `named_only` is counted only by a prefix other than "*"."""
        with self.lock:
            if self.action is None or (named_only and not self.prefix):
                return None
            if not " ".join(text.split()).upper().startswith(self.prefix):
                return None
            self.seen += 1
            if self.seen != self.target:
                return None
            action, self.action = self.action, None
            return action


class LineFaults:
    """The lines armed by QM_LINE_FAULT: counted as the server takes them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.mode = None
        self.first = self.last = 0
        self.seen = 0

    def arm(self, text: str):
        """Arms (or disarms) from an arming statement; ValueError when it does not parse."""
        m = _LINE_ARM.match(text)
        if not m or (m.group(3) is not None and (int(m.group(3)) < 1 or int(m.group(4) or 1) < 1)):
            raise ValueError("QM_LINE_FAULT OFF | QM_LINE_FAULT <%s> <n >= 1> [<count >= 1>]" % "|".join(LINE_MODES))
        with self.lock:
            if m.group(1):
                self.mode = None
                return
            self.mode = m.group(2).lower()
            self.first = int(m.group(3))
            self.last = self.first + int(m.group(4) or 1) - 1
            self.seen = 0

    def strikes(self):
        """The mode a line just taken meets, or None (counts the line while armed)."""
        with self.lock:
            if self.mode is None:
                return None
            self.seen += 1
            if self.seen < self.first:
                return None
            mode = self.mode
            if self.seen >= self.last:
                self.mode = None
            return mode


def hold_body_point(action: str, msg: bytes, header_len: int, parcel_len, default_ms: int):
    """Where a hold-body action (`hold-body[:<at>[:<ms>]]`) pauses the message `msg` (bytes from its
    start) and for how many seconds. N%: after the header and N percent of the body; pK: after the
    header and K whole parcels of the body (its first parcels as sent: a protected body counts as one
    parcel)."""
    parts = action.split(":")
    ms = int(parts[2]) if len(parts) > 2 else default_ms
    if len(parts) < 2 or not parts[1]:
        at = header_len + (len(msg) - header_len) // 2
    elif parts[1].endswith("%"):
        at = header_len + (len(msg) - header_len) * int(parts[1][:-1]) // 100
    elif parts[1].lower().startswith("p"):
        at, k = header_len, int(parts[1][1:])
        protected = len(msg) > 1 and msg[1] & 0x80
        while k > 0 and at < len(msg):
            at = len(msg) if protected or len(msg) - at < 4 else at + max(4, parcel_len(msg[at:]))
            k -= 1
    else:
        at = int(parts[1])
    return max(0, min(at, len(msg))), ms / 1000.0


def describe(text: str) -> str:
    return " ".join(text.split())[:60]
