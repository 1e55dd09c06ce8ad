#!/usr/bin/env python3
"""Token mode through a host family, against the real OpenID Connect provider
(the npm oidc-provider of tests/quelmarksql/idp/oidc), a small HTTPS service
whose certificate the test CA signed, and one with a self-signed certificate
for another name (tests/quelmarksql/idp/scripted_peer.py).

    tokenhost.py FAMILY HOST-COMMAND...

FAMILY is c, rust, node, r or odbc:LIBRARY (the driver then registered with
unixODBC in a temporary folder). HOST-COMMAND runs the steps given after it
and prints one line each (tokenhost.c, rusthost.sh LIB token,
node/tokenhost.js, tokenhost.R or tokenodbc.c): "C:<parameters>" connects
(an ODBC host gets a connection string) and prints CONNECTED or ERR;
"Z:<request>" and "N:<request>" are the family's two ways to run a request
without bind values (the Rust family's "[]" and "null"; Node.js
synchronous and asynchronous; ODBC SQLExecDirect and SQLPrepare with
SQLExecute; the C and R families have one form, the block "Z"),
"B:<request>" runs one with an integer bind value; each prints OK <hex>,
ROW <row JSON> or ERR. "P:" pings (PING <status>); for ODBC "I:" asks
SQLGetInfo (INFO ...) and "T:" ends transactions with SQLEndTran.

Checked: both token-mode directives each way, and the connection still
serving after them; on a session without a database (host "-none") a
request with a bind value, a ping that finds it alive, and requests and
calls that need the database refused with 579 without ending the session;
the bearer token sent to the verified service, never to the self-signed one
unless oidc_sslmode is lowered on purpose; a device-code message file that
is a symbolic link or a FIFO failing the logon at once, the link's target
untouched; a browser logon whose listener first gets a silent connection,
another path and a forged redirect, then the browser's redirect; a web
request to a service that never answers ended by request_timeout (317)
and, where the family can cancel from another thread ("K:"), by the cancel
(530), the session serving on; an answer body over 64 MiB refused with 578;
a hostile provider (a scripted one) whose discovery documents and answers
carry control characters, bidirectional overrides, a raw 0xFF byte and long
texts: its texts reach the error texts and the log (at level 15) escaped
and capped, nothing raw, no forged line.

Exit status 0 when every check passed, 1 on the first failure, 77 when a
peer is missing (1 with QM_REQUIRE_PEERS=1)."""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
IDP = os.path.join(HERE, "..", "quelmarksql", "idp")
OIDC = os.path.join(IDP, "oidc")


def missing(what):
    sys.exit(subprocess.call([os.path.join(HERE, "missing_peer.sh"), what]))


def fail(what):
    print("FAIL: " + what, flush=True)
    sys.exit(1)


def check(cond, what):
    if not cond:
        fail(what)


class Peer:
    """A peer program that prints LISTENING port=N when ready."""

    def __init__(self, argv, out, cwd=None):
        self.out = out
        self.proc = subprocess.Popen(argv, stdout=open(out, "w"), stderr=subprocess.STDOUT, cwd=cwd)
        self.port = 0
        for _ in range(600):  # up to 60 s on a busy machine
            m = re.search(r"LISTENING port=([0-9]+)", self.output())
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        fail("peer did not start: %s\n%s" % (" ".join(argv), self.output()))

    def output(self):
        with open(self.out) as f:
            return f.read()

    def requests(self):
        out = []
        for line in self.output().splitlines():
            if line.startswith("REQUEST "):
                out.append(json.loads(line[8:]))
        return out

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run(cmd, what):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    ca, cakey = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    cert, key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")
    other, otherkey = os.path.join(d, "other.pem"), os.path.join(d, "other.key")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout %s -out %s -subj /CN=QuelmarkTestCA -days 2"
        % (cakey, ca), "CA")
    run("openssl req -newkey rsa:2048 -nodes -keyout %s -out %s/server.csr -subj /CN=localhost" % (key, d), "key")
    run("openssl x509 -req -in %s/server.csr -CA %s -CAkey %s -CAcreateserial -days 2 -extfile %s/ext.cnf -out %s"
        % (d, ca, cakey, d, cert), "certificate")
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout %s -out %s -subj /CN=other.invalid "
        "-addext subjectAltName=DNS:other.invalid -days 2" % (otherkey, other), "self-signed certificate")
    return ca, cert, key, other, otherkey


