"""A loopback proxy for the reconnect sweep (reconnect_sweep.sh). It carries
connections to the server until the server drops one (a reset: its
drop-before-exec fault); then it resets the client's side of that line too
and meets every later connection as MODE says:
  silent   takes the line, reads and never answers
  refuse   no longer listens: the connect is refused
  drip     carries the line to the server, the server's bytes one at a
           time, 0.3 s apart
Prints "PORT n" once listening; stops on SIGTERM or after LIFE seconds.
Usage: cutproxy.py MODE SERVER_PORT [LIFE]"""
import os
import signal
import socket
import struct
import sys
import threading
import time

MODE, SERVER_PORT = sys.argv[1], int(sys.argv[2])
LIFE = float(sys.argv[3]) if len(sys.argv) > 3 else 3600
state = {"dropped": False}
lock = threading.Lock()


def rst(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        s.close()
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


def serve(client, carried, listener):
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
            state["dropped"] = True
        if MODE == "refuse":
            listener.close()

    pump(up, client, 0.3 if (MODE == "drip" and not carried) else 0.0, dropped if carried else None)


def main():
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    print("PORT %d" % ls.getsockname()[1], flush=True)
    t = threading.Timer(LIFE, lambda: os._exit(0))
    t.daemon = True
    t.start()
    while True:
        try:
            c, _ = ls.accept()
        except OSError:
            while True:
                time.sleep(1)
        with lock:
            carried = not state["dropped"]
        threading.Thread(target=serve, args=(c, carried, ls), daemon=True).start()


main()
