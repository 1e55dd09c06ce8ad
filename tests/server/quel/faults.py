"""Fault switches for tests, given as --fault NAME[=VALUE] (repeatable).

  close-after-kind=K     close the socket after receiving a message of kind K (no answer)
  reset-after-kind=K     the same with an abortive close (RST)
  close-after-bytes=N    close the socket once N bytes have been sent on it
  reset-after-bytes=N    the same with an abortive close
  refuse=N               refuse (reset) the first N connections
  never-answer[=K]       read messages but never answer (only kind K when given)
  delay-handshake=MS     wait MS milliseconds before answering the Config message (and the upgrade)
  require-protection[=C] security policy: request bodies must be protected (C=1: with confidentiality)
  ack-request            ask for an acknowledgement in the control data of every request's answer
  unexpected-parcel[=F]  start every request's answer with a parcel of flavor F (default 32)
  stmt-status=N          report statement status N (non-zero) for every statement
  slice=N                cut every answer into slices of at most N bytes
  elicit-delay=MS        wait MS milliseconds before each elicit-data or elicit-file request (lets a
                         client's deadline or cancellation strike before its first chunk)
  elicit-no-ack          answer a non-final chunk of a large object without the 152 acknowledgement
  procedure-5526[=N]     answer pass N (default 1) of a procedure definition with warning 5526
                         (the definition is not stored)
  rnp                    announce redrive and the recoverable network protocol (control data 204, 214)
                         in Connect and Reconnect answers; the session status then says flag 1
  redrive                with rnp: the same answers also ask the session to use redrive (control data 201)
  status-flag=F          redrive-or-new-request flag of the session status after a Reconnect (0 or 1)
  status-forget          the session status lists no known request
  status-extra=F         add a parcel of flavor F (empty body) to the session-status message
  drop-before-exec[=N]   once, on the N-th request (default 1) whose text contains QM_DROP: drop the
                         line (RST) before running it; the request is not executed. A text with
                         QM_DROP#<tag> counts apart: the switch fires once for each tag (on the
                         n-th request carrying it for QM_DROP#<tag>@<n>)
  tx-stuck               every answer reports an open transaction, whatever the session's state (a
                         client that commits while the server says so must stop by itself)
  drop-after-exec[=N]    the same, but after the request ran (and committed): the answer is not sent;
                         it is kept and sent again for an ElicitStartResp after a Reconnect
                         (a request whose text carries QM_AT_END[#<tag>] arms its session: the next
                         COMMIT, ET, ROLLBACK or ABORT there meets the drop and hold switches as if its
                         text carried QM_DROP[#<tag>] and QM_HOLD)
  cut-answer=N           with drop-after-exec: the first N bytes of the answer's first message go out
                         before the line drops (QM_CUT=<n> in a request's text: n bytes for it)
  step-faults[=MS]       accept the statement QM_STEP_FAULT, which arms a fault on one later request (a
                         drop of its line before or after it runs, of the application session's line, a
                         hold of its answer for up to MS milliseconds, default 10000, a drip of it, or a
                         silence of its line that ends in a reset MS milliseconds later),
                         and QM_LINE_FAULT, which arms one on later lines (silent, dripping, refused,
                         cut at the logon): see stepfault.py
  hold-answer=MS         a request whose text contains QM_HOLD runs (and commits), then its answer is held
                         for up to MS milliseconds (event `hold <request>`); an Abort that comes meanwhile
                         ends the hold: the request's answer goes out, then the Abort's own, as when the
                         two cross on the line
  no-sso-resp=K          answer the Assign (K=1) or the SSO messages (K=12) without their SSO Response
                         parcel
  ws-accept[=K]          answer the WebSocket upgrade with a Sec-WebSocket-Accept that does not match the
                         key (K=1, the default), without one (K=2), or with the right one twice (K=3)
  ldap-props-length=N    LDAP: skew the length in the header of the user-property token by N bytes
  jwt-no-bypass          JWT over TLS: answer a CI-bypass token without confirming the bypass
  jwt-header-le          JWT: write the 32-bit fields of the server's token header as four
                         little-endian bytes
  qmnego-reject          QMNEGO: reject the negotiation (NegState 3)
  qmnego-request-mic     QMNEGO: answer NegState 4 (Request MIC) without selecting a mechanism
  qmnego-unoffered       QMNEGO: select a mechanism the client did not offer (JWT)
  qmnego-incomplete=NAME QMNEGO: first answer NegState 2 marking mechanism NAME not available at the
                         server; the selection follows the client's next token
  stall-body=K           answer a message of kind K with the header and half the body of its answer, then
                         send nothing more on that connection (it stays open)
  malformed-reply=K      answer the Config (K=10) or the Assign (K=1) with its last parcel claiming more
                         bytes than the message holds
  clear-answer=K         answer a protected message of kind K in clear (what a man in the middle injects)
  unencrypted-answer=K   answer a message of kind K that came encrypted with integrity protection only
  dh-group=BITS          QM2: offer the Diffie-Hellman group of BITS bits (1024 or 2048, the MODP groups)
  rushdrain-block-rows=N bulk export: N rows per block (default 1000; RUSHDRAIN_BLOCK_ROWS=n in the SELECT
                         text overrides it, as RUSHDRAIN_EMPTY_BLOCK, _DROP_BLOCK and _FAIL_BLOCK override
                         the three switches below)
  rushdrain-block-bytes=N bulk export: a block holds at most N bytes of records (default 1000000; at least
                         one record), so that it fits one answer of the client's response size
  rushdrain-empty-block=N bulk export: an empty block is put in as block N (the rows move on by one block)
  rushdrain-drop[=N]     bulk export: the export session asking for block N (default 2) is dropped: its
                         line is reset without an answer and the session is forgotten (no reconnection)
  rushdrain-fail-block=N bulk export: block N is answered with a failure (code rushdrain-fail-code=C,
                         default 5628; 9112 makes a spooled export see the no-spool ending)
  rushdrain-bare-blocks  bulk export: block answers without the prepare-information parcel
  rushdrain-workload=A:M bulk export: CHECK WORKLOAD END answers A (Y or N) and the session maximum M
  rushdrain-loose        bulk export: accept export sessions that no control session's logon sequence
                         number ties (for client-side checks of export sessions)
  rushfill-drop-session=N  bulk load: drop the line (RST) of the load session that sends the N-th data
                         message of the server (counted over all load sessions); its rows are not kept
  rushfill-stall-session=N  bulk load: the N-th data message (counted as above) is never answered and its rows
                         are not kept; the line stays open and later messages of the session are served
  rushfill-refuse-end[=C]  bulk load: answer the first END LOADING of each load with error C (default
                         5628); the load stays held until an END LOADING succeeds
  rushfill-refuse-end-suffix=S  with rushfill-refuse-end: only the loads of tables whose name ends with S
                         (case ignored); the loads of other tables end as usual
  rushfill-reject-row=N  bulk load: row number N goes to error table 1 instead of the table
  rushfill-reject-every=K  bulk load: every row whose number is a multiple of K goes to error table 1
  rushfill-reject-code=C error code of the rows the two switches above reject (default 2679)
  rushfill-drop-2631=N   bulk load: the first N DROP TABLE requests of qualified names fail with 2631
  rushfill-drop-fail=C   bulk load: every DROP TABLE of a qualified name fails with C (3807: "does not exist")
  rushfill-workload=N    bulk load: CHECK WORKLOAD END answers "Y" and session count N (default: "N", 0)
  rushfill-end-delay=MS  bulk load: END LOADING moves the rows into the table, then waits MS milliseconds
                         before it answers
  rushfill-begin-delay=MS  bulk load: BEGIN LOADING waits MS milliseconds, then is served (or refused) on the
                         table as it is then
"""
import threading