def jwt_payload(token):
    part = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def odbc_connection_string(params):
    """An ODBC host's connection string for the parameters (each value in
    braces, a "}" doubled)."""
    return "DRIVER={QuelmarkToken};" + ";".join("%s={%s}" % (k, v.replace("}", "}}")) for k, v in params.items())


def main():
    family, host = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 2 else (None, [])
    driver = None
    if family and family.startswith("odbc:"):
        family, driver = "odbc", family[5:]
    if family not in FAMILY_STEPS or not host:
        sys.exit("usage: tokenhost.py c|rust|node|r|odbc:LIBRARY HOST-COMMAND...")
    if not os.path.exists(os.path.join(OIDC, "node_modules", "oidc-provider", "package.json")):
        missing("oidc-provider is not installed (scripts/setup.sh runs npm ci in %s)" % OIDC)
    for tool in ("node", "openssl", host[0]) + (("odbcinst",) if driver else ()):
        if shutil.which(tool) is None:
            missing(tool + " is not installed")

    with tempfile.TemporaryDirectory(prefix="qm-tokenhost.") as d:
        if driver:
            # The driver registered in a folder of its own, as an
            # application's administrator does.
            with open(os.path.join(d, "odbcinst.ini"), "w") as f:
                f.write("[QuelmarkToken]\nDescription = Quelmark ODBC driver under test\nDriver = %s\n" % driver)
            open(os.path.join(d, "odbc.ini"), "w").close()
            os.environ.update(ODBCSYSINI=d, ODBCINI=os.path.join(d, "odbc.ini"))
            for name in ("QUELMARK_ODBC_LOG", "ODBCINSTLIB"):
                os.environ.pop(name, None)
        ca, cert, key, other, otherkey = make_certs(d)
        config = {
            "interactive": True,
            "clients": [
                {"client_id": "token-client", "grant_types": ["password", "refresh_token"], "redirect_uris": [],
                 "response_types": [], "token_endpoint_auth_method": "none"},
                {"client_id": "device-client", "grant_types": ["urn:ietf:params:oauth:grant-type:device_code"],
                 "response_types": [], "redirect_uris": [], "token_endpoint_auth_method": "none"},
                {"client_id": "browser-client", "application_type": "native",
                 "grant_types": ["authorization_code", "refresh_token"], "response_types": ["code"],
                 "redirect_uris": ["http://127.0.0.1/openid-callback"], "token_endpoint_auth_method": "none"},
            ],
            "accounts": {"grace@example.com": {"password": "gr4ce pw", "email": "grace@example.com"},
                         "erin@example.com": {"password": "unused", "email": "erin@example.com"}},
        }
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(config, f)
        with open(os.path.join(d, "service.json"), "w") as f:
            json.dump({"/svc/echo": [{"body": "$ECHO"}], "/svc/hang": [{"hang": True}],
                       "/svc/huge": [{"fill": [65, 64 * 1024 * 1024 + 1]}]}, f)
        with open(os.path.join(d, "hostile.json"), "w") as f:
            json.dump(hostile_script(), f)
        peers = []
        try:
            provider = Peer(["node", os.path.join(OIDC, "provider.js"), "--cert", cert, "--key", key, "--config",
                             os.path.join(d, "config.json")], os.path.join(d, "provider.out"), cwd=OIDC)
            peers.append(provider)
            script = [sys.executable, os.path.join(IDP, "scripted_peer.py"), "--script",
                      os.path.join(d, "service.json")]
            service = Peer(script + ["--cert", cert, "--key", key], os.path.join(d, "service.out"))
            peers.append(service)
            untrusted = Peer(script + ["--cert", other, "--key", otherkey], os.path.join(d, "untrusted.out"))
            peers.append(untrusted)
            hostile = Peer([sys.executable, os.path.join(IDP, "scripted_peer.py"), "--script",
                            os.path.join(d, "hostile.json"), "--cert", cert, "--key", key],
                           os.path.join(d, "hostile.out"))
            peers.append(hostile)
            checks(host, family, d, ca, provider, service, untrusted, hostile)
        finally:
            for p in peers:
                p.stop()
    print("tokenhost: all checks passed")


