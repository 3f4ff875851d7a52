#!/usr/bin/env python3
"""A front that refuses every request once: the first time a request (its
method, path and query) comes it is answered 429 (or the status given),
without Retry-After; every later time it is passed to the server behind
over a kept-alive HTTP/1.1 connection. Plain HTTP on 127.0.0.1 only.

    refused_once.py --upstream 127.0.0.1:PORT --ready-file FILE [--status 429] [--port P]

The ready file gets "http://127.0.0.1:PORT" once it listens; it counts the
requests it refused and passed in FILE.counts when it ends (SIGTERM)."""
import argparse
import http.client
import http.server
import signal
import sys
import threading

HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
       "proxy-connection", "content-length"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--ready-file", required=True)
    ap.add_argument("--status", type=int, default=429)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    host, port = args.upstream.rsplit(":", 1)
    if host not in ("127.0.0.1", "localhost"):
        sys.exit("refused_once: the upstream must be on loopback")
    seen = set()
    lock = threading.Lock()
    counts = {"refused": 0, "passed": 0}
    local = threading.local()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            key = (self.command, self.path)
            with lock:
                first = key not in seen
                seen.add(key)
                counts["refused" if first else "passed"] += 1
            if first:
                data = b'{"errorMessage":"not now"}'
                self.send_response(args.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            conn = getattr(local, "conn", None)
            if conn is None:
                conn = local.conn = http.client.HTTPConnection(host, int(port), timeout=60)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
            try:
                conn.request(self.command, self.path, body=body, headers=headers)
                resp = conn.getresponse()
            except (OSError, http.client.HTTPException):
                local.conn = None
                raise
            data = resp.read()
            self.send_response(resp.status, resp.reason)
            for k, v in resp.getheaders():
                if k.lower() not in HOP:
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True

    def stop(*_):
        with open(args.ready_file + ".counts", "w") as f:
            f.write("%d %d\n" % (counts["refused"], counts["passed"]))
        threading.Thread(target=server.shutdown).start()

    signal.signal(signal.SIGTERM, stop)
    with open(args.ready_file, "w") as f:
        f.write("http://127.0.0.1:%d\n" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
