"""A loopback proxy that makes the line to the server slow, for the sweeps
run by hand (answercut_sweep.sh): the client's bytes go to the server at
once; the server's go to the client CHUNK bytes at a time, each DELAY
seconds late (64 KiB every 0.1 s, about 640 KB/s, by default), so that a
large answer takes seconds to arrive and most of a fetch's time is spent
in answers' bodies, as over a real network. A line that one side closes
or resets is closed or reset on the other side too. Prints "PORT n" once
listening; stops on SIGTERM or after LIFE seconds.
Usage: paceproxy.py SERVER_PORT [CHUNK [DELAY [LIFE]]]"""
import signal
import socket
import struct
import sys
import threading
import time

SERVER_PORT = int(sys.argv[1])
CHUNK = int(sys.argv[2]) if len(sys.argv) > 2 else 65536
DELAY = float(sys.argv[3]) if len(sys.argv) > 3 else 0.1
LIFE = float(sys.argv[4]) if len(sys.argv) > 4 else 3600


def close(s, reset):
    # The shutdown wakes the other direction's thread, which may be inside a
    # recv on the same socket (a close alone would wait for it to return).
    steps = [lambda: s.shutdown(socket.SHUT_RDWR), s.close]
    if reset:
        steps.insert(0, lambda: s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)))
    for step in steps:
        try:
            step()
        except OSError:
            pass


def pump(src, dst, chunk, delay):
    reset = False
    try:
        while True:
            data = src.recv(chunk)
            if not data:
                break
            # The rest of a chunk that has begun to come is awaited, so that
            # the line delivers about `chunk` bytes each `delay`.
            while delay and len(data) < chunk:
                src.settimeout(0.005)
                try:
                    more = src.recv(chunk - len(data))
                except socket.timeout:
                    break
                finally:
                    src.settimeout(None)
                if not more:
                    break
                data += more
            if delay:
                time.sleep(delay)
            dst.sendall(data)
    except ConnectionResetError:
        reset = True
    except OSError:
        pass
    close(src, reset)
    close(dst, reset)


def serve(client):
    try:
        up = socket.create_connection(("127.0.0.1", SERVER_PORT))
    except OSError:
        close(client, True)
        return
    for s in (client, up):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pump, args=(client, up, 65536, 0.0), daemon=True).start()
    pump(up, client, CHUNK, DELAY)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    ls.settimeout(0.2)
    print("PORT %d" % ls.getsockname()[1], flush=True)
    end = time.monotonic() + LIFE
    while time.monotonic() < end:
        try:
            client, _ = ls.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