# Texts of a hostile provider: a token endpoint with an escape sequence, a
# line break that would forge a line, and 5,000 bytes more; one whose path
# holds C1 controls and a right-to-left override; a discovery document with
# a raw 0xFF byte; and a device-code provider whose device endpoint holds a
# C1 control and whose poll answer's error holds controls and 1 MiB.
FORGED = "\x1b[31m\r\nInjected: x" + "A" * 5000
POLL_ERROR = "\x1b\x07\r\nInjected: y\u009b" + "B" * (1 << 20)


def hostile_script():
    def doc(members):
        return [{"body": json.dumps(members)}]
    device = {"device_code": "d", "user_code": "U", "verification_uri": "$BASE/v", "interval": 0,
              "expires_in": 600}
    return {
        "/crlf/.well-known/openid-configuration": doc({"token_endpoint": "$BASE/token" + FORGED}),
        "/c1/.well-known/openid-configuration": doc({"token_endpoint": "$BASE/tok\u009ben\u0085\u202ex"}),
        "/ff/.well-known/openid-configuration": [{"body64": base64.b64encode(
            b'{"token_endpoint": "https://localhost/\xff"}').decode()}],
        "/code/.well-known/openid-configuration": doc({"device_authorization_endpoint": "$BASE/dev\u009bice",
                                                       "token_endpoint": "$BASE/code/token"}),
        "/dev%C2%9Bice": doc(device),
        "/code/token": [{"status": 400, "body": json.dumps({"error": POLL_ERROR})}],
    }


PROVIDE = "{fn quelmark_nativesql}{fn quelmark_provide(token)}"
WEB = "{fn quelmark_nativesql}{fn quelmark_web_service(GET, %s)}"
# A request that needs the database, which a session without one refuses
# (579) and outlives.
NEEDS_DATABASE = "select 1"

# The steps each family runs besides the common ones on a session without a
# database: a request with a bind value; a ping, which finds the session
# alive; requests that need the database, refused; and for ODBC the
# information calls that ask the database and the ends of transactions.
FAMILY_STEPS = {
    "c": "BPZNK",
    "r": "BPZN",
    "node": "BPZNK",
    "rust": "",
    "odbc": "BIZNTK",
}


