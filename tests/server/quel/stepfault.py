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
  drop-app     the line of the application session is reset before the request runs: for a bulk
               session the session its client attributes name (AS=), else the request's own

Once it strikes the fault is spent; it writes the event "step-fault <action> <session> <text>"
(the text's first 60 characters, white space folded), and a hold also its event "hold <request>".
Bulk-load data messages carry no text and are never counted; a bulk export's block request counts
as the text "RUSHDRAIN BLOCK".
"""
import re
import threading

ACTIONS = ("drop-before", "drop-after", "hold", "drop-app")

_ARM = re.compile(r"^\s*QM_STEP_FAULT\s+(?:(OFF)|(%s)\s+(\d+)\s+(\S.*?))\s*;?\s*$" % "|".join(ACTIONS), re.I | re.S)


def is_arming(text: str) -> bool:
    return text.lstrip()[:13].upper() == "QM_STEP_FAULT"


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
            self.action, self.target = m.group(2).lower(), int(m.group(3))
            self.prefix = "" if m.group(4) == "*" else " ".join(m.group(4).split()).upper()
            self.seen = 0

    def strikes(self, text: str):
        """The action that strikes this request, or None (counts the request when it matches)."""
        with self.lock:
            if self.action is None:
                return None
            if not " ".join(text.split()).upper().startswith(self.prefix):
                return None
            self.seen += 1
            if self.seen != self.target:
                return None
            action, self.action = self.action, None
            return action


def describe(text: str) -> str:
    return " ".join(text.split())[:60]
