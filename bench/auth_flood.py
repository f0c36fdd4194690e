#!/usr/bin/env python3
"""Floods a basic-auth endpoint with wrong passwords; a helper of
bench/fault_bench_more.sh, not a benchmark of its own.

    bench/auth_flood.py PORT REQUESTS USER PID SENT_FILE [leave]

Opens REQUESTS connections to 127.0.0.1:PORT at once, each sending one
"GET /healthz" with "Connection: close" and USER with a password of its own
(so that no answer can come from a remembered result), as fast as the
sockets take them. Once every request is written it writes the seconds that
took to SENT_FILE, then reads every answer to its end (with "leave": closes
every connection at once instead), looking at process PID's open descriptors
every 20 ms. Prints one line:
"SEND_S LAST_ANSWER_S PEAK_FDS STATUS:COUNT..." (status 0: no answer).
"""

import base64
import os
import resource
import selectors
import socket
import sys
import time


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def main():
    port, requests, user, pid, sent_file = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                            int(sys.argv[4]), sys.argv[5])
    leave = sys.argv[6:] == ["leave"]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, requests + 64)), hard))

    sel = selectors.DefaultSelector()
    pending = {}  # socket -> bytes still to send
    replies = {}  # socket -> bytes received
    start = time.monotonic()
    for i in range(requests):
        token = base64.b64encode(f"{user}:wrong-{i}-{os.getpid()}".encode()).decode()
        request = (f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   f"Authorization: Basic {token}\r\nConnection: close\r\n\r\n").encode()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        pending[s] = request
        replies[s] = b""
        sel.register(s, selectors.EVENT_WRITE)

    send_s = None
    peak = 0
    next_look = 0.0
    deadline = start + 600
    while sel.get_map() and time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.02):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    n = s.send(pending[s])
                except BlockingIOError:
                    continue
                except OSError:
                    sel.unregister(s)
                    s.close()
                    pending.pop(s)
                    continue
                pending[s] = pending[s][n:]
                if not pending[s]:
                    pending.pop(s)
                    sel.modify(s, selectors.EVENT_READ)
            elif events & selectors.EVENT_READ:
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if chunk:
                    replies[s] += chunk
                else:
                    sel.unregister(s)
                    s.close()
        if send_s is None and not pending:
            send_s = time.monotonic() - start
            with open(sent_file, "w") as f:
                f.write(f"{send_s:.3f}\n")
            if leave:
                for key in list(sel.get_map().values()):
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
        now = time.monotonic()
        if now >= next_look:
            peak = max(peak, open_fds(pid))
            next_look = now + 0.02
    last_s = time.monotonic() - start
    if send_s is None:
        send_s = last_s
        with open(sent_file, "w") as f:
            f.write(f"{send_s:.3f}\n")

    statuses = {}
    for reply in replies.values():
        parts = reply.split(b" ", 2)
        status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        statuses[status] = statuses.get(status, 0) + 1
    print(f"{send_s:.2f} {last_s:.2f} {peak} " +
          " ".join(f"{k}:{v}" for k, v in sorted(statuses.items())))


if __name__ == "__main__":
    main()
