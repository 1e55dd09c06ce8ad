#!/usr/bin/env python3
"""The waits and the files of a connect, through the generic C family ("hw",
driven through ctypes) against the simulated server that with_server.sh
started and against silent peers of its own on loopback:

    connhost.py <path of libquelmarksql.so> steps|files|log|sweep-steps|sweep-files|sweep-log [rounds]

steps: logon_timeout bounds every step of the connect: a TLS handshake with
a peer that accepts and never sends, a proxy that never answers CONNECT
(each 317 after about logon_timeout, not after connect_timeout's attempts);
a connect_timeout shorter than what is left still ends each attempt (444).

files: the files a connect opens from its parameters: sslca naming a FIFO,
a device or a folder, sslcapath holding a FIFO, are refused at once; a
symbolic link to the CA file serves; a parameter holding a NUL byte is
refused with its name (sslca, code_append_file and any other).

log: 8 threads connect at once with hex dumps on (log bit 4), standard
output a pipe read slowly: every line comes whole (a dump is written in
more than one piece by a pipe, and no other thread's line may come
between).

sweep-steps, sweep-files and sweep-log run the same cases and more (every sslmode that
tries TLS, a revocation responder that never answers, the credential files)
`rounds` times each and print counts; they are run by hand
(tests/hosts/connect_sweep.sh).

Exit status 0 when every check passed, 1 otherwise."""
import ctypes as C
import json
import os
import re
import resource
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

lib = C.CDLL(sys.argv[1])
u64, vp, cp = C.c_uint64, C.c_void_p, C.c_char_p
P = C.POINTER
hwCreateConnection = lib.hwCreateConnection
hwCreateConnection.argtypes = [u64, cp, cp, P(vp), P(u64)]
hwCreateConnection.restype = None
hwCloseConnection = lib.hwCloseConnection
hwCloseConnection.argtypes = [u64, u64, P(vp)]
hwCloseConnection.restype = None
hwFreePointer = lib.hwFreePointer
hwFreePointer.argtypes = [u64, vp]
hwFreePointer.restype = None

failures = 0
HOST = os.environ.get("QM_SERVER_HOST", "127.0.0.1")
TLS_PORT = os.environ.get("QM_SERVER_TLS_PORT", "443")
CA = os.environ.get("QM_SERVER_CA", "")
USER = os.environ.get("QM_SERVER_USER", "u")
PASSWORD = os.environ.get("QM_SERVER_PASSWORD", "p")


def check(cond, what):
    global failures
    if not cond:
        failures += 1
        print("FAIL:", what, flush=True)
    return cond


def take_text(p):
    if not p.value:
        return None
    s = C.string_at(p.value).decode("utf-8", "replace")
    hwFreePointer(0, p)
    return s


def connect(**params):
    """(error text or None, seconds taken); a session made is closed."""
    base = {"host": HOST, "user": USER, "password": PASSWORD, "cop": "false", "connect_failure_ttl": "0"}
    base.update(params)
    e, h = vp(), u64(0)
    t0 = time.monotonic()
    hwCreateConnection(0, b"", json.dumps(base).encode(), C.byref(e), C.byref(h))
    took = time.monotonic() - t0
    err = take_text(e)
    if err is None and h.value:
        e2 = vp()
        hwCloseConnection(0, h.value, C.byref(e2))
        take_text(e2)
    return err, took


def code(err):
    m = re.search(r"\[Error (\d+)\]", err or "")
    return int(m.group(1)) if m else None


def first_line(err):
    return (err or "").split("\n", 1)[0][:300]


