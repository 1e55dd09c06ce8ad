"""The server: listeners, connections, sessions kept by session number, and
the dispatch of messages by kind to the logon, SQL and replay modules.
"""
import collections
import hashlib
import os
import re
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import traceback
import zlib

from . import certs
from . import config as cfgmod
from . import jwt as jwtmod
from . import krb5 as krb5mod
from . import ldap as ldapmod
from . import locks
from . import logon
from . import oids
from . import qm2crypto as qc
from . import qmnego as qmnegomod
from . import elicit
from . import procedures
from . import recovery
from . import replay as replaymod
from . import rushdrain as rushdrainmod
from . import rushfill as rushfillmod
from . import sink as sinkmod
from . import sql
from . import stepfault
from . import wire
from .faults import Faults
from .sqlengine import Database
from .transport import Closed, Transport, websocket_upgrade

E_LOGON = 8017          # "The UserId, Password or Account is invalid."
E_HANDSHAKE = 8050      # the logon handshake could not be completed
E_NO_SESSION = 8018     # no session for this message
E_PROTOCOL = 8052       # malformed message

# Request text marker that arms the hold-answer switch (any position, e.g. in a comment).
HOLD_MARKER = "QM_HOLD"

# A session whose line was lost keeps its open transaction this many seconds for a reconnection;
# then the transaction is rolled back and the next request of the reconnected session fails with
# E_TX_LOST.
RECONNECT_WINDOW = 10.0
E_TX_LOST = 3120        # "The request is aborted because its transaction was rolled back."

# A request text with this marker (QM_AT_END or QM_AT_END#<tag>) arms its session: the request that
# next ends a transaction there (COMMIT, ET, ROLLBACK, ABORT) meets the switches as if its own text
# carried the drop marker (with the tag), the hold marker and the arming text's QM_CUT=<n>, so that
# the line drops around, or the answer is held of, the commit or rollback a driver sends by itself.
END_MARKER = re.compile(r"QM_AT_END(#\w+)?")


# Parcels whose bodies carry rows of data: the events file records, per message, their count, total
# body length and one CRC-32 over each one's flavor and body in order.
DATA_PARCEL_FLAVORS = (wire.PCLDATA, wire.PCLINDICDATA, wire.PCLMULTIPARTDATA, wire.PCLENDMULTIPARTDATA,
                       wire.PCLMULTIPARTINDICDATA, wire.PCLENDMULTIPARTINDICDATA)

# Client attributes whose values the events file records: the program text (10: the program path
# and the code units of the caller's stack), the identity-provider facts (13 scope, 14 discovery
# URL, 19 provider's proxy, 20 token kind, 21 client id, 26 OAuth scopes, 27 login hint) and the
# fact text (30). None of them holds a secret.
RECORDED_ATTRIBUTES = (10, 13, 14, 19, 20, 21, 26, 27, 30)


def client_attribute_values(body: bytes) -> dict:
    """Attribute id -> text of the recorded text attributes of a well-formed body."""
    out, i = {}, 0
    while i + 4 <= len(body):
        aid, n = struct.unpack(">HH", body[i:i + 4])
        i += 4
        if aid in RECORDED_ATTRIBUTES and n >= 1 and i + n <= len(body):
            out[aid] = body[i + 1:i + n].decode("utf-8", "replace")
        i += n
    return out


def oauth_token_pairs(body: bytes):
    """The (scope, token) texts of an OAuth-tokens parcel; ProtocolError when malformed."""
    if len(body) < 4:
        raise wire.ProtocolError("OAuth-tokens parcel shorter than its count")
    count, = struct.unpack_from(">I", body, 0)
    pos, pairs = 4, []
    for _ in range(count):
        texts = []
        for _ in range(2):
            if pos + 2 > len(body):
                raise wire.ProtocolError("OAuth-tokens parcel ends inside a length")
            n, = struct.unpack_from(">H", body, pos)
            if pos + 2 + n > len(body):
                raise wire.ProtocolError("OAuth-tokens parcel ends inside a text")
            texts.append(body[pos + 2:pos + 2 + n].decode("utf-8", "replace"))
            pos += 2 + n
        pairs.append(tuple(texts))
    if pos != len(body):
        raise wire.ProtocolError("OAuth-tokens parcel has bytes after its pairs")
    return pairs


def client_attribute_ids(body: bytes) -> str:
    """The attribute ids of a client-attributes body, "bad" when its layout is broken."""
    ids, i = [], 0
    while i + 4 <= len(body):
        aid, n = struct.unpack(">HH", body[i:i + 4])
        i += 4
        if i + n > len(body):
            return "bad"
        if aid not in (32, 34, 58, 32767) and (n < 1 or body[i] != 191):
            return "bad"
        ids.append(str(aid))
        i += n
        if aid == 32767:
            return ",".join(ids) if i == len(body) else "bad"
    return "bad"


class Options:
    def __init__(self, port=0, tls_port=None, host="127.0.0.1", users=None, db_path=None, settings=None,
                 faults=(), qm2_caps=0x15, qops=None, verify_dh=True, replay_rows=0, cert=None, key=None,
                 log=False, events=None, event_bodies=False, replay_schema="mixed", replay_file=None, sink=False, replay_cache=False,
                 ldap_caps=ldapmod.DEFAULT_CAPS, ldap_users=None, jwt_caps=jwtmod.DEFAULT_CAPS, jwt_key=None,
                 krb5_caps=krb5mod.CAP_LOGDATA, qmnego_select=qmnegomod.DEFAULT_PREFERENCE,
                 jwt_jwks=None, jwt_jwks_ca=None, jwt_issuer=None, reconnect_window=RECONNECT_WINDOW):
        self.port, self.tls_port, self.host = port, tls_port, host
        # Seconds a session whose line was lost keeps its open transaction for a reconnection.
        self.reconnect_window = reconnect_window
        self.users = dict(users or {"user": "pass"})
        # The LDAP directory: a user table of its own (the database users when none is given).
        self.ldap_users = dict(ldap_users) if ldap_users is not None else self.users
        self.ldap_caps, self.jwt_caps = ldap_caps, jwt_caps
        self.krb5_caps = krb5_caps
        self.qmnego_select = list(qmnego_select)
        # PEM text or path of the RSA public key that JWTs must be signed with, or the URL of an
        # identity provider's published keys.
        if jwt_jwks is not None:
            self.jwt_verifier = jwtmod.JWKSVerifier(jwt_jwks, jwt_jwks_ca, jwt_issuer)
        elif jwt_key is None:
            self.jwt_verifier = jwtmod.refuse_all
        elif isinstance(jwt_key, bytes):
            self.jwt_verifier = jwtmod.Verifier(jwt_key)
        else:
            self.jwt_verifier = jwtmod.Verifier.from_file(jwt_key)
        self.db_path = db_path
        self.settings = cfgmod.defaults()
        self.settings.update({"PolicyQopLevel": 0})
        self.settings.update(settings or {})
        self.faults = faults if isinstance(faults, Faults) else Faults(faults)
        self.qm2_caps, self.qops, self.verify_dh = qm2_caps, qops, verify_dh
        self.replay_rows, self.cert, self.key, self.log = replay_rows, cert, key, log
        self.replay_schema, self.replay_file, self.sink = replay_schema, replay_file, sink
        self.replay_cache = replay_cache
        self.events = events
        self.event_bodies = event_bodies
        self.events_lock = threading.Lock()

    def event(self, line: str):
        """Appends one line to the events file (when one was given)."""
        if not self.events:
            return
        with self.events_lock:
            with open(self.events, "a", encoding="utf-8") as f:
                f.write(line + "\n")


