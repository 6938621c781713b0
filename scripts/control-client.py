#!/usr/bin/env python3
"""A small client of the service's control channel, for people trying it by hand.

    scripts/control-client.py SOCKET

Connects to the service's Unix socket (or to 127.0.0.1:PORT when SOCKET is a number), prints
every message the service sends, one line each, and sends each line read from standard input:
either a whole JSON-RPC request, or the short form "METHOD [PARAMS-JSON | @FILE]", to which the
client adds "jsonrpc" and a running "id". The service keeps a client's deployments only while
that client stays connected, so the client stays until its input ends (Ctrl-D) or the service
closes the channel.
"""
import json
import socket
import sys
import threading


def connect(where):
    if where.isdigit():
        return socket.create_connection(("127.0.0.1", int(where)))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(where)
    return s


def printer(sock, done):
    """Prints each newline-ended message as it arrives; the service ends every message so."""
    pending = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line.strip():
                print("<- " + line.decode("utf-8", "replace"), flush=True)
    print("# the service closed the channel", flush=True)
    done.set()


def request_of(line, next_id):
    line = line.strip()
    if line.startswith("{"):
        return line
    method, _, params = line.partition(" ")
    params = params.strip()
    if params.startswith("@"):
        with open(params[1:], encoding="utf-8") as f:
            params = f.read()
    message = {"jsonrpc": "2.0", "method": method, "id": next_id}
    if params:
        message["params"] = json.loads(params)
    return json.dumps(message)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    sock = connect(sys.argv[1])
    done = threading.Event()
    threading.Thread(target=printer, args=(sock, done), daemon=True).start()
    next_id = 1
    for line in sys.stdin:
        if done.is_set():
            break
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        try:
            text = request_of(line, next_id)
        except (OSError, ValueError) as e:
            print("# not sent: %s" % e, flush=True)
            continue
        next_id += 1
        shown = text if len(text) <= 200 else text[:200] + "... (%d bytes)" % len(text)
        print("-> " + shown, flush=True)
        sock.sendall(text.encode("utf-8") + b"\n")
    sock.shutdown(socket.SHUT_WR)
    done.wait(5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