def checks(host, family, d, ca, provider, service, untrusted, hostile):
    issuer = "https://localhost:%d" % provider.port
    svc = "https://localhost:%d/svc/" % service.port
    bad = "https://localhost:%d/svc/" % untrusted.port
    # Neither sslmode nor oidc_sslmode: the bearer token's peer is verified
    # in full all the same.
    base = {"host": "-none", "ws_endpoint": svc, "sslca": ca, "sslocsp": "false", "cop": "false",
            "oidc_metadata": issuer, "oidc_cache_size": "0"}
    ropc = dict(base, logmech="ROPC", user="grace@example.com", password="gr4ce pw", oidc_clientid="token-client",
                oidc_scope="openid sql.read")
    victim = os.path.join(d, "victim.txt")
    with open(victim, "w") as f:
        f.write("kept\n")
    os.symlink(victim, os.path.join(d, "code-link"))
    os.mkfifo(os.path.join(d, "code-fifo"))
    code = dict(base, logmech="CODE", oidc_clientid="device-client", oidc_scope="openid")
    browser = dict(base, logmech="BROWSER", user="erin@example.com", oidc_clientid="browser-client",
                   oidc_scope="openid sql.read", browser_timeout="60",
                   browser="/usr/bin/python3 %s --ca %s --login erin@example.com --stray PLACEHOLDER"
                   % (os.path.join(IDP, "browser_user.py"), ca))

    def value(line, what):
        check(line.startswith("OK ") or line.startswith("ROW "), what + ": " + line)
        if line.startswith("OK "):
            return bytes.fromhex(line[3:]).decode()
        return json.loads(line[4:])[0]

    def connected(what):
        return lambda line: check(line == "CONNECTED", what + ": " + line)

    def token_of(email, what):
        def c(line):
            token = value(line, what)
            check(jwt_payload(token).get("email") == email, what + ": the token's email: " + token)
        return c

    def refused(code, what):
        return lambda line: check(line.startswith("ERR ") and "[Error %d]" % code in line, what + ": " + line)

    def escaped(code, texts, what):
        # The driver manager cuts the message of a failed ODBC connect at 511
        # characters: there the code only (the raw bytes are checked below).
        def c(line):
            refused(code, what)(line)
            for t in texts if family != "odbc" else ():
                check(t in line, "%s: %r not in %s" % (what, t, line))
        return c

    def verified_echo(line):
        answer = json.loads(value(line, "web service"))
        check(answer["code"] == 200, "web service status: %s" % answer)
        auth = answer["body"]["headers"].get("authorization", "")
        check(auth.startswith("Bearer ") and jwt_payload(auth[7:]).get("email") == "grace@example.com",
              "the bearer token reached the verified service: " + auth)

    def lowered_echo(line):
        answer = json.loads(value(line, "web service with oidc_sslmode ALLOW"))
        check(answer["body"]["headers"].get("authorization", "").startswith("Bearer "),
              "lowered on purpose: %s" % answer)

    def info(line):
        # The calls that ask the database are refused, the others answer.
        check(line.startswith("INFO "), "SQLGetInfo: " + line)
        got = dict(item.split("=", 1) for item in line[5:].split("; ") if "=" in item)
        for name in ("database", "user", "keywords"):
            check(got.get(name) == "ERR HY000 579", "SQLGetInfo %s: %s" % (name, got.get(name)))
        check(got.get("dbms") == "OK Quelmark", "SQLGetInfo dbms: %s" % got.get("dbms"))
        check(got.get("sweep", "").startswith("OK "), "SQLGetInfo of every type: %s" % got.get("sweep"))
        check(got.get("typeinfo") == "ERR HY000 579", "SQLGetTypeInfo: %s" % got.get("typeinfo"))
        check(got.get("autocommit") == "OK 1", "auto-commit: %s" % got.get("autocommit"))

    grace = token_of("grace@example.com", "provide")
    extra = {
        "B": [("B:" + PROVIDE, grace)],
        "P": [("P:", lambda line: check(line == "PING 1", "ping of a session without a database: " + line))],
        "Z": [("Z:" + NEEDS_DATABASE, refused(579, "a request that needs the database"))],
        "N": [("N:" + NEEDS_DATABASE, refused(579, "the other way"))],
        "I": [("I:", info)],
        "T": [("T:", lambda line: check(line.startswith("ERR HY000 579 "), "SQLEndTran: " + line))],
        # A cancel ends a web request that waits for its answer at once; the
        # session serves on.
        "K": [("K:" + WEB % "hang", refused(530, "a cancelled web request")), ("Z:" + PROVIDE, grace)],
    }
    plan = [
        ("C:" + json.dumps(ropc), connected("token-mode connect")),
        ("Z:" + PROVIDE, grace),
        ("N:" + PROVIDE, grace),
        ("Z:" + WEB % "echo", verified_echo),
        ("N:" + WEB % (bad + "echo"), lambda line: check(line.startswith("ERR "), "the self-signed service is "
                                                         "refused: " + line)),
        ("Z:" + PROVIDE, grace),
        ("Z:" + WEB % "huge", refused(578, "an answer body over 64 MiB")),
    ]
    for kind in FAMILY_STEPS[family]:
        plan += extra[kind]
    if FAMILY_STEPS[family]:
        # The session still serves both directives.
        plan += [("Z:" + PROVIDE, grace), ("N:" + WEB % "echo", verified_echo)]
    plan += [
        ("C:" + json.dumps(dict(ropc, oidc_sslmode="ALLOW", ws_endpoint=bad)), connected("oidc_sslmode ALLOW")),
        ("N:" + WEB % "echo", lowered_echo),
        ("C:" + json.dumps(dict(code, code_append_file=os.path.join(d, "code-link"))),
         refused(576, "message file that is a link")),
        ("C:" + json.dumps(dict(code, code_append_file=os.path.join(d, "code-fifo"))),
         refused(576, "message file that is a FIFO")),
        ("C:" + json.dumps(browser), connected("browser logon after stray connections")),
        ("Z:" + PROVIDE, token_of("erin@example.com", "provide after the browser logon")),
        # request_timeout bounds a web request whose service never answers.
        ("C:" + json.dumps(dict(ropc, request_timeout="3")), connected("token mode with request_timeout")),
        ("Z:" + WEB % "hang", refused(317, "a web request past request_timeout")),
        ("N:" + PROVIDE, grace),
    ]
    evil = "https://localhost:%d/" % hostile.port
    plan += [
        ("C:" + json.dumps(dict(ropc, oidc_metadata=evil + "crlf", log="15")),
         escaped(567, ["[Error 399]", "/token\\x1B[31m\\x0D\\x0AInjected: xAAA", " bytes)"], "forged token endpoint")),
        ("C:" + json.dumps(dict(ropc, oidc_metadata=evil + "c1", log="15")),
         escaped(567, ["[Error 558]", "/tok\\xC2\\x9Ben\\xC2\\x85\\xE2\\x80\\xAEx"], "C1 controls in the URL")),
        ("C:" + json.dumps(dict(ropc, oidc_metadata=evil + "ff", log="15")),
         escaped(454, ["\\xFF"], "a raw 0xFF byte in the discovery document")),
        ("C:" + json.dumps(dict(code, oidc_metadata=evil + "code", log="15",
                                code_append_file=os.path.join(d, "hostile-code.txt"))),
         escaped(558, ["\\x1B\\x07\\x0D\\x0AInjected: y\\xC2\\x9BBBB"], "the poll answer's error")),
    ]
    steps = [s for s, _ in plan]
    if family == "odbc":
        steps = ["C:" + odbc_connection_string(json.loads(s[2:])) if s.startswith("C:") else s for s in steps]
    t0 = time.time()
    try:
        r = subprocess.run(host + steps, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=180)
    except subprocess.TimeoutExpired as e:
        print((e.stdout or b"").decode("utf-8", "replace"), end="")
        fail("the host program did not finish its steps in 180 s")
    out = r.stdout.decode("utf-8", "replace")
    print(out.encode("ascii", "backslashreplace").decode(), end="")
    if r.returncode == 77 or (r.returncode == 1 and "missing peer" in out):
        sys.exit(r.returncode)
    check(r.returncode == 0, "the host program ended with %d" % r.returncode)
    lines = [l for l in out.splitlines() if re.match(r"(CONNECTED|OK |ROW |ERR |PING |INFO )", l)]
    # In order, so that the first step that went wrong is named.
    for (step, c), line in zip(plan, lines):
        c(line)
    check(len(lines) == len(steps), "one line per step:\n" + out)
    # The hostile provider's texts reached the error texts and the log
    # escaped and capped: no raw control, override or 0xFF byte, no forged
    # line, nothing of the long texts beyond their caps.
    raw = r.stdout
    for bad, what in ((rb"[\x1b\x07\r\xff]", "a raw ESC, BEL, CR or 0xFF byte"),
                      (rb"\xc2[\x80-\x9f]", "a raw C1 control"), (rb"\xe2\x80\xae", "a raw right-to-left override"),
                      (rb"(^|\n)Injected", "a forged line"), (b"A" * 1100, "the long token endpoint uncapped"),
                      (b"B" * 1100, "the long poll error uncapped")):
        m = re.search(bad, raw)
        check(m is None, "%s in the output: %r" % (what, raw[max(0, m.start() - 200):m.end() + 40] if m else b""))
    for logged in (b"requestToken: POST https://localhost:%d/token\\x1B[31m\\x0D\\x0AInjected: x" % hostile.port,
                   b"doDeviceCodeFlow: POST https://localhost:%d/dev\\xC2\\x9Bice" % hostile.port,
                   b"doDeviceCodeFlow: poll answered 400 \\x1B\\x07\\x0D\\x0AInjected: y\\xC2\\x9B"):
        check(logged in raw, "the log holds %r" % logged)
    # One request per directive run, none when a request is only prepared.
    sent = sum(1 for _, c in plan if c is verified_echo)
    echoes = [q for q in service.requests() if q["path"] == "/svc/echo"]
    check(len(echoes) == sent, "the verified service got %d requests, not %d: %s" % (len(echoes), sent, echoes))
    check(len(untrusted.requests()) == 1, "the self-signed service got only the request allowed on purpose: %s"
          % untrusted.requests())
    with open(victim) as f:
        check(f.read() == "kept\n", "the link's target is unchanged")
    print("steps took %.1f s" % (time.time() - t0))


if __name__ == "__main__":
    main()
