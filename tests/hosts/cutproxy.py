"""A loopback proxy for the reconnect sweep (reconnect_sweep.sh). It carries
connections to the server until the server drops one (a reset: its
drop-before-exec fault); then it resets the client's side of that line too
and, for HOLD seconds, meets every new connection as MODE says:
  silent   takes the line, reads and never answers
  refuse   no longer listens: the connect is refused
  drip     carries the line to the server, the server's bytes one at a
           time, 0.3 s apart
Then it carries connections again, until the next drop. Prints "PORT n"
once listening; stops on SIGTERM or after LIFE seconds.
Usage: cutproxy.py MODE SERVER_PORT HOLD [LIFE]"""
import os
import signal
import socket
import struct
import sys
import threading
import time

MODE, SERVER_PORT = sys.argv[1], int(sys.argv[2])
HOLD = float(sys.argv[3])
LIFE = float(sys.argv[4]) if len(sys.argv) > 4 else 3600
state = {"until": 0.0, "listener": None}
lock = threading.Lock()


def rst(s):
    # The shutdown wakes the other direction's thread, which may be inside a
    # recv on the same socket (a close alone would wait for it to return).
    for step in (lambda: s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)),
                 lambda: s.shutdown(socket.SHUT_RDWR), s.close):
        try:
            step()
        except OSError:
            pass


def pump(src, dst, delay, on_reset=None):
    try:
        while True:
            data = src.recv(1 if delay else 65536)
            if not data:
                break
            if delay:
                time.sleep(delay)
            dst.sendall(data)
    except ConnectionResetError:
        if on_reset:
            on_reset()
    except OSError:
        pass
    rst(src)
    rst(dst)


def serve(client, carried):
    if MODE == "silent" and not carried:
        try:
            while client.recv(65536):
                pass
        except OSError:
            pass
        return
    try:
        up = socket.create_connection(("127.0.0.1", SERVER_PORT))
    except OSError:
        rst(client)
        return
    threading.Thread(target=pump, args=(client, up, 0.0), daemon=True).start()

    def dropped():
        # A refusing peer stops listening before the client learns of the loss.
        with lock:
            state["until"] = time.monotonic() + HOLD
            if MODE == "refuse" and state["listener"] is not None:
                # (A shutdown wakes the accept that waits on it.)
                try:
                    state["listener"].shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                state["listener"].close()
                state["listener"] = None

    pump(up, client, 0.3 if (MODE == "drip" and not carried) else 0.0, dropped if carried else None)


def listen(port):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(64)
    return ls


def main():
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    ls = listen(0)
    port = ls.getsockname()[1]
    state["listener"] = ls
    print("PORT %d" % port, flush=True)
    t = threading.Timer(LIFE, lambda: os._exit(0))
    t.daemon = True
    t.start()
    while True:
        with lock:
            ls = state["listener"]
            until = state["until"]
        if ls is None:
            # Refusing: listen again once the hold has passed.
            time.sleep(max(0.0, until - time.monotonic()))
            with lock:
                state["listener"] = listen(port)
            continue
        try:
            c, _ = ls.accept()
        except OSError:
            continue
        with lock:
            carried = time.monotonic() >= state["until"]
        threading.Thread(target=serve, args=(c, carried), daemon=True).start()


main()
