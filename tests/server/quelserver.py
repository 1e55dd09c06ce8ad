#!/usr/bin/python3
"""Simulated Quelmark database server for tests and benchmarks.

  /usr/bin/python3 tests/server/quelserver.py --port 0 --tls-port 0 --users user:pass \
      [--set Field=Value ...] [--fault name[=value] ...] [--replay-rows N]
      [--ldap-users u:p ...] [--ldap-capabilities 0x1D] [--jwt-public-key PEM] [--jwt-capabilities 0x15]
      [--jwt-jwks URL [--jwt-jwks-ca PEM] [--jwt-issuer ISS]]
      [--replay-schema mixed|bench] [--replay-file PATH] [--replay-cache] [--sink] [--db PATH]
      [--reconnect-window SECONDS]

Prints one line "LISTENING tcp=PORT tls=PORT cert=PATH" once it accepts
connections, then serves until SIGTERM or SIGINT.
"""
import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quel import config as cfgmod  # noqa: E402
from quel import faults as faultsmod  # noqa: E402
from quel.server import RECONNECT_WINDOW, Options, Server  # noqa: E402


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Simulated Quelmark database server (loopback only).",
                                 epilog=faultsmod.__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=1025, help="plain TCP port (0: ephemeral)")
    ap.add_argument("--tls-port", type=int, default=None, help="TLS + WebSocket port (0: ephemeral)")
    ap.add_argument("--users", nargs="*", default=[], help="user:password entries of the user table")
    ap.add_argument("--users-env", default=None, metavar="NAME",
                    help="read further user:password entries (blank-separated) from environment variable NAME, "
                         "which keeps passwords off the command line")
    ap.add_argument("--db", default=None, help="SQLite database file (default: a new file per server)")
    ap.add_argument("--set", action="append", default=[], metavar="FIELD=VALUE",
                    help="configuration-response field, e.g. DefaultTransactionSemantics=A")
    ap.add_argument("--amps", type=int, default=None, metavar="N",
                    help="number of AMPs the configuration reports (default 2)")
    ap.add_argument("--restricted-words", default=None, metavar="W1,W2,...",
                    help="the words of SYSLIB.SQLRestrictedWords (default: a small fixed list)")
    ap.add_argument("--language-support-mode", default=None, metavar="TEXT",
                    help="the LANGUAGE SUPPORT MODE of SYX.SYXInfo (default Standard; empty: no row)")
    ap.add_argument("--fault", action="append", default=[], metavar="NAME[=VALUE]", help="fault switch")
    ap.add_argument("--reconnect-window", type=float, default=None, metavar="SECONDS",
                    help="how long a session whose line was lost keeps its open transaction for a "
                         "reconnection (default 10; 0: it is rolled back at once)")
    ap.add_argument("--qm2-capabilities", type=lambda s: int(s, 0), default=0x15,
                    help="QM2 capability bits the server offers (0x15: new format, 0x05: old format)")
    ap.add_argument("--ldap-capabilities", type=lambda s: int(s, 0), default=0x1D,
                    help="LDAP capability bits the server offers (0x1D: new format, 0x0D: old format)")
    ap.add_argument("--ldap-users", nargs="*", default=None, metavar="USER:PASSWORD",
                    help="the LDAP directory's entries (default: the --users table)")
    ap.add_argument("--jwt-capabilities", type=lambda s: int(s, 0), default=0x15,
                    help="JWT capability bits the server offers (0x15: new format, 0x05: old format)")
    ap.add_argument("--jwt-public-key", default=None, metavar="PEM",
                    help="RSA public key (PEM file) that JWTs must be signed with (RS256); without it every "
                         "JWT is refused")
    ap.add_argument("--krb5-capabilities", type=lambda s: int(s, 0), default=2,
                    help="Kerberos capabilities the server announces (2: it accepts logon data, 0: not)")
    ap.add_argument("--krb5-keytab", default=None, metavar="PATH",
                    help="keytab of the Kerberos service principal (default: KRB5_KTNAME of the environment)")
    ap.add_argument("--qmnego-select", default="KRB5,LDAP,QM2", metavar="NAMES",
                    help="QMNEGO: the mechanisms the server selects, in order of preference")
    ap.add_argument("--jwt-jwks", default=None, metavar="URL",
                    help="an identity provider's published keys (https URL of its JWK Set) that JWTs must be "
                         "signed with (RS256, the key named by the token's kid); instead of --jwt-public-key")
    ap.add_argument("--jwt-jwks-ca", default=None, metavar="PEM", help="CA file trusted for --jwt-jwks")
    ap.add_argument("--jwt-issuer", default=None, metavar="ISS",
                    help="with --jwt-jwks: the \"iss\" the tokens must carry")
    ap.add_argument("--qops", default=None, help="comma-separated QOP names the server selects")
    ap.add_argument("--no-verify-dh", action="store_true", help="do not answer the client's key with a verdict")
    ap.add_argument("--replay-rows", type=int, default=0, help="answer SELECTs with N pre-encoded rows")
    ap.add_argument("--replay-schema", choices=("mixed", "bench"), default="mixed",
                    help="columns of the replayed rows: mixed (default) or the benchmarks' bench schema")
    ap.add_argument("--replay-file", default=None, metavar="PATH",
                    help="bench schema: record parcels to replay (repeated up to the row count)")
    ap.add_argument("--replay-cache", action="store_true",
                    help="bench schema: keep each answer body once built, so that repeated fetches replay it")
    ap.add_argument("--sink", action="store_true",
                    help="answer an INSERT with data parcels at once, one success per row, storing nothing")
    ap.add_argument("--cert", default=None, help="PEM certificate (default: made at start)")
    ap.add_argument("--key", default=None, help="PEM private key for --cert")
    ap.add_argument("--log", action="store_true", help="write diagnostics to standard error")
    ap.add_argument("--events", default=None, metavar="FILE",
                    help="append one line per message received (kind, parcel flavors, client attribute ids)")
    ap.add_argument("--event-bodies", action="store_true",
                    help="with --events, also the SHA-256 of each Start message's parcels (body <hex>; load-body <hex> for a load session's rows)")
    a = ap.parse_args(argv)

    def table(entries, what):
        out = {}
        for u in entries:
            name, sep, pw = u.partition(":")
            if not sep or not name:
                ap.error("%s entries are user:password" % what)
            out[name] = pw
        return out

    entries = list(a.users)
    if a.users_env:
        entries += os.environ.get(a.users_env, "").split()
    users = table(entries, "--users")
    settings = cfgmod.defaults()
    settings["PolicyQopLevel"] = 0
    for s in a.set:
        k, sep, v = s.partition("=")
        if not sep:
            ap.error("--set needs FIELD=VALUE")
        try:
            cfgmod.set_field(settings, k, v)
        except (KeyError, ValueError) as e:
            ap.error(str(e))
    if a.amps is not None:
        if not 1 <= a.amps <= 16383:
            ap.error("--amps takes 1 to 16383")
        settings["AMPNumbers"] = list(range(a.amps))
    if a.krb5_keytab:
        # The GSS-API library takes the acceptor's keytab from the environment.
        os.environ["KRB5_KTNAME"] = "FILE:" + os.path.abspath(a.krb5_keytab)
    if a.restricted_words is not None:
        settings["OdbcRestrictedWords"] = [w for w in a.restricted_words.split(",") if w]
    if a.language_support_mode is not None:
        settings["LanguageSupportMode"] = a.language_support_mode
    try:
        faults = faultsmod.Faults(a.fault)
    except ValueError as e:
        ap.error(str(e))
    return Options(port=a.port, tls_port=a.tls_port, host=a.host, users=users or {"user": "pass"},
                   db_path=a.db, settings=settings, faults=faults, qm2_caps=a.qm2_capabilities,
                   qops=a.qops.split(",") if a.qops else None, verify_dh=not a.no_verify_dh,
                   replay_rows=a.replay_rows, cert=a.cert, key=a.key, log=a.log,
                   events=a.events, event_bodies=a.event_bodies, replay_schema=a.replay_schema, replay_file=a.replay_file, sink=a.sink,
                   replay_cache=a.replay_cache, ldap_caps=a.ldap_capabilities,
                   ldap_users=None if a.ldap_users is None else table(a.ldap_users, "--ldap-users"),
                   jwt_caps=a.jwt_capabilities, jwt_key=a.jwt_public_key, krb5_caps=a.krb5_capabilities,
                   qmnego_select=a.qmnego_select.split(","), jwt_jwks=a.jwt_jwks, jwt_jwks_ca=a.jwt_jwks_ca,
                   jwt_issuer=a.jwt_issuer,
                   reconnect_window=RECONNECT_WINDOW if a.reconnect_window is None else a.reconnect_window)


def main(argv=None):
    opts = parse_args(sys.argv[1:] if argv is None else argv)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    server = Server(opts).start()
    line = "LISTENING tcp=%d" % server.port
    if server.tls_port is not None:
        line += " tls=%d cert=%s" % (server.tls_port, server.cert_path)
    print(line, flush=True)
    while not stop.wait(0.5):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
