#!/usr/bin/env python3
"""Runs unloadhost (tests/hosts/unloadhost.c) against a simulated server of
its own, with a browser logon whose identity provider is a scripted HTTPS
peer (tests/quelmarksql/idp/scripted_peer.py: the discovery document only,
its certificate signed by a CA made for the run) and whose browser is
lingerbrowser.py, which refuses the logon at once and stays until the host
lets it go.

    unload.py UNLOADHOST LIBRARY [ROUNDS]

Exit status: unloadhost's; 77 when a peer is missing (1 with
QM_REQUIRE_PEERS=1)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tokenhost import IDP, Peer, make_certs, missing  # noqa: E402


def main():
    host, library = sys.argv[1], sys.argv[2]
    rounds = sys.argv[3] if len(sys.argv) > 3 else "4"
    if shutil.which("openssl") is None:
        missing("openssl is not installed")
    with tempfile.TemporaryDirectory(prefix="qm-unload.") as d:
        ca, cert, key, _, _ = make_certs(d)
        script = os.path.join(d, "provider.json")
        discovery = {"issuer": "$BASE", "authorization_endpoint": "$BASE/auth", "token_endpoint": "$BASE/token"}
        with open(script, "w") as f:
            json.dump({"/.well-known/openid-configuration": [{"body": json.dumps(discovery)}]}, f)
        provider = Peer([sys.executable, os.path.join(IDP, "scripted_peer.py"), "--script", script, "--cert", cert,
                         "--key", key], os.path.join(d, "provider.out"))
        try:
            base = "https://localhost:%d" % provider.port
            flag = os.path.join(d, "browser-may-end")
            params = {"host": "-none", "ws_endpoint": base + "/svc", "sslca": ca, "sslocsp": "false", "cop": "false",
                      "oidc_metadata": base, "oidc_cache_size": "0", "logmech": "BROWSER",
                      "oidc_clientid": "browser-client", "oidc_scope": "openid", "browser_timeout": "60",
                      "browser": "%s %s %s PLACEHOLDER" % (sys.executable, os.path.join(HERE, "lingerbrowser.py"),
                                                           flag)}
            env = dict(os.environ, QM_BROWSER_PARAMS=json.dumps(params), QM_BROWSER_FLAG=flag)
            status = subprocess.call([os.path.join(HERE, "..", "server", "with_server.sh"), host, library, rounds],
                                     env=env)
        finally:
            provider.stop()
    if status < 0:
        print("FAIL: unloadhost ended by signal %d" % -status, flush=True)
    sys.exit(status if status >= 0 else 1)


if __name__ == "__main__":
    main()