class Session:
    def __init__(self, number, host_id):
        self.number, self.host_id = number, host_id
        self.mech = None           # the logon mechanism's context (QM2, LDAP, JWT, KRB5 or QMNEGO acceptor)
        self.user = None
        self.logged_on = False
        self.sql = None
        self.db = None
        self.pending = None        # (request number, cursor of the rest of the answer, protection)
        self.parked = collections.OrderedDict()  # unfinished answers of other open requests, by number
        self.last_request = 0      # number of the last request answered
        self.executed = False      # the last request has run (it is "known" after a reconnect)
        self.eliciting = None      # (request, elicit parcel) while the request waits for client data
        self.owner = None          # the connection that serves the session
        self.procedure = None      # passes received so far of a procedure definition
        self.kept = None           # (request, parcels, limit, kind) of the last answer, for a lost line
        self.ack_pending = False
        self.last_nonce = 0        # nonce of the last message received for the session, on any connection
        self.lock = threading.Lock()
        self.rushfill = None       # the bulk-load side of the session (rushfill.SessionState)
        self.orphaned = 0          # times the session lost its line (ends a reconnect window of an earlier loss)
        self.tx_lost = False       # its transaction was rolled back while its line was lost
        self.deadlocked = False    # its transaction could not be put back after stepping aside (locks.py)
        self.end_marks = None      # markers the next end of a transaction meets the switches with

    def park(self, pending):
        """Keeps the unfinished answer of a request while another request runs (at most 16)."""
        self.parked[pending[0]] = pending
        while len(self.parked) > 16:
            self.parked.popitem(last=False)

    def close(self):
        """Closes the database handle once no request of the session uses it (a bounded wait: the
        callers interrupt a running request first; a handle still in use after that is left open
        rather than closed under the request)."""
        if self.rushfill:
            self.rushfill.close()
            self.rushfill = None
        if not self.lock.acquire(timeout=30):
            return
        try:
            if self.db:
                self.db.close()
                self.db = None
        finally:
            self.lock.release()


class Server:
    def __init__(self, options: Options):
        self.o = options
        self.sessions = {}
        self.sessions_lock = threading.Lock()
        self.next_session = options.settings["FirstSessionNumber"]
        self.next_lsn = 1
        self.orphans = collections.OrderedDict()   # sessions whose socket was lost, oldest first
        self.listeners = []
        self.threads = []
        self.connections = set()
        self.conn_lock = threading.Lock()
        self.stopping = threading.Event()
        self.tmpdir = tempfile.mkdtemp(prefix="quelserver-")
        self.db_path = options.db_path or os.path.join(self.tmpdir, "db.sqlite")
        self.replay = None
        if options.replay_rows and options.replay_schema == "bench":
            self.replay = replaymod.BenchReplay(options.replay_rows, path=options.replay_file,
                                                cache=options.replay_cache)
        elif options.replay_rows:
            self.replay = replaymod.Replay(options.replay_rows)
        self.port = self.tls_port = None
        self.cert_path = None
        self.ssl_ctx = None
        self.drop_before = recovery.DropSwitch(options.faults, "drop-before-exec")
        self.drop_after = recovery.DropSwitch(options.faults, "drop-after-exec")
        self.step_faults = stepfault.StepFaults()
        self.line_faults = stepfault.LineFaults()
        self.silent_lines = set()   # lines taken by a silent line fault, closed at the stop
        self.rushfill = rushfillmod.Registry(self)
        self.handover = locks.Handover(self)

    def log(self, fmt, *args):
        if self.o.log:
            sys.stderr.write(("quelserver: " + fmt + "\n") % args)

    # -- lifecycle
    def start(self):
        self.listeners.append(("tcp", self._listen(self.o.port)))
        self.port = self.listeners[-1][1].getsockname()[1]
        if self.o.tls_port is not None:
            cert, key = self.o.cert, self.o.key
            if not cert:
                cert, key = certs.make_certificate(self.tmpdir)
            self.cert_path = cert
            self.ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl_ctx.load_cert_chain(cert, key)
            self.listeners.append(("tls", self._listen(self.o.tls_port)))
            self.tls_port = self.listeners[-1][1].getsockname()[1]
        for kind, ls in self.listeners:
            t = threading.Thread(target=self._accept_loop, args=(kind, ls), daemon=True, name="accept-" + kind)
            t.start()
            self.threads.append(t)
        return self

    def _listen(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.o.host, port))
        s.listen(64)
        s.settimeout(0.2)
        return s

    def stop(self):
        self.stopping.set()
        for _, ls in self.listeners:
            try:
                ls.close()
            except OSError:
                pass
        with self.conn_lock:
            conns = list(self.connections)
        for c in conns:
            c.abort_running()
            c.transport.close()
        with self.conn_lock:
            silent = list(self.silent_lines)
        for sock in silent:
            recovery.drop_line(sock)
        # One deadline for all the threads (daemons: a thread still running
        # past it does not hold the process).
        deadline = time.monotonic() + 10
        for t in self.threads:
            t.join(timeout=max(0.0, deadline - time.monotonic()))
        with self.conn_lock:
            conns = list(self.connections)
        for c in conns:
            c.thread.join(timeout=max(0.0, deadline - time.monotonic()))
        with self.sessions_lock:
            sessions = list(self.sessions.values())
            self.sessions.clear()
        for s in sessions:
            s.close()
        shutil.rmtree(self.tmpdir, ignore_errors=True)

    def _accept_loop(self, kind, ls):
        while not self.stopping.is_set():
            try:
                sock, addr = ls.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.settimeout(None)
            # Each message goes out as soon as it is written, as a database
            # server sends it: no wait for the peer's acknowledgement of the
            # message before (which a delayed acknowledgement holds back).
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.o.faults.refuse_next():
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                continue
            line_fault = self.line_faults.strikes()
            if line_fault:
                self.o.event("line-fault %s" % line_fault)
            if line_fault == "refuse":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                continue
            if line_fault == "silent":
                with self.conn_lock:
                    self.silent_lines.add(sock)
                threading.Thread(target=self._silent_line, args=(sock,), daemon=True, name="silent").start()
                continue
            conn = Connection(self, sock, kind == "tls", line_fault)
            with self.conn_lock:
                self.connections.add(conn)
            conn.thread.start()

    def _silent_line(self, sock):
        """A line taken by a silent line fault: read until the client goes, never answered."""
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
        with self.conn_lock:
            self.silent_lines.discard(sock)
        try:
            sock.close()
        except OSError:
            pass

    # -- sessions
    def new_session(self):
        with self.sessions_lock:
            n = self.next_session
            self.next_session += 1
            s = Session(n, self.o.settings["GatewayNodeId"])
            self.sessions[n] = s
            return s

    def drop_session(self, s, why="logoff"):
        """Ends a session; a session that was logged on leaves the event "session-end N why"."""
        with self.sessions_lock:
            known = self.sessions.pop(s.number, None) is s
            self.orphans.pop(s.number, None)
        if known and s.sql is not None:
            self.o.event("session-end %d %s" % (s.number, why))
        s.close()

    def application_connection(self, s):
        """The connection that serves the application session of bulk session s (its client
        attributes name it, AS=), or None; s's own connection for a session that names none."""
        st = s.rushfill
        facts = st.attrs if st is not None and st.function in (1, 2) else ""
        pairs = dict(p.split("=", 1) for p in (facts or "").split(";") if "=" in p)
        app = pairs.get("AS")
        if app is None or not app.isdigit():
            return s.owner
        with self.sessions_lock:
            a = self.sessions.get(int(app))
        return a.owner if a is not None else None

    MAX_ORPHANS = 256

    def orphan(self, s, by=None):
        """Keep a session whose socket was lost for a later Reassign, within a bound. Its open
        transaction stays open for the reconnect window (the database keeps a session it can
        reconnect as it was); past the window it is rolled back, and the first request after a
        reconnection fails with E_TX_LOST instead of running outside the transaction it belonged
        to."""
        with self.sessions_lock:
            if s.number not in self.sessions:
                return
            if by is not None:
                if s.owner is not by and s.owner is not None:
                    return   # the lost connection's session is served by a reconnection already
                s.owner = None
            self.orphans[s.number] = s
            s.orphaned += 1
            self.o.event("session-kept %d" % s.number)
            generation = s.orphaned
            evict = []
            while len(self.orphans) > self.MAX_ORPHANS:
                evict.append(self.orphans.popitem(last=False)[1])
            for e in evict:
                self.sessions.pop(e.number, None)
        for e in evict:
            self.o.event("session-end %d evicted" % e.number)
            e.close()
        if s.sql is None or not s.sql.open_transaction():
            return
        if self.o.reconnect_window <= 0:
            self.end_orphan_transaction(s, generation)
            return
        t = threading.Timer(self.o.reconnect_window, self.end_orphan_transaction, (s, generation))
        t.daemon = True
        t.start()

    def end_orphan_transaction(self, s, generation):
        """The reconnect window of an orphaned session has passed: its transaction is rolled back,
        unless the session was reconnected meanwhile."""
        with self.sessions_lock:
            if self.orphans.get(s.number) is not s or s.orphaned != generation or s.sql is None:
                return
            with s.lock:
                if s.db is None or not s.sql.open_transaction():
                    return
                try:
                    s.sql._rollback()
                except Exception:
                    return
                s.tx_lost = True
        self.o.event("tx-rolled-back %d" % s.number)

    RELEASE_WAIT = 1.0

    def wait_released(self, number, requester):
        """Wait (bounded) until no live connection serves the session any more: the old socket's
        loss may reach this server after the client has already reconnected. A session still
        served afterwards is reassigned all the same (the Reconnect checks the credentials)."""
        with self.sessions_lock:
            s = self.sessions.get(number)
        old = s.owner if s else None
        if old is None:
            return True
        if old is requester:
            return False
        old.thread.join(timeout=self.RELEASE_WAIT)
        return not old.thread.is_alive()

    def adopt(self, number, requester):
        with self.sessions_lock:
            self.orphans.pop(number, None)
            s = self.sessions.get(number)
            if s is not None:
                s.owner = requester
                self.o.event("session-resumed %d" % number)
            return s

    def new_lsn(self):
        with self.sessions_lock:
            n = self.next_lsn
            self.next_lsn += 1
            return n


