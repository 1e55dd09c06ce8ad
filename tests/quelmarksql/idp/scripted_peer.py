#!/usr/bin/env python3
"""A small HTTPS service for tests whose answers a script gives.

    scripted_peer.py --cert CERT --key KEY --script SCRIPT.json

The script maps a path (without query) to a list of answers
{"status": N, "reason": TEXT, "body": TEXT, "type": CONTENT-TYPE}; each
request to the path takes the next answer, the last one repeats. In a body,
"$BASE" stands for "https://localhost:PORT". A body of "$ECHO" answers with
a JSON object describing the request: method, path (with query), headers
(names in lower case) and the body in Base64. "fill": [BYTE, COUNT] in place
of a body answers COUNT bytes of value BYTE; "body64": BASE64 answers those
bytes as they are (bytes a text cannot hold). "hang": true answers nothing:
the connection stays open until the client closes it (at most 120 s). An
unknown path answers 404.

Listens on 127.0.0.1 on an ephemeral port and prints "LISTENING port=N",
then "REQUEST <json>" for every request (method, path, time, body in
Base64), flushed at once. Ends on SIGTERM."""
import argparse
import base64
import http.server
import json
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        path = self.path.split("?")[0]
        print("REQUEST " + json.dumps({"method": self.command, "path": path, "time": time.time(),
                                       "body": base64.b64encode(body).decode()}), flush=True)
        srv = self.server
        with srv.lock:
            answers = srv.script.get(path)
            if answers:
                i = srv.count.get(path, 0)
                srv.count[path] = i + 1
                a = answers[min(i, len(answers) - 1)]
            else:
                a = {"status": 404, "body": '{"error":"not_found"}'}
        if a.get("hang"):
            self.connection.settimeout(120)
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        text = a.get("body", "")
        if text == "$ECHO":
            text = json.dumps({"method": self.command, "path": self.path,
                               "headers": {k.lower(): v for k, v in self.headers.items()},
                               "body": base64.b64encode(body).decode()})
        data = text.replace("$BASE", "https://localhost:%d" % srv.server_port).encode()
        if "fill" in a:
            data = bytes([a["fill"][0]]) * a["fill"][1]
        if "body64" in a:
            data = base64.b64decode(a["body64"])
        self.send_response(a.get("status", 200), a.get("reason"))
        self.send_header("Content-Type", a.get("type", "application/json"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--script", required=True)
    o = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.script = json.load(open(o.script))
    srv.count = {}
    srv.lock = threading.Lock()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(o.cert, o.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("LISTENING port=%d" % srv.server_port, flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main()