NAMES = {"status-extra", "close-after-kind", "reset-after-kind", "close-after-bytes", "reset-after-bytes", "refuse",
         "never-answer", "delay-handshake", "require-protection", "ack-request", "unexpected-parcel",
         "stmt-status", "slice", "rnp", "status-flag", "status-forget", "drop-before-exec", "drop-after-exec",
         "cut-answer",
         "hold-answer", "step-faults",
         "procedure-5526", "elicit-delay", "elicit-no-ack", "tx-stuck", "no-sso-resp", "ws-accept",
         "ldap-props-length", "jwt-no-bypass", "jwt-header-le", "qmnego-reject", "qmnego-request-mic",
         "qmnego-unoffered", "qmnego-incomplete", "redrive", "malformed-reply", "stall-body",
         "clear-answer", "unencrypted-answer", "dh-group",
         "rushdrain-block-rows", "rushdrain-block-bytes", "rushdrain-empty-block", "rushdrain-drop", "rushdrain-fail-block", "rushdrain-fail-code",
         "rushdrain-bare-blocks", "rushdrain-workload", "rushdrain-loose",
         "rushfill-drop-session", "rushfill-stall-session", "rushfill-refuse-end", "rushfill-reject-row", "rushfill-reject-every",
         "rushfill-reject-code", "rushfill-refuse-end-suffix", "rushfill-drop-2631", "rushfill-drop-fail", "rushfill-workload", "rushfill-end-delay",
         "rushfill-begin-delay"}
TEXT_VALUES = {"qmnego-incomplete", "rushdrain-workload", "rushfill-refuse-end-suffix"}
DEFAULTS = {"never-answer": 0, "require-protection": 0, "ack-request": 1, "unexpected-parcel": 32, "rnp": 1, "status-forget": 1,
            "drop-before-exec": 1, "drop-after-exec": 1, "procedure-5526": 1, "elicit-no-ack": 1, "tx-stuck": 1,
            "ws-accept": 1, "ldap-props-length": 1, "jwt-no-bypass": 1, "jwt-header-le": 1, "qmnego-reject": 1,
            "qmnego-request-mic": 1, "qmnego-unoffered": 1, "qmnego-incomplete": "QM2", "redrive": 1,
            "rushdrain-drop": 2, "rushdrain-bare-blocks": 1, "rushdrain-loose": 1,
            "rushfill-refuse-end": 5628, "rushfill-drop-2631": 1, "step-faults": 10000}


class Faults:
    def __init__(self, switches=()):
        self.values = {}
        self._refused = 0
        self._lock = threading.Lock()
        for s in switches:
            self.add(s)

    def add(self, switch: str):
        name, _, value = switch.partition("=")
        name = name.strip().lower()
        if name not in NAMES:
            raise ValueError("unknown fault switch %r" % name)
        if value and name in TEXT_VALUES:
            self.values[name] = value
        elif value:
            self.values[name] = int(value, 0)
        elif name in DEFAULTS:
            self.values[name] = DEFAULTS[name]
        else:
            raise ValueError("fault switch %r needs a value" % name)

    def get(self, name, default=None):
        return self.values.get(name, default)

    def has(self, name):
        return name in self.values

    def refuse_next(self) -> bool:
        with self._lock:
            if self._refused < self.values.get("refuse", 0):
                self._refused += 1
                return True
            return False