class SilentPeer:
    """Accepts connections on loopback and never sends a byte."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.accepted = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.1)
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            self.held.append(c)

    def close(self):
        self.stop = True
        self.thread.join()
        for c in self.held:
            c.close()
        self.sock.close()


# ---- the steps of a connect against silent peers ----

def step_cases(tls_port):
    """(name, parameters, wanted code, most seconds) of each step."""
    cases = []
    for mode in ("REQUIRE", "PREFER"):
        cases.append(("TLS handshake, sslmode=%s" % mode,
                      lambda p, mode=mode: {"https_port": str(p), "dbs_port": str(p + 1 if p < 65535 else p - 1),
                                            "sslmode": mode, "logon_timeout": "2"}, 317, 4.0))
    cases.append(("proxy CONNECT",
                  lambda p: {"https_port": tls_port, "sslmode": "REQUIRE", "logon_timeout": "2",
                             "https_proxy": "http://127.0.0.1:%d" % p, "proxy_bypass_hosts": "none.invalid"},
                  317, 4.0))
    cases.append(("TLS handshake, connect_timeout=1000 within logon_timeout=30",
                  lambda p: {"https_port": str(p), "sslmode": "REQUIRE", "logon_timeout": "30",
                             "connect_timeout": "1000", "https_retry": "0"}, 444, 2.5))
    cases.append(("proxy CONNECT, connect_timeout=1000 within logon_timeout=30",
                  lambda p: {"https_port": tls_port, "sslmode": "REQUIRE", "logon_timeout": "30",
                             "connect_timeout": "1000", "https_retry": "0",
                             "https_proxy": "http://127.0.0.1:%d" % p, "proxy_bypass_hosts": "none.invalid"},
                  444, 2.5))
    return cases


def run_steps(rounds, sweep):
    tls_port = TLS_PORT
    cases = step_cases(tls_port)
    if sweep:
        cases += sweep_step_cases(tls_port)
    for name, make, want, most, *port in cases:
        ok, took_most = 0, 0.0
        for _ in range(rounds):
            peer = SilentPeer(*port)
            try:
                err, took = connect(**make(peer.port))
            finally:
                peer.close()
            took_most = max(took_most, took)
            good = check(code(err) == want and took < most and peer.accepted > 0,
                         "%s: %.1f s, %d connection(s) to the silent peer, %s (wanted %d within %.1f s)" %
                         (name, took, peer.accepted, first_line(err), want, most))
            ok += good
        if sweep:
            print("steps: %s: %d of %d ended with %d, the longest after %.1f s" % (name, ok, rounds, want, took_most),
                  flush=True)


def sweep_step_cases(tls_port):
    """The sweep's further steps: plain TCP, every sslmode that tries TLS, a
    revocation responder that never answers."""
    cases = [("TCP logon, sslmode=DISABLE",
              lambda p: {"dbs_port": str(p), "sslmode": "DISABLE", "logon_timeout": "2"}, 317, 4.0),
             ("TLS handshake, sslmode=ALLOW",
              lambda p: {"https_port": str(p), "dbs_port": str(p + 1 if p < 65535 else p - 1), "sslmode": "ALLOW",
                         "logon_timeout": "2"}, 317, 4.0)]
    for mode in ("VERIFY-CA", "VERIFY-FULL"):
        cases.append(("TLS handshake, sslmode=%s" % mode,
                      lambda p, mode=mode: {"https_port": str(p), "sslmode": mode, "sslca": CA,
                                            "logon_timeout": "2"}, 317, 4.0))
    responder = os.environ.get("QM_RESPONDER_PORT")
    if responder:
        # The server's certificate names an OCSP responder and a CRL
        # distribution point on this port, where the silent peer listens
        # (connect_sweep.sh makes the certificate and starts the server with it).
        ca = os.environ.get("QM_RESPONDER_CA", CA)
        for kind, other in (("sslocsp", "sslcrl"), ("sslcrl", "sslocsp")):
            cases.append(("revocation check (%s) with a silent responder" % kind,
                          lambda p, kind=kind, other=other: {"https_port": TLS_PORT, "sslmode": "VERIFY-FULL",
                                                             "sslca": ca, kind: "true", other: "false",
                                                             "logon_timeout": "2"},
                          317, 4.0, int(responder)))
    return cases


# ---- the files a connect opens ----

class FifoRescue:
    """Opens the FIFO's other end after a few seconds, so that a connect
    blocked in its open comes back (and fails the check) instead of hanging."""

    def __init__(self, path):
        self.path, self.rescued, self.done = path, False, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        if self.done.wait(5):
            return
        self.rescued = True
        try:
            os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # nobody has it open for reading

    def finish(self):
        self.done.set()
        self.thread.join()
        return self.rescued


def file_cases(d):
    fifo = os.path.join(d, "ca.pem.fifo")
    os.mkfifo(fifo)
    capath = os.path.join(d, "capath")
    os.mkdir(capath)
    os.mkfifo(os.path.join(capath, "a.pem"))
    link = os.path.join(d, "ca-link.pem")
    os.symlink(CA, link)
    tls = {"https_port": TLS_PORT, "sslmode": "VERIFY-FULL", "connect_timeout": "5000", "logon_timeout": "10"}
    nul = "\u0000"
    return fifo, [
        # name, parameters, wanted: None (connects) or (code or None, text the error holds)
        ("sslca: the CA file", dict(tls, sslca=CA), None),
        ("sslca: a symbolic link to the CA file", dict(tls, sslca=link), None),
        ("sslca: a FIFO", dict(tls, sslca=fifo), (None, "open %s: not a regular file" % fifo)),
        ("sslcapath: a folder holding a FIFO a.pem", dict(tls, sslcapath=capath),
         (None, "open %s/a.pem: not a regular file" % capath)),
        ("sslca: /dev/zero", dict(tls, sslca="/dev/zero"), (None, "open /dev/zero: not a regular file")),
        ("sslca: a folder", dict(tls, sslca=d), (None, "is a directory")),
        ("sslca: a NUL byte", dict(tls, sslca=CA + nul + ".ignored"),
         (None, 'connection parameter "sslca" holds a NUL character')),
        ("code_append_file: a NUL byte", dict(tls, sslca=CA, code_append_file=os.path.join(d, "nul.txt") + nul + ".x"),
         (None, 'connection parameter "code_append_file" holds a NUL character')),
        ("database: a NUL byte", dict(tls, sslca=CA, database="db" + nul),
         (None, 'connection parameter "database" holds a NUL character')),
    ]


def run_files(rounds, sweep, d):
    fifo, cases = file_cases(d)
    if sweep:
        cases += sweep_file_cases(d)
    # A device read without end must not take the machine's memory with it.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, hard))
    for name, params, want in cases:
        ok, took_most = 0, 0.0
        for _ in range(rounds):
            fifos = (fifo, os.path.join(d, "capath", "a.pem"), os.path.join(d, "cred-fifo.pem"))
            rescues = [FifoRescue(p) for p in fifos]
            err, took = connect(**params)
            rescued = [r.finish() for r in rescues]
            took_most = max(took_most, took)
            if want is None:
                good = check(err is None, "%s: %s" % (name, first_line(err)))
            else:
                good = check(err is not None and want[1] in err and took < 3 and not any(rescued),
                             "%s: %.1f s%s, %s (wanted an error holding %r at once)" %
                             (name, took, ", the open waited" if any(rescued) else "", first_line(err), want[1]))
            ok += good
        if sweep:
            print("files: %s: %d of %d as wanted, the longest after %.1f s" % (name, ok, rounds, took_most), flush=True)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    check(not os.path.exists(os.path.join(d, "nul.txt")), "a NUL byte cut the name of code_append_file")


def sweep_file_cases(d):
    """The other file-path parameters: the JWT signing key and certificate
    files (logmech BEARER) and the encrypted-password key and password files,
    each given a FIFO, a device, a folder, a symbolic link to a FIFO and a
    NUL byte."""
    # (A key file's name ends in .pem or .jwk.)
    fifo = os.path.join(d, "cred-fifo.pem")
    os.mkfifo(fifo)
    link = os.path.join(d, "cred-link.pem")
    os.symlink(fifo, link)
    device = os.path.join(d, "zero.pem")
    os.symlink("/dev/zero", device)
    folder = os.path.join(d, "folder.pem")
    os.mkdir(folder)
    key = os.path.join(d, "key.pem")
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
    plain = {"dbs_port": os.environ.get("QM_SERVER_PORT", "1025"), "sslmode": "DISABLE", "logon_timeout": "10"}
    bearer = dict(plain, logmech="BEARER", user="", password="", oidc_metadata="https://127.0.0.1:9/m",
                  oidc_clientid="c")
    out = []
    for kind, path in (("a FIFO", fifo), ("a device", device), ("a folder", folder),
                       ("a symbolic link to a FIFO", link), ("a NUL byte", os.path.join(d, "k.pem") + "\u0000.x")):
        want = (None, "NUL character" if "NUL" in kind else "open ")
        out.append(("password: ENCRYPTED_PASSWORD key file, %s" % kind,
                    dict(plain, password="ENCRYPTED_PASSWORD(file:%s,file:%s)" % (path, path)), want))
        out.append(("jws_private_key: %s" % kind, dict(bearer, jws_private_key=path), want))
        out.append(("jws_cert: %s" % kind, dict(bearer, jws_private_key=key, jws_cert=path), want))
    return out


# ---- log lines written by threads at once ----

LINE = re.compile(r"^\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[[^\]]*\] (HWSQL|QUELGSS|HUBWIRE)-"
                  r"(TRACE|DEBUG|TIMING|DUMP) \S+:\d+ ")
STAMP = re.compile(r"\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[")
DUMP = re.compile(r"^([0-9a-f]{8})  ((?:[0-9a-f]{2} |   ){8}) ((?:[0-9a-f]{2} |   ){8}) \|[ -~]{1,16}\|$")


def log_child(rounds):
    """8 threads connect at once with hex dumps on (log bit 4); the lines go
    to standard output, which the parent reads slowly through a pipe."""
    params = {"host": HOST, "dbs_port": os.environ.get("QM_SERVER_PORT", "1025"), "user": USER,
              "password": PASSWORD, "sslmode": "DISABLE", "cop": "false", "log": "4"}

    def work():
        for _ in range(rounds):
            e, h = vp(), u64(0)
            hwCreateConnection(4, b"", json.dumps(params).encode(), C.byref(e), C.byref(h))
            if take_text(e) is None:
                e2 = vp()
                hwCloseConnection(4, h.value, C.byref(e2))
                take_text(e2)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 0


def run_log(rounds, sweep):
    """Every line the children wrote is whole: a log line with one time
    stamp at its start, or a line of a hex dump that follows its title or
    the dump line before it."""
    for _ in range(rounds):
        child = subprocess.Popen([sys.executable, __file__, sys.argv[1], "log-child", "4"], stdout=subprocess.PIPE)
        chunks = []
        while True:
            b = child.stdout.read1(1024)
            if not b:
                break
            chunks.append(b)
            time.sleep(0.0005)  # a slow reader: the pipe fills, long writes go in pieces
        child.wait()
        text = b"".join(chunks).decode("utf-8", "replace")
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        cut, dumps, prev = [], 0, None
        for i, line in enumerate(lines):
            m = DUMP.match(line)
            if m:
                off = int(m.group(1), 16)
                dumps += 1
                if (off == 0 and prev != "title") or (off != 0 and prev != off - 16):
                    cut.append(i)
                prev = off
            elif LINE.match(line) and len(STAMP.findall(line)) == 1:
                prev = "title"
            else:
                cut.append(i)
                prev = None
        check(child.returncode == 0, "the logging child ended with %d" % child.returncode)
        check(dumps > 1000, "only %d dump lines were written" % dumps)
        check(not cut, "%d of %d lines are not whole, the first: %r" % (len(cut), len(lines),
                                                                       lines[cut[0]][:200] if cut else ""))
        if sweep:
            print("log: %d lines (%d of them dump lines) from 8 threads, %d not whole" % (len(lines), dumps, len(cut)),
                  flush=True)


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    part = sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    sweep = part.startswith("sweep-")
    if part == "log-child":
        return log_child(rounds)
    with tempfile.TemporaryDirectory(prefix="qm-connhost.") as d:
        if part.endswith("log"):
            run_log(rounds, sweep)
        elif part.endswith("steps"):
            run_steps(rounds, sweep)
        elif part.endswith("files"):
            run_files(rounds, sweep, d)
        else:
            print(__doc__)
            return 2
    return 1 if failures else 0


sys.exit(main())