class Connection:
    def __init__(self, server: Server, sock, tls: bool, line_fault=None):
        self.server, self.o = server, server.o
        self.raw_sock, self.tls = sock, tls
        self.transport = Transport(sock, self.o.faults, websocket=tls)
        self.line_fault = line_fault   # "drip" or "cut": a line fault (QM_LINE_FAULT) struck this line
        if line_fault == "drip":
            self.transport.drip = stepfault.DRIP_SECONDS
        self.session = None
        self.logged_on = False       # this connection has completed Connect or Reconnect
        self.send_lock = threading.Lock()
        self.worker = None
        self.elicitor = elicit.Elicitor(self)
        self.line_lost = False
        self.last_nonce = None       # nonce of the last message received on this connection
        self.stalled = False         # stall-body struck: nothing more is sent
        self.running = False         # a request runs and has not yet made its answer       # set once the connection's reading loop has ended
        self.hold_release = threading.Event()   # ends the hold of an answer (hold-answer switch)
        self.step_answer = None      # (request, action) of a step fault that strikes the answer
        self.ended_by_abort = False  # the last request's failure was an Abort's doing
        self.thread = threading.Thread(target=self.run, daemon=True, name="conn")

    # -- output
    def build(self, kind, request, parcels, protect=None, cd_parcels=(), session_number=None):
        """One response message; `protect` is (qop, confidentiality) to mirror a protected request."""
        body = b"".join(parcels)
        cd = wire.control_data(cd_parcels) if cd_parcels else b""
        s = self.session
        in_tx = 1 if (s and s.sql and s.sql.in_transaction()) else 0
        if s and self.o.faults.has("tx-stuck"):
            in_tx = 1
        number = session_number if session_number is not None else (s.number if s else 0)
        msg = wire.make_message(wire.CLASS_RESPONSE, kind, number, 0, request, body + cd,
                                kind_flags=in_tx, cd_len=len(cd))
        f = self.o.faults
        if protect is not None and f.get("clear-answer") == kind:
            self.server.log("fault: answer of kind %d sent in clear", kind)
            protect = None
        if protect is not None and protect[1] and f.get("unencrypted-answer") == kind:
            self.server.log("fault: answer of kind %d protected without confidentiality", kind)
            protect = (protect[0], 0)
        if protect is not None:
            token = s.mech.wrap(msg[24:], protect[0], protect[1])
            m = bytearray(msg[:24] + token)
            m[1] |= wire.CLASS_PROTECTED
            wire.set_body_len(m, len(m) - wire.HEADER_LEN)
            msg = bytes(m)
        return msg

    def send(self, kind, request, parcels, protect=None, cd_parcels=(), session_number=None):
        step = self.step_answer
        if step is not None and step[0] == request and kind in (wire.K_START, wire.K_CONTINUE, wire.K_ELICIT,
                                                                   wire.K_LOGOFF):
            self.step_answer = None
            if step[1] == "drop-after":   # the request ran, its answer is lost with the line
                recovery.drop_line(self.transport.sock)
                return
            if step[1] == "mute":   # the request ran; the line goes silent, then is lost
                with self.send_lock:
                    self.stalled = True
                self.o.event("mute %d" % request)
                threading.Thread(target=self._drop_later, args=(self.o.faults.get("step-faults") / 1000.0,),
                                 daemon=True, name="mute").start()
                return
            args = (step[1], kind, request, parcels, protect, cd_parcels, session_number)
            if threading.current_thread() is self.thread:
                args += (True,)
                # Answered on the reading thread (bulk statements, load rows): the answer is held or
                # dripped by a thread of its own, so that the line is still read and its loss ends
                # the session, and the hold, at once.
                self.worker = threading.Thread(target=self._send_stepped, args=args, daemon=True, name="step-answer")
                self.worker.start()
                return
            return self._send_stepped(*args)
        self._send_now(kind, request, parcels, protect, cd_parcels, session_number)

    def _send_stepped(self, action, kind, request, parcels, protect, cd_parcels, session_number, apart=False):
        """An answer a step fault holds or drips (`apart`: on a thread of its own, which the loss of
        the line ends quietly)."""
        try:
            if action == "drip":   # the answer goes out a byte at a time
                with self.send_lock:
                    msg = self.build(kind, request, parcels, protect, cd_parcels, session_number)
                    self.o.event("drip %d" % request)
                    return self.transport.send_message(msg, drip=stepfault.DRIP_SECONDS)
            if action.startswith("hold-body"):   # the answer goes out part way, the rest later
                with self.send_lock:
                    msg = self.build(kind, request, parcels, protect, cd_parcels, session_number)
                    at, seconds = stepfault.hold_body_point(action, msg, wire.HEADER_LEN, wire.parcel_len,
                                                            self.o.faults.get("step-faults"))

                    def held():
                        self.o.event("hold-body %d %d" % (request, at))
                        self.o.event("hold %d" % request)
                        self.hold_release.wait(seconds)   # an Abort, the line's loss or the stop ends it

                    return self.transport.send_message(msg, pause=(at, held))
            self.o.event("hold %d" % request)
            self.hold_release.wait(self.o.faults.get("step-faults") / 1000.0)
            self._send_now(kind, request, parcels, protect, cd_parcels, session_number)
        except (Closed, OSError):
            if not apart:
                raise

    def _drop_later(self, seconds):
        """The line of a muted answer is reset after `seconds` (or at the server's stop)."""
        self.server.stopping.wait(seconds)
        recovery.drop_line(self.transport.sock)

    def _send_now(self, kind, request, parcels, protect, cd_parcels, session_number):
        with self.send_lock:   # protection numbers messages: build and send in one step
            msg = self.build(kind, request, parcels, protect, cd_parcels, session_number)
            if self.stalled:
                return
            if self.o.faults.get("stall-body") == kind:
                self.stalled = True
                body = len(msg) - wire.HEADER_LEN
                self.server.log("fault: answer of kind %d stalls after %d of %d body bytes", kind, body // 2, body)
                return self.transport.send_message(msg, cut=wire.HEADER_LEN + body // 2)
            self.transport.send_message(msg)

    def fail(self, kind, request, code, text, protect=None, session_number=None):
        self.send(kind, request, [sql.failure_parcel(code, text, 1)], protect, session_number=session_number)

    def fail_request(self, kind, request, code, text, protect=None):
        """A request of the session that fails before (or outside) its statements: its transaction
        is ended as the session's mode says (sql.SqlSession.refused), and the failure told by a
        failure parcel, or by an error parcel when the transaction goes on (ANSI mode)."""
        s = self.session
        flavor = wire.PCLFAILURE
        if s is not None and s.sql is not None:
            with s.lock:
                flavor = s.sql.refused(code)
        self.send(kind, request, [sql.failure_parcel(code, text, 1, flavor)], protect)

    # -- main loop
    def run(self):
        try:
            if self.tls:
                self.raw_sock.settimeout(10)   # bounded TLS handshake; the upgrade clears it
                self.raw_sock = self.server.ssl_ctx.wrap_socket(self.raw_sock, server_side=True)
                self.transport.sock = self.raw_sock
                websocket_upgrade(self.raw_sock, self.o.faults)
            while not self.server.stopping.is_set():
                msg = self.transport.recv_message()
                self.handle(msg)
        except (Closed, ssl.SSLError, OSError):
            pass
        except wire.ProtocolError as e:
            self.server.log("protocol error: %s", e)
        except Exception as e:  # a fault of this server: drop the connection, keep serving others
            self.server.log("connection failed: %r", e)
            traceback.print_exc()
        finally:
            self.line_lost = True
            self.abort_running()   # a held answer has nowhere to go
            self.transport.close()
            s = self.session
            if s and s.sql:
                if s.rushfill is not None and s.rushfill.function in (1, 2):
                    # A bulk session (control, load, export) is never reconnected:
                    # its line closed, the session ends as if logged off.
                    try:
                        with s.lock:
                            s.sql._rollback()
                    except Exception:
                        pass
                    if s.owner is self:
                        s.owner = None
                    self.server.drop_session(s, "line")
                else:
                    # Kept for a reconnection, its open transaction with it (for the
                    # reconnect window, see Server.orphan), unless a reconnection has
                    # taken it over already.
                    self.server.orphan(s, self)
            elif s:
                self.server.drop_session(s)   # the logon never completed
            with self.server.conn_lock:
                self.server.connections.discard(self)

    def abort_running(self):
        """Interrupt the running request, if any, and wait (bounded) until it has answered (an answer
        held by a fault switch goes at once)."""
        self.hold_release.set()
        w = self.worker
        s = self.session
        if w and w.is_alive() and s and s.sql:
            s.sql.abort_event.set()
            # An interrupt reaches only a statement already running: repeat it until the request ends.
            deadline = time.monotonic() + 30
            while w.is_alive() and time.monotonic() < deadline:
                db = s.db
                if db:
                    db.interrupt()
                w.join(timeout=0.05)

    def handle(self, msg: bytes):
        h = wire.parse_header(msg)
        self.o.event("recv %s" % wire.KIND_NAMES.get(h.kind, h.kind))
        f = self.o.faults
        if self.line_fault == "cut" and h.kind == wire.K_CONNECT:
            self.transport.close(abortive=True)
            raise Closed("line fault: cut at the Connect message")
        if f.has("never-answer") and f.get("never-answer") in (0, h.kind):
            return
        for name in ("close-after-kind", "reset-after-kind"):
            if f.has(name) and f.get(name) == h.kind:
                self.transport.close(abortive=name.startswith("reset"))
                raise Closed("fault: closed after kind %d" % h.kind)
        protect = None
        if h.protected:
            s = self.session
            if not s or not s.mech or not s.mech.ready:
                self.fail(h.kind, h.request, E_PROTOCOL, "Protected message without agreed keys.")
                return
            try:
                clear, qop, conf = s.mech.unwrap(msg[24:])
            except qc.CryptoError as e:
                self.server.log("unwrap failed: %s", e)
                raise Closed("message protection failed: %s" % e)
            m = bytearray(msg[:24] + clear)
            m[1] &= 0x7F
            wire.set_body_len(m, len(m) - wire.HEADER_LEN)
            msg = bytes(m)
            h = wire.parse_header(msg)
            protect = (qop, conf)
        self.o.event("nonce %s %d" % (wire.KIND_NAMES.get(h.kind, h.kind), h.nonce))
        wrong = self.check_nonce(h)
        if wrong:
            return self.fail(h.kind, h.request, E_PROTOCOL, wrong, protect)
        end = len(msg)
        if h.cd_len:
            if h.cd_len > h.body_len:
                raise wire.ProtocolError("control-data length larger than the body")
            end -= h.cd_len
        kind = h.kind
        s = self.session
        if kind == wire.K_START and s and s.rushfill and s.rushfill.is_load and self.logged_on and \
                (self.tls or protect is not None or not self.protection_required()):
            if self.o.events:
                self.o.event("parcels Start %s" % ",".join(
                    str(p.flavor) for p in wire.split_parcels(msg, wire.HEADER_LEN, end)))
                if self.o.event_bodies:
                    self.o.event("load-body %s" % hashlib.sha256(bytes(msg[wire.HEADER_LEN:end])).hexdigest())
            return rushfillmod.on_data(self, h, msg, wire.HEADER_LEN, end, protect)   # rows of a bulk load
        parcels = wire.split_parcels(msg, wire.HEADER_LEN, end)
        if self.o.events:
            kind_name = wire.KIND_NAMES.get(kind, kind)
            self.o.event("parcels %s %s" % (kind_name, ",".join(str(p.flavor) for p in parcels)))
            if self.o.event_bodies and kind == wire.K_START:
                # The parcels' bytes as sent (control data aside), for tests that compare two requests.
                self.o.event("body %s" % hashlib.sha256(bytes(msg[wire.HEADER_LEN:end])).hexdigest())
            for p in parcels:
                if p.flavor == wire.PCLCLIENTATTRIBUTES:
                    self.o.event("attrs %s" % client_attribute_ids(p.body))
                    for aid, text in sorted(client_attribute_values(p.body).items()):
                        self.o.event("attr %d %s" % (aid, text.replace("\n", "\\n")))
            data = [p for p in parcels if p.flavor in DATA_PARCEL_FLAVORS]
            if data:
                crc = 0
                for p in data:
                    crc = zlib.crc32(struct.pack(">H", p.flavor) + bytes(p.body), crc)
                self.o.event("data %s %d %d %08x" % (kind_name, len(data), sum(len(p.body) for p in data), crc))
            if h.cd_len:
                self.record_control_data(kind_name, wire.split_parcels(msg, end, len(msg)))
        if kind == wire.K_CONFIG:
            return self.on_config(h, parcels)
        if kind in (wire.K_ASSIGN, wire.K_REASSIGN):
            return self.on_assign(h, parcels)
        if kind == wire.K_SSO:
            return self.on_sso(h, parcels)
        if kind in (wire.K_CONNECT, wire.K_RECONNECT):
            return self.on_connect(h, parcels, protect)
        s = self.session
        if not s or not self.logged_on:
            return self.fail(kind, h.request, E_NO_SESSION, "The session is not logged on.", protect)
        if not self.tls and protect is None and self.protection_required():
            return self.fail(kind, h.request, sql.E_NOT_PROTECTED,
                             "The security policy requires protected requests.")
        if kind == wire.K_START:
            return self.on_start(h, parcels, protect)
        if kind == wire.K_CONTINUE:
            return self.on_continue(h, parcels, protect)
        if kind == wire.K_ABORT:
            return self.on_abort(h, parcels, protect)
        if kind == wire.K_ELICIT:
            return self.elicitor.deliver(h, parcels, protect)
        if kind == wire.K_ELICITSTARTRESP:
            return self.on_elicit_start_resp(h, msg, end, protect)
        if kind == wire.K_MESSAGERECEIVED:
            s.ack_pending = True
            return
        if kind == wire.K_LOGOFF:
            self.abort_running()   # the session ends: a request still running answers first
            if self.o.faults.has("step-faults"):
                self.step_strike(h, "LOGOFF", named_only=True)
            self.send(kind, h.request, [sql.success_parcel(0, sql.Result(0))], protect)
            self.server.drop_session(s)
            self.session = None
            return
        return self.fail(kind, h.request, E_PROTOCOL, "Unexpected message kind %d." % kind, protect)

    def check_nonce(self, h):
        """The nonce of every message follows the session's sequence: each message carries a larger
        one than the message before it on the connection. A Config may repeat the nonce before it (a
        connection tested with a Config, then logged on); a reconnection's Config and Reassign both
        carry the nonce the session had reached, never less than the last one received for it.
        Returns the complaint, or None."""
        n, last = h.nonce, self.last_nonce
        if h.kind == wire.K_CONFIG:
            ok = last is None or n >= last
        elif h.kind == wire.K_REASSIGN:
            with self.server.sessions_lock:
                s = self.server.sessions.get(h.session)
            ok = (last is None or n == last) and (s is None or n >= s.last_nonce)
            if not ok and s is not None and (last is None or n == last):
                return "Reassign nonce %d is below the session's last nonce %d." % (n, s.last_nonce)
        else:
            ok = last is None or n > last
        if not ok:
            return "Message nonce %d does not follow nonce %d." % (n, last)
        self.last_nonce = n
        if self.session is not None:
            self.session.last_nonce = n
        return None

    def protection_required(self):
        return self.o.faults.has("require-protection") or self.o.settings["SecurityPolicy"] != 0

    # -- logon
    def on_config(self, h, parcels):
        if self.o.faults.has("delay-handshake"):
            time.sleep(self.o.faults.get("delay-handshake") / 1000.0)
        if not parcels or parcels[0].flavor != wire.PCLCLIENTCONFIG:
            return self.fail(h.kind, h.request, E_PROTOCOL, "The Config message lacks its client configuration.")
        cfgmod.parse_client_config(parcels[0].body)
        settings = dict(self.o.settings)
        if self.protection_required():
            settings["SecurityPolicy"] = settings["SecurityPolicy"] or 1
        self.send(h.kind, h.request, self.maybe_malformed(h.kind, cfgmod.config_response_parcels(settings, self.tls)),
                  session_number=h.session)

    def on_assign(self, h, parcels):
        """Assign makes a new session; Reassign finds the session named in the header."""
        if self.logged_on:
            return self.fail(h.kind, h.request, E_PROTOCOL, "This connection is already logged on.")
        if len(parcels) < 2 or parcels[0].flavor != wire.PCLASSIGN or parcels[1].flavor != wire.PCLSSOREQ:
            return self.fail(h.kind, h.request, E_PROTOCOL, "The Assign message lacks its parcels.")
        if parcels[0].body != bytes(32):
            return self.fail(h.kind, h.request, E_PROTOCOL, "The Assign parcel must be 32 zero bytes.")
        if h.kind == wire.K_REASSIGN:
            self.server.wait_released(h.session, self)
            s = self.server.adopt(h.session, self)
            if s is None or s.sql is None:
                return self.fail(h.kind, h.request, E_NO_SESSION, "Session %d does not exist." % h.session,
                                 session_number=h.session)
        else:
            s = self.server.new_session()
        try:
            trip, tok = logon.sso_req(parcels[1].body)
            mech = self.acceptor(tok)
            out = mech.first_token(tok)
        except logon.CredentialsError as e:
            if h.kind == wire.K_ASSIGN:
                self.server.drop_session(s)
            else:
                self.server.orphan(s, self)
            return self.fail(h.kind, h.request, E_LOGON, str(e), session_number=s.number)
        except (logon.LogonError, qc.CryptoError, wire.ProtocolError) as e:
            if h.kind == wire.K_ASSIGN:
                self.server.drop_session(s)
            else:
                self.server.orphan(s, self)
            return self.fail(h.kind, h.request, E_HANDSHAKE, "Logon handshake failed: %s" % e,
                             session_number=s.number)
        s.mech = mech
        s.owner = self
        self.session = s
        out_parcels = [wire.parcel(wire.PCLASSIGNRSP, logon.assign_rsp_body(s.host_id))]
        if self.o.faults.get("no-sso-resp") != wire.K_ASSIGN:
            out_parcels.append(wire.parcel(wire.PCLSSORESP, logon.sso_resp_body(out)))
        self.send(h.kind, h.request, self.maybe_malformed(h.kind, out_parcels))

    def maybe_malformed(self, kind, parcels):
        """With the switch malformed-reply=kind: the last parcel claims more bytes than are left."""
        if self.o.faults.get("malformed-reply") != kind or not parcels:
            return parcels
        last = bytearray(parcels[-1])
        if last[0] & 0x80:
            struct.pack_into(">I", last, 4, 0x7FFFFFFF)
        else:
            struct.pack_into(">H", last, 2, 0xFFFF)
        return list(parcels[:-1]) + [bytes(last)]

    def acceptor(self, tok):
        """The server side of the mechanism that the first token's trailer names."""
        oid, _legacy, _n = logon.read_trailer(tok)
        name = oids.NAME_BY_OID.get(oid)
        if name not in self.offered_mechanisms():
            raise logon.LogonError("mechanism %s is not offered" % (name or oid))
        if name == "QMNEGO":
            # The negotiation picks among the offered mechanisms; each gets an acceptor of its own.
            def make(sub):
                return self.acceptor_by_name(sub) if sub in self.offered_mechanisms() and sub != "QMNEGO" else None
            return qmnegomod.QMNEGOServer(make, self.o.qmnego_select, self.o.faults)
        return self.acceptor_by_name(name)

    def offered_mechanisms(self):
        return [m.strip().upper() for m in self.o.settings["Mechanisms"].split(",")]

    def acceptor_by_name(self, name):
        st, f = self.o.settings, self.o.faults
        if name == "KRB5":
            return krb5mod.KRB5Server(self.o.krb5_caps)
        if name == "QM2":
            return logon.QM2Server(self.o.qm2_caps, self.o.qops, self.o.verify_dh, self.tls, bool(st["CIBypass"]),
                                   dh_group=qc.group(f.get("dh-group", 2048)))
        if name == "LDAP":
            return ldapmod.LDAPServer(self.o.ldap_users, self.o.ldap_caps, self.o.qops,
                                      f.get("ldap-props-length", 0))
        if name == "JWT":
            return jwtmod.JWTServer(self.o.jwt_verifier, self.o.jwt_caps, self.o.qops, self.tls,
                                    bool(st["CIBypass"]), confirm_bypass=not f.has("jwt-no-bypass"),
                                    header_form="le" if f.has("jwt-header-le") else "standard")
        raise logon.LogonError("mechanism %s has no server side here" % name)

    def on_sso(self, h, parcels):
        s = self.session
        if not s or not s.mech or self.logged_on:
            return self.fail(h.kind, h.request, E_NO_SESSION, "No logon in progress.")
        ssos = [p for p in parcels if p.flavor == wire.PCLSSOREQ]
        try:
            if len(ssos) != 1:
                raise logon.LogonError("the SSO message must hold one token")
            trip, tok = logon.sso_req(ssos[0].body)
            out = s.mech.next_token(tok)
        except logon.CredentialsError as e:
            return self.fail(h.kind, h.request, E_LOGON, str(e))
        except (logon.LogonError, wire.ProtocolError) as e:
            return self.fail(h.kind, h.request, E_HANDSHAKE, "Logon handshake failed: %s" % e)
        if self.o.faults.get("no-sso-resp") == wire.K_SSO:
            return self.send(h.kind, h.request, [])
        self.send(h.kind, h.request, [wire.parcel(wire.PCLSSORESP, logon.sso_resp_body(out))])

    def on_connect(self, h, parcels, protect):
        s = self.session
        reconnect = h.kind == wire.K_RECONNECT
        if not s or not s.mech or not s.mech.complete or self.logged_on or reconnect != (s.sql is not None):
            return self.fail(h.kind, h.request, E_NO_SESSION, "Connect without a completed logon handshake.")
        if not self.tls and protect is None:
            return self.fail(h.kind, h.request, E_HANDSHAKE, "The Connect message must be protected.")
        by = {}
        for p in parcels:
            by.setdefault(p.flavor, p)
        try:
            if wire.PCLLOGON not in by or wire.PCLSESSOPT not in by or wire.PCLCONNECT not in by:
                raise logon.LogonError("the Connect message lacks its parcels")
            user, password, _account = logon.parse_logon_text(by[wire.PCLLOGON].body.decode("utf-8"))
            opt = by[wire.PCLSESSOPT].body
            conn = wire.Reader(by[wire.PCLCONNECT].body)
            partition = conn.take(16).decode("utf-8", "replace").strip()
            lsn_req, function = conn.u32(), conn.u16()
        except (logon.LogonError, UnicodeDecodeError, wire.ProtocolError) as e:
            return self.fail(h.kind, h.request, E_PROTOCOL, "Malformed Connect message: %s" % e, protect)
        if len(opt) < 10:
            return self.fail(h.kind, h.request, E_PROTOCOL, "Session options too short.", protect)
        mech_user = getattr(s.mech, "user", None)
        if mech_user is not None:
            # The mechanism authenticated the user: the logon text names nobody (or the same user).
            if (user and user != mech_user) or password:
                return self.fail(h.kind, h.request, E_LOGON, "The UserId, Password or Account is invalid.", protect)
            user = mech_user
        elif self.o.users.get(user) != password:
            user = ""
        if not user or (reconnect and user != s.user):
            return self.fail(h.kind, h.request, E_LOGON, "The UserId, Password or Account is invalid.", protect)
        if reconnect:
            return self.on_reconnected(h, protect)
        mode = chr(opt[0])
        if mode == "D":
            mode = self.o.settings["DefaultTransactionSemantics"][:1] or "T"
        if mode not in ("A", "T"):
            return self.fail(h.kind, h.request, E_PROTOCOL, "Unknown transaction mode %r." % mode, protect)
        lsn = lsn_req or (self.server.new_lsn() if function else 0)
        refusal = rushdrainmod.on_logon(self.server, s, by, lsn)   # bulk-export control and export sessions
        if refusal:
            return self.fail(h.kind, h.request, refusal[0], refusal[1], protect)
        facts = client_attribute_values(by[wire.PCLCLIENTATTRIBUTES].body).get(30, "") \
            if wire.PCLCLIENTATTRIBUTES in by else ""
        if partition.upper() != "EXPORT":   # export sessions belong to the bulk-export module
            refused = self.server.rushfill.check_logon(function, lsn_req, facts)
            if refused:
                return self.fail(h.kind, h.request, refused[0], refused[1], protect)
        try:
            s.db = Database(self.server.db_path)
        except Exception as e:
            return self.fail(h.kind, h.request, E_HANDSHAKE, "Cannot open the database: %s" % e, protect)
        s.user = user
        s.sql = sql.SqlSession(s.db, self.o.settings, s.number, lsn, mode)
        s.sql.user = s.sql.database = user
        self.server.rushfill.attach(s, function, lsn, partition, facts)
        s.logged_on = self.logged_on = True
        self.o.event("session-begin %d %d %s" % (s.number, function, partition.strip().upper() or "-"))
        out = [sql.success_parcel(1, sql.Result(0))]
        if lsn:
            out.append(wire.parcel(wire.PCLLSN, struct.pack(">I", lsn)))
        cd = recovery.connect_control_data(self.o.faults)
        if self.protection_required():
            conf = self.o.faults.get("require-protection", 0) or 0
            cd.append(wire.parcel(wire.PCLSECURITYPOLICY, struct.pack(">BBHI", 1, 1 if conf else 0, 0,
                                                                       self.o.settings["PolicyQopLevel"])))
        self.send(h.kind, h.request, out, protect, cd)

    def on_reconnected(self, h, protect):
        """Reconnect answer followed by the session-status message (one WebSocket frame on TLS)."""
        s = self.session
        self.logged_on = True
        # Like every answer, the status message tells whether the session is in a transaction.
        in_tx = 1 if (s.sql.in_transaction() or self.o.faults.has("tx-stuck")) else 0
        status = wire.make_message(wire.CLASS_RESPONSE, wire.K_RECONNECT, s.number, 0, h.request,
                                   recovery.status_parcel(s, self.o.faults), kind_flags=in_tx)
        with self.send_lock:
            first = self.build(h.kind, h.request, [sql.success_parcel(1, sql.Result(0))], protect,
                               recovery.connect_control_data(self.o.faults))
            self.transport.send_message(first + status)

    # -- requests
    def record_control_data(self, kind_name, block):
        """Events for a control-data block: its flavors, and per OAuth token its scope and the
        verdict of the JWT verifier (the subject, or the reason it is refused)."""
        self.o.event("control %s %s" % (kind_name, ",".join(str(p.flavor) for p in block)))
        for p in block:
            if p.flavor != wire.PCLOAUTHTOKENS:
                continue
            for scope, token in oauth_token_pairs(p.body):
                try:
                    verdict = "sub=" + self.o.jwt_verifier(token)
                except logon.CredentialsError as e:
                    verdict = "refused " + str(e)
                self.o.event("oauth %s scope=%s %s" % (kind_name, scope, verdict))

    def on_start(self, h, parcels, protect):
        s = self.session
        if self.worker and self.worker.is_alive():
            self.worker.join()
        if parcels and parcels[0].flavor == wire.PCLMULTITSR:
            return procedures.on_pass(self, h, parcels, protect)
        if self.o.faults.has("step-faults") and self.step_fault(h, parcels, protect):
            return
        if rushdrainmod.serve(self, h, parcels, protect):   # bulk export: its statements and block requests
            return
        limit = 65104
        sink = None   # the data rows of an INSERT in sink mode
        sink_asked = False

        def take_data(raw, _params, body):
            nonlocal sink, sink_asked
            if not sink_asked:
                sink_asked = True
                if self.o.sink and sinkmod.matches(raw.decode("utf-8", "replace")):
                    sink = sinkmod.Sink()
            if sink is not None:
                sink.add(body)
            return sink is not None

        try:
            opts, raw, params, rows = sql.read_request(parcels, take_data)
            text = None if raw is None else raw.decode("utf-8", "replace")
            if sink is not None:
                sink.check(params)
        except sql.ty.EncodeError as e:
            return self.fail_request(h.kind, h.request, sql.E_BAD_DATA,
                                     "The format or data contains a bad character: %s" % e, protect)
        except wire.ProtocolError as e:
            return self.fail_request(h.kind, h.request, E_PROTOCOL, "Malformed request: %s" % e, protect)
        if text is None:
            return self.fail_request(h.kind, h.request, E_PROTOCOL, "The request has no text.", protect)
        limit = sql.response_limit(parcels, limit)
        if self.o.faults.has("slice"):
            limit = min(limit, self.o.faults.get("slice"))
        switch_text = self.switch_text(s, text)
        if self.server.drop_before.fires(switch_text):   # the line drops before the request runs
            self.transport.close(abortive=True)
            raise Closed("fault: dropped before executing request %d" % h.request)
        if s.pending and s.pending[0] != h.request:
            s.park(s.pending)   # its rows may still be asked for (a locator read in the middle of them)
        s.pending = None
        s.kept = None
        s.eliciting = None
        s.executed = False
        s.last_request = h.request
        if s.tx_lost:
            # The transaction this request belongs to was rolled back while the line was lost:
            # the request fails (and the session goes on outside a transaction).
            s.tx_lost = False
            parcels = [sql.failure_parcel(E_TX_LOST, "The request is aborted because its transaction was "
                                                     "rolled back when the session's connection was lost.", 1)]
            s.kept = (h.request, parcels, limit, h.kind)
            s.executed = True
            return self.send(h.kind, h.request, parcels, protect)
        if s.deadlocked:
            # Its transaction could not be put back after it stepped aside for a bulk load
            # (locks.py): rolled back, as the database breaks a deadlock.
            s.deadlocked = False
            with s.lock:
                s.sql._rollback()
            parcels = [sql.failure_parcel(sql.E_DEADLOCK, "Transaction ABORTed due to deadlock.", 1)]
            s.kept = (h.request, parcels, limit, h.kind)
            s.executed = True
            return self.send(h.kind, h.request, parcels, protect)
        if sink is not None:
            s.executed = True
            cursor = ParcelCursor(sink.parcels(opts, self.o.settings, s.sql.database))
            first = cursor.next_body(limit)
            s.pending = None if cursor.done() else (h.request, cursor, protect)
            return self._send_slice(h.kind, h.request, [first], protect, ack=self.o.faults.has("ack-request"))
        if self.server.replay and self.server.replay.matches(text):
            s.executed = True
            cursor = self.server.replay.cursor(text)
            first = cursor.next_body(limit)
            s.pending = None if cursor.done() else (h.request, cursor, protect)
            return self._send_slice(h.kind, h.request, [first], protect, ack=self.o.faults.has("ack-request"))
        s.sql.abort_event.clear()
        self.hold_release.clear()
        self.running = True
        self.worker = threading.Thread(target=self._execute, args=(h, opts, text, rows, limit, protect, switch_text),
                                       daemon=True, name="request")
        self.worker.start()

    def step_fault(self, h, parcels, protect):
        """Arms a run-time step fault (switch step-faults), or lets an armed one strike this request;
        True when the request was the arming statement, which is answered here."""
        s = self.session
        raw = next((p.body for p in parcels if p.flavor in (wire.PCLINDICREQ, wire.PCLREQUEST)), None)
        if raw is None:
            return False
        text = "RUSHDRAIN BLOCK" if hasattr(s, "rushdrain_export") and len(raw) in (4, 8) else \
            raw.decode("utf-8", "replace")
        if stepfault.is_arming(text) or stepfault.is_line_arming(text):
            try:
                (self.server.step_faults if stepfault.is_arming(text) else self.server.line_faults).arm(text)
            except ValueError as e:
                self.fail_request(h.kind, h.request, sql.E_SYNTAX, str(e), protect)
                return True
            self.send(h.kind, h.request, [sql.success_parcel(1, sql.Result(0)), wire.parcel(wire.PCLENDSTATEMENT),
                                          wire.parcel(wire.PCLENDREQUEST)], protect)
            return True
        return self.step_strike(h, text)

    def step_strike(self, h, text, named_only=False):
        """Lets an armed step fault strike this request (its text as the faults count it): the line
        dropped now (Closed), or its answer marked for the fault; False (the request goes on)."""
        s = self.session
        action = self.server.step_faults.strikes(text, named_only)
        if action is None:
            return False
        self.o.event("step-fault %s %d %s" % (action, s.number, stepfault.describe(text)))
        if action == "drop-app":
            app = self.server.application_connection(s)
            if app is not None and app is not self:
                recovery.drop_line(app.transport.sock)
                return False
            action = "drop-before"
        if action == "drop-before":
            self.transport.close(abortive=True)
            raise Closed("fault: step dropped before request %d" % h.request)
        self.hold_release.clear()
        self.step_answer = (h.request, action)
        return False

    @staticmethod
    def switch_text(s, text):
        """The text the request meets the drop and hold switches with: its own, and for the end of
        a transaction the markers an earlier request armed the session with (END_MARKER)."""
        stmts = [t for t in sql.split_statements(text) if sql.strip_comments(t)]
        kind = sql.classify(stmts[0])[0] if len(stmts) == 1 else ""
        out = text
        if s.end_marks and kind in ("ET", "COMMIT", "ROLLBACK"):
            out, s.end_marks = text + s.end_marks, None
        m = END_MARKER.search(text)
        if m:
            cut = recovery.CUT_MARKER.search(text)
            s.end_marks = " %s%s %s%s" % (recovery.DROP_MARKER, m.group(1) or "", HOLD_MARKER,
                                          " " + cut.group(0) if cut else "")
        return out

    def _execute(self, h, opts, text, rows, limit, protect, switch_text=None):
        switch_text = text if switch_text is None else switch_text
        s = self.session
        self.ended_by_abort = False
        try:
            results = elicit.serve(self, h, text, rows, protect)
            with s.lock:
                if results is None:
                    results = s.sql.run(text, rows, opts, 0)
                parcels = sql.response_parcels(results, opts, self.o.settings, s.sql.database,
                                               self.o.faults.get("stmt-status", 0))
        except sql.StatementFailure as e:
            # The statements' own failures were told by SqlSession.run how the transaction ended;
            # a failure outside them (an elicit exchange) ends it here, as the mode says.
            if not e.ended:
                with s.lock:
                    e.flavor = s.sql.refused(e.code)
            # Its failure is the Abort's doing: that answer is the Abort's too.
            self.ended_by_abort = e.code == sql.E_ABORTED and s.sql.abort_event.is_set()
            parcels = [sql.failure_parcel(e.code, e.text, e.statement or 1, e.flavor)]
        except Exception as e:  # never let a request kill the connection
            self.server.log("request failed: %r", e)
            with s.lock:
                flavor = s.sql.refused(sql.E_GENERIC)
            parcels = [sql.failure_parcel(sql.E_GENERIC, "Internal failure: %s" % e, 1, flavor)]
        self.running = False   # from here on the request answers by itself; an Abort gets its own answer
        if self.o.faults.has("unexpected-parcel"):
            parcels.insert(0, wire.parcel(self.o.faults.get("unexpected-parcel")))
        if s.eliciting:   # the line was lost while the request waited for client data
            return
        s.kept = (h.request, parcels, limit, h.kind)
        s.executed = True
        if self.server.drop_after.fires(switch_text):   # executed (and committed), the answer is lost
            m = recovery.CUT_MARKER.search(switch_text)
            cut = int(m.group(1)) if m else self.o.faults.get("cut-answer")
            if cut is not None:   # the line drops after the first bytes of the answer
                with self.send_lock:
                    msg = self.build(h.kind, h.request, [ParcelCursor(parcels).next_body(limit)], protect)
                    try:
                        self.transport.send_message(msg, cut=min(cut, len(msg)))
                    except Closed:
                        pass
            recovery.drop_line(self.transport.sock)
            return
        if self.o.faults.has("hold-answer") and HOLD_MARKER in switch_text:
            self.o.event("hold %d" % h.request)
            self.hold_release.wait(self.o.faults.get("hold-answer") / 1000.0)
        cursor = ParcelCursor(parcels)
        first = cursor.next_body(limit)
        s.pending = None if cursor.done() else (h.request, cursor, protect)
        try:
            self._send_slice(h.kind, h.request, [first], protect, ack=self.o.faults.has("ack-request"))
        except Closed:
            self.transport.close()

    def _send_slice(self, kind, request, body, protect, ack=False):
        cd = [wire.parcel(wire.PCLACKREQUESTED)] if ack else ()
        self.send(kind, request, body, protect, cd)

    def on_continue(self, h, parcels, protect):
        s = self.session
        if self.worker and self.worker.is_alive():
            self.worker.join()
        flavors = {p.flavor for p in parcels}
        if self.o.faults.has("step-faults"):
            self.step_strike(h, "CONTINUE CANCEL" if wire.PCLCANCEL in flavors else "CONTINUE", named_only=True)
        if (not s.pending or s.pending[0] != h.request) and h.request in s.parked:
            if s.pending:
                s.park(s.pending)
            s.pending = s.parked.pop(h.request)
        if wire.PCLCANCEL in flavors:
            if s.ack_pending:
                s.ack_pending = False   # the acknowledgement's own Continue: the response stays
            elif s.pending and s.pending[0] == h.request:
                s.pending = None
            return self.send(h.kind, h.request, [sql.success_parcel(0, sql.Result(0)),
                                                 wire.parcel(wire.PCLENDREQUEST)], protect)
        if not s.pending or s.pending[0] != h.request:
            return self.fail(h.kind, h.request, E_NO_SESSION,
                             "No response is pending for request %d." % h.request, protect)
        limit = sql.response_limit(parcels, 65104)
        if self.o.faults.has("slice"):
            limit = min(limit, self.o.faults.get("slice"))
        cursor = s.pending[1]
        body = cursor.next_body(limit)
        if cursor.done():
            s.pending = None
        self.send(h.kind, h.request, [body], protect)

    def on_elicit_start_resp(self, h, msg, end, protect):
        """After a reconnect: send again the kept answer of an executed request."""
        s = self.session
        if self.worker and self.worker.is_alive():
            self.worker.join()
        try:
            cd = wire.split_parcels(msg, end, len(msg))
        except wire.ProtocolError as e:
            return self.fail(h.kind, h.request, E_PROTOCOL, "Malformed control data: %s" % e, protect)
        if not recovery.is_elicit_start_resp(cd):
            return self.fail(h.kind, h.request, E_PROTOCOL, "ElicitStartResp without its control data.", protect)
        if s.eliciting and s.eliciting[0] == h.request and not (self.worker and self.worker.is_alive()):
            # the line was lost while the request waited for client data: ask again (an Elicit
            # message); the elicit exchange itself is over, the client answers with an abort
            return self.send(wire.K_ELICIT, h.request, [s.eliciting[1]], protect)
        if not s.kept or s.kept[0] != h.request:
            return self.fail(h.kind, h.request, E_NO_SESSION, "No answer is kept for request %d." % h.request,
                             protect)
        _, parcels, limit, kind = s.kept
        cursor = ParcelCursor(parcels)
        body = cursor.next_body(limit)
        s.pending = None if cursor.done() else (h.request, cursor, protect)
        self.send(kind, h.request, [body], protect)

    def on_abort(self, h, parcels, protect):
        s = self.session
        if self.worker and self.worker.is_alive() and not self.running:
            self.hold_release.set()
            self.worker.join()   # the answer is on its way: let it go out first
        w = self.worker
        if w and w.is_alive() and self.running:
            self.abort_running()
            if self.ended_by_abort or w.is_alive():
                return  # the interrupted request answers once: its failure answers the Abort too
            # The request ended by itself before the Abort could stop it: its
            # answer went out, and the Abort, which found nothing to end, is
            # answered on its own after it.
        # Only the request the Abort names ends: the unfinished answers of the
        # session's other open requests stay.
        if s.pending and s.pending[0] == h.request:
            s.pending = None
        s.parked.pop(h.request, None)
        if s.eliciting and s.eliciting[0] == h.request:   # the abort that ends a lost elicit exchange
            s.eliciting = None
            return self.fail(h.kind, h.request, sql.E_ABORTED, "The request was aborted.", protect)
        self.send(h.kind, h.request, [sql.success_parcel(0, sql.Result(0))], protect)


class ParcelCursor:
    """The rest of a response: whole parcels handed out by the size each Continue asks for."""

    def __init__(self, parcels):
        self.parcels, self.pos = parcels, 0

    def next_body(self, limit):
        out, size = [], 0
        while self.pos < len(self.parcels):
            p = self.parcels[self.pos]
            if out and size + len(p) > limit:
                break
            out.append(p)
            size += len(p)
            self.pos += 1
        return b"".join(out)

    def done(self):
        return self.pos >= len(self.parcels)
