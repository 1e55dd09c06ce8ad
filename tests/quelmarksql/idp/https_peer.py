#!/usr/bin/env python3
"""A small HTTPS peer standing in for an identity provider in tests.

    https_peer.py --cert CERT --key KEY --dir DIR

Listens on 127.0.0.1 on an ephemeral port and prints "LISTENING port=N".
GET /path answers 200 with the content of DIR/path (404 when there is no
such file), as application/json. Every request is printed as
"REQUEST <method> <path>" on standard output, flushed at once, so a test can
count them. Ends on SIGTERM."""
import argparse
import http.server
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        print("REQUEST GET %s" % self.path, flush=True)
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            body = b'{"error": "not_found"}'
            self.send_response(404, "Not Found")
        else:
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200, "OK")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.root = a.dir
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("LISTENING port=%d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
